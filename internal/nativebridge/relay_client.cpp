// The relaying client of a relay-controlled connection: the reading of the
// service, reconnection to the next instance and the replayed MCP
// initialization (the forwarding task is in relay_forward).
#include "nativebridge/relay_client.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include "identityformat/sign.h"
#include "mcp/request_id.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/relay_forward.h"
#include "nativebridge/relay_packet.h"
#include "nativebridge/session.h"
#include "nativebridge/sysutil.h"
#include "threadpool/threadpool.h"

namespace nimbra::nativebridge {

namespace {

// What a host's model reads for a call the stopped service left open.
constexpr std::string_view kStoppedSentence = "澄屿服务已停止。";

// Whether the person has stopped the service: its pause marker exists.
bool stoppedByThePerson() {
    auto dirs = paths();
    if (!dirs) return false;
    auto paused = pauseMarkerExists(dirs->pauseMarker);
    return paused && *paused;
}

fault::Error connectionLost(std::optional<fault::Error> cause = std::nullopt) {
    if (cause) return fault::Error::wrapCoded("native_service_connection_lost", 503, *cause);
    return fault::Error("native_service_connection_lost", 503);
}

// The connection the session runs on now; the end of the context wakes it,
// and a reconnect replaces it.
class ConnectionHolder {
public:
    explicit ConnectionHolder(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
    std::shared_ptr<Connection> get() {
        std::lock_guard lock(mu_);
        return conn_;
    }
    void set(std::shared_ptr<Connection> conn) {
        std::lock_guard lock(mu_);
        conn_ = std::move(conn);
        if (interrupted_) conn_->interrupt();
    }
    void interrupt() {
        std::lock_guard lock(mu_);
        interrupted_ = true;
        conn_->interrupt();
    }

private:
    std::mutex mu_;
    std::shared_ptr<Connection> conn_;
    bool interrupted_ = false;
};

Result<Exchanged> reconnectControlled(const Context& ctx, const Profile& profile, std::string_view channel,
                                      const std::string& previous, const RelayTimings& timings) {
    Request request;
    request.action = std::string(action::kConnect);
    request.profile = profile;
    request.channel = std::string(channel);
    request.relayControlVersion = kRelayControlVersion;
    std::optional<Clock::time_point> deadline;
    for (;;) {
        // Ensure waits for the update lock while the handover holds it.
        auto info = Ensure(ctx, Options{});
        if (!deadline) deadline = Clock::now() + timings.reconnectLimit;
        if (info && (previous.empty() || info->instanceId != previous)) {
            auto answer = exchange(ctx, request);
            if (answer) {
                if (answer->response.relayControlVersion == kRelayControlVersion) return answer;
                return fail("native_handover_relay_unsupported", 409);
            }
            if (!isUnavailable(answer.error()) && answer.error().code() != "native_service_draining")
                return std::unexpected(answer.error());
        } else if (!info && !isUnavailableService(info.error())) {
            return std::unexpected(info.error());
        }
        if (Clock::now() >= *deadline) return fail("native_handover_reconnect_timeout", 409);
        if (ctx.waitFor(timings.reconnectPoll)) return std::unexpected(canceledError());
    }
}

// Replays the host's initialize under an internal id on the new connection;
// its answer never reaches the host. Lines the new instance writes before the
// answer go to the host unchanged.
Result<void> relayHandshake(const Context& ctx, Connection& conn, ControlledRelay& relay, const std::string& initialize,
                            const std::string& initialized, int output, const RelayTimings& timings) {
    auto request = protocol::Parse(protocol::TrimSpace(initialize), protocol::ParseOptions{.ordered = true});
    const protocol::Value* id = request && request->isOrdered() ? request->find("id") : nullptr;
    if (id == nullptr || id->isNull()) return fail("native_handover_mcp_initialization_missing", 409);
    auto uuid = TRY(identityformat::RandomUUID());
    protocol::Value internal("nimbra-internal-" + uuid);
    const std::string internalKey = mcp::requestIdKey(TRY(protocol::Encode(internal)));
    request->ordered().set("id", std::move(internal));
    auto line = TRY(protocol::Encode(*request));

    // A new instance that never answers the replay must not hold the session
    // (and the host's queued work) for ever.
    DeadlineContext limit(ctx, Clock::now() + timings.handshakeLimit);
    uint64_t wake = limit.context().onCancel([&conn] { conn.interrupt(); });
    struct Unhook {
        const Context& ctx;
        uint64_t id;
        ~Unhook() { ctx.removeCallback(id); }
    } unhook{limit.context(), wake};
    auto timedOut = [&](const fault::Error& e) -> fault::Error {
        if (limit.expired() && !ctx.cancelled())
            return fault::Error::wrapCoded("native_handover_mcp_initialization_failed", 409, e);
        return e;
    };
    if (auto written = relay.writeCounted(line + "\n"); !written) return std::unexpected(timedOut(written.error()));

    std::string pending;
    for (;;) {
        auto packet = readRelayPacket(conn);
        if (!packet) return std::unexpected(timedOut(packet.error()));
        if (packet->kind == RelayKind::Control) {
            TRY(relay.control(packet->data));
            continue;
        }
        pending.append(packet->data);
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            std::string_view answer = std::string_view(pending).substr(start, nl + 1 - start);
            start = nl + 1;
            auto message = decodeRelayWire(answer);
            if (!message.method.empty() || message.key() != internalKey) {
                TRY(writeAllFd(output, answer, "write output"));
                continue;
            }
            auto parsed = protocol::Parse(answer);
            if (!parsed || parsed->find("error") != nullptr)
                return fail("native_handover_mcp_initialization_failed", 409);
            const protocol::Value* result = parsed->find("result");
            const protocol::Value* version = result != nullptr ? result->find("protocolVersion") : nullptr;
            if ((result != nullptr && !result->isNull() && !result->isAnyObject()) ||
                (version != nullptr && !version->isNull() && !version->isString()))
                return fail("native_handover_mcp_initialization_failed", 409);
            std::string agreed = version != nullptr && version->isString() ? version->string() : std::string();
            std::string known = relay.protocolVersion();
            if (known.empty() || known != agreed) return fail("native_handover_mcp_protocol_changed", 409);
            TRY(writeAllFd(output, std::string_view(pending).substr(start), "write output"));
            return relay.writeCounted(initialized);
        }
        pending.erase(0, start);
    }
}

// Reads what the service sends until the session ends: output goes to the
// host, control messages to the relay, and "drained" moves the session to the
// next instance. first, when given, is the read the forwarding task made
// before it handed the reading over, taken before anything more is read.
Result<void> readService(const Context& ctx, const Profile& profile, std::string_view channel, int output,
                         ConnectionHolder& holder, ControlledRelay& relay, std::string instance,
                         const RelayTimings& timings, const std::function<void()>& endedInOrder,
                         std::optional<Result<RelayPacket>> first) {
    for (;;) {
        auto current = holder.get();
        auto packet = first ? std::move(*first) : readRelayPacket(*current);
        first.reset();
        if (packet) {
            if (packet->kind == RelayKind::Control) {
                TRY(relay.control(packet->data));
                continue;
            }
            auto forwarded = TRY(relay.forwardOutput(packet->data));
            if (forwarded == ControlledRelay::Output::Written) continue;
            if (forwarded == ControlledRelay::Output::Leave && endedInOrder) endedInOrder();
            return {};
        }
        if (relay.left()) return {};
        auto [drained, inputEnded] = relay.drainedAndInputEnded();
        // The person stopped the service (the pause marker is written before
        // the service is asked): what the host still waits for is answered
        // with the stopped service's code, the requests read after the
        // service closed the session included (their write met a closed
        // connection), and the relay ends as stopped. A host channel's
        // requests are its adapter's to give up.
        if (!drained && stoppedByThePerson() &&
            !(isEOF(packet.error()) && inputEnded && !isUnexpectedEOF(packet.error()) && !relay.sendError())) {
            if (channel == kChannelMcp) TRY(relay.answerOpenRequests(ErrPaused().code(), kStoppedSentence));
            return std::unexpected(ErrPaused());
        }
        if (auto failed = relay.sendError()) return std::unexpected(*failed);
        if (ctx.cancelled()) return std::unexpected(canceledError());
        if (!drained) {
            const fault::Error& e = packet.error();
            if (isEOF(e) && inputEnded && !isUnexpectedEOF(e)) {
                if (endedInOrder) endedInOrder();
                return {};
            }
            if (isEOF(e) && !isUnexpectedEOF(e)) return std::unexpected(connectionLost());
            // A service killed in the middle of a packet or with unread input.
            if (isUnexpectedEOF(e) || hasErrno(e, ECONNRESET) || hasErrno(e, EPIPE))
                return std::unexpected(connectionLost(e));
            return std::unexpected(e);
        }

        // The old instance has gone after "drained": move to the next one.
        current->interrupt();
        current.reset();
        auto next = TRY(reconnectControlled(ctx, profile, channel, instance, timings));
        std::shared_ptr<Connection> nextConn(std::move(next.conn));
        holder.set(nextConn);
        if (next.response.info) instance = next.response.info->instanceId;
        auto [initialize, initialized] = relay.switchTo(nextConn);
        // A session without a handshake replays nothing: each of its requests
        // names its version and capabilities itself.
        if (channel == kChannelMcp && !(initialize.empty() && initialized.empty())) {
            if (initialize.empty() || initialized.empty())
                return fail("native_handover_mcp_initialization_missing", 409);
            TRY(relayHandshake(ctx, *nextConn, relay, initialize, initialized, output, timings));
        }
        relay.resumeAfterSwitch();
    }
}

}  // namespace

Result<void> relayControlled(const Context& ctx, const Profile& profile, std::string_view channel, int input,
                             int output, std::shared_ptr<Connection> conn, const std::optional<Info>& info,
                             const RelayTimings& timings, const RelayHooks& hooks) {
    const std::function<void()>& endedInOrder = hooks.endedInOrder;
    ConnectionHolder holder(conn);
    ControlledRelay relay(channel, input, output, conn);
    uint64_t cancelId = ctx.onCancel([&holder] { holder.interrupt(); });
    const std::string instance = info ? info->instanceId : std::string();

    // This thread forwards the host's input and, while nothing but the
    // session's output comes, reads the service's side too. Anything else
    // the service sends, or a write that might wait for room, starts a
    // reader on a worker, which reads from then on. Whichever side ends
    // first, the session ends when the service's side does (or when the
    // relay leaves): the reader stops the forwarding and wakes a write still
    // under way.
    Result<void> result;
    threadpool::TaskGroup reader;
    ControlledRelay::InlineService service;
    service.conn = conn.get();
    if (hooks.cancelDescriptor >= 0 && hooks.takeCancel) {
        service.cancel = hooks.cancelDescriptor;
        service.takeCancel = hooks.takeCancel;
    }
    service.handOver = [&](std::optional<Result<RelayPacket>> first) {
        // From now on this thread may wait on what the reader does not see:
        // the caller watches its cancellation itself (connecting was not
        // called for a session that watched it).
        if (service.cancel >= 0) {
            service.conn->watchAlso(-1, {});
            if (hooks.connecting) hooks.connecting();
        }
        reader.spawn([&, first = std::move(first)]() mutable {
            result = readService(ctx, profile, channel, output, holder, relay, instance, timings, endedInOrder,
                                 std::move(first));
            relay.stop();
            holder.get()->interrupt();
        });
    };
    relay.forwardLoop(&service);
    conn.reset();
    if (service.ended) {
        // The output this thread wrote ended the session (or failed).
        ctx.removeCallback(cancelId);
        if (!*service.ended) return std::unexpected(service.ended->error());
        if (**service.ended == ControlledRelay::Output::Leave && endedInOrder) endedInOrder();
        return {};
    }
    if (relay.leftOnEnd()) {
        // The host's last answer was out when the end packet went: the
        // service's end of the session is not waited for.
        if (endedInOrder) endedInOrder();
    }
    if (relay.left()) holder.interrupt();
    if (!service.handedOver && !relay.left()) {
        // The forwarding ended first: the service's side is read on here,
        // with the caller's own watch of its cancellation (a move to the next
        // instance waits on more than this connection).
        if (service.cancel >= 0) {
            service.conn->watchAlso(-1, {});
            if (hooks.connecting) hooks.connecting();
        }
        result = readService(ctx, profile, channel, output, holder, relay, instance, timings, endedInOrder,
                             std::nullopt);
        holder.get()->interrupt();
    }
    reader.wait();
    ctx.removeCallback(cancelId);
    if (relay.left()) return {};
    return result;
}

}  // namespace nimbra::nativebridge
