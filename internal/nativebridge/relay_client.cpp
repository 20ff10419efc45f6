// The relaying client of a relay-controlled connection: its reader, the
// forwarding task, reconnection to the next instance and the replayed
// MCP initialization.
#include "nativebridge/relay_client.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "identity/sign.h"
#include "mcp/request_id.h"
#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/relay_packet.h"
#include "nativebridge/session.h"
#include "nativebridge/sysutil.h"
#include "workers/workers.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kInputPiece = 65536;
constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kInitialized = "notifications/initialized";
constexpr std::string_view kCancelled = "notifications/cancelled";

fault::Error connectionLost(std::optional<fault::Error> cause = std::nullopt) {
    if (cause) return fault::Error::wrapCoded("native_service_connection_lost", 503, *cause);
    return fault::Error("native_service_connection_lost", 503);
}

// What the client reads of a control message.
struct ClientControl {
    std::string type;
    std::string attempt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("type", &ClientControl::type),
        protocol::field("attempt", &ClientControl::attempt),
    };
};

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

struct QueuedLine {
    std::string data;   // the line, line feed included
    bool pass = false;  // may go out while paused
    bool initialize = false;
    bool initialized = false;
    std::string idKey;  // of an initialize
};

struct OwedControl {
    std::string_view type;
    std::string attempt;
};

// One relay-controlled session's shared state; every member but the streams
// is guarded by mu_ (taken before a packet writer's mutex).
class ControlledRelay {
public:
    ControlledRelay(std::string_view channel, int input, int output, std::shared_ptr<Connection> conn)
        : mcp_(channel == kChannelMcp),
          input_(input),
          output_(output),
          writer_(std::make_shared<RelayPacketWriter>(std::move(conn))) {}

    Result<void> control(std::string_view payload);
    void observeOutput(std::string_view bytes);
    void forwardLoop();

    // Ends the forwarding task.
    void stop() {
        {
            std::lock_guard lock(mu_);
            done_ = true;
        }
        changed_.notify();
    }
    std::optional<fault::Error> sendError() {
        std::lock_guard lock(mu_);
        return sendError_;
    }
    std::pair<bool, bool> drainedAndInputEnded() {
        std::lock_guard lock(mu_);
        return {drained_, inputEOF_};
    }
    // The next connection: new writer, count from zero; the stored
    // initialization lines to replay.
    std::pair<std::string, std::string> switchTo(std::shared_ptr<Connection> conn) {
        std::lock_guard lock(mu_);
        writer_ = std::make_shared<RelayPacketWriter>(std::move(conn));
        sent_ = 0;
        drained_ = false;
        return {initialize_, initialized_};
    }
    // A line written by the replay, counted like the sender's.
    Result<void> writeCounted(std::string_view line) {
        std::lock_guard lock(mu_);
        TRY(writer_->write(line));
        ++sent_;
        return {};
    }
    std::string protocolVersion() {
        std::lock_guard lock(mu_);
        return protocolVersion_;
    }
    void resumeAfterSwitch() {
        {
            std::lock_guard lock(mu_);
            paused_ = false;
            switching_ = false;
            bareAck_ = false;
        }
        changed_.notify();
    }

private:
    struct Action {
        enum class Kind { Control, Line, End } kind = Kind::End;
        OwedControl control;
        uint64_t sentMessageCount = 0;
        QueuedLine line;
    };
    bool choose(Action& action);
    bool handshakeOpen() const;
    void queue(std::string line);
    bool send(const Action& action, RelayPacketWriter& writer);
    void readInput(char* buffer, std::string& pending);
    void endInput(std::string& pending);

    const bool mcp_;
    const int input_;
    const int output_;
    // Wakes the forwarding task when another thread changed what it may send.
    Waker changed_;

    std::mutex mu_;
    std::shared_ptr<RelayPacketWriter> writer_;
    bool paused_ = false;
    bool switching_ = false;
    bool drained_ = false;
    bool inputEOF_ = false;
    bool initializedSent_ = false;
    // A pause was acknowledged before any handshake: the host's initialize and
    // initialized then wait like its requests, for the next instance or a resume.
    bool bareAck_ = false;
    bool done_ = false;
    uint64_t sent_ = 0;
    std::deque<QueuedLine> queued_;
    std::size_t queuedBytes_ = 0;
    std::deque<OwedControl> controls_;
    std::optional<fault::Error> sendError_;
    // The handshake lines as sent; a session that sent none (protocol
    // 2026-07-28, whose requests carry what the handshake would) has nothing
    // to replay.
    std::string initialize_;
    std::string initializeKey_;  // the key of initialize_'s id
    std::string initialized_;
    std::string attempt_;
    std::string protocolVersion_;

    std::string outputBuffer_;  // the reader's unfinished output line
};

Result<void> ControlledRelay::control(std::string_view payload) {
    ClientControl message;
    if (!protocol::DecodeLenient(payload, message)) return std::unexpected(relayControlInvalid());
    {
        std::lock_guard lock(mu_);
        if (message.type == control::kPause) {
            if (message.attempt.empty()) return std::unexpected(relayControlInvalid());
            attempt_ = message.attempt;
            paused_ = true;
            bareAck_ = false;
            controls_.push_back({control::kPauseAck, attempt_});
        } else if (message.type == control::kResume) {
            if (message.attempt != attempt_) return {};
            paused_ = switching_ = drained_ = bareAck_ = false;
        } else if (message.type == control::kDrained) {
            if (message.attempt != attempt_) return {};
            switching_ = drained_ = true;
            controls_.push_back({control::kDrainedAck, attempt_});
        } else {
            return std::unexpected(relayControlInvalid());
        }
    }
    changed_.notify();
    return {};
}

void ControlledRelay::observeOutput(std::string_view bytes) {
    std::string initializeKey;
    {
        std::lock_guard lock(mu_);
        if (!protocolVersion_.empty()) return;
        initializeKey = initializeKey_;
    }
    outputBuffer_.append(bytes);
    std::size_t start = 0;
    std::string learned;
    for (auto nl = outputBuffer_.find('\n'); nl != std::string::npos; nl = outputBuffer_.find('\n', start)) {
        std::string_view line = std::string_view(outputBuffer_).substr(start, nl - start);
        start = nl + 1;
        if (!learned.empty() || initializeKey.empty()) continue;
        auto message = decodeRelayWire(line);
        if (message.key() != initializeKey || !message.method.empty()) continue;
        auto parsed = protocol::Parse(line);
        const protocol::Value* result = parsed ? parsed->find("result") : nullptr;
        const std::string* version = result != nullptr ? result->findString("protocolVersion") : nullptr;
        if (version != nullptr && !version->empty()) learned = *version;
    }
    outputBuffer_.erase(0, start);
    if (learned.empty()) return;
    std::lock_guard lock(mu_);
    if (protocolVersion_.empty()) protocolVersion_ = std::move(learned);
    outputBuffer_.clear();
}

void ControlledRelay::queue(std::string line) {
    auto message = decodeRelayWire(line);
    QueuedLine entry;
    entry.initialize = message.method == kInitialize;
    entry.initialized = message.method == kInitialized;
    entry.pass = message.method.empty() || message.method == kCancelled || entry.initialize || entry.initialized;
    if (entry.initialize) entry.idKey = message.key();
    if (protocol::TrimSpace(line).starts_with('[')) {
        // A batch may go out while paused only when each of its messages may.
        for (const auto& element : decodeRelayWireMessages(line))
            if (!element.method.empty() && element.method != kCancelled) entry.pass = false;
    }
    std::lock_guard lock(mu_);
    queuedBytes_ += line.size();
    entry.data = std::move(line);
    queued_.push_back(std::move(entry));
}

// Reads what the input has now and queues its complete lines. At the end of
// the input, or a failure to read it, a last line without a line feed still
// counts.
void ControlledRelay::readInput(char* buffer, std::string& pending) {
    ssize_t n = ::read(input_, buffer, kInputPiece);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n > 0) {
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n', start)) {
            queue(pending.substr(start, nl + 1 - start));
            start = nl + 1;
        }
        pending.erase(0, start);
        return;
    }
    endInput(pending);
}

void ControlledRelay::endInput(std::string& pending) {
    if (!pending.empty()) queue(std::move(pending));
    pending.clear();
    std::lock_guard lock(mu_);
    inputEOF_ = true;
}

// An MCP session acknowledges a pause only once a handshake it has begun (or
// holds ready to send) is complete, so that a later replay has both lines.
bool ControlledRelay::handshakeOpen() const {
    if (!mcp_ || initializedSent_) return false;
    if (!initialize_.empty()) return true;
    if (bareAck_) return false;
    for (const auto& line : queued_)
        if (line.initialize || line.initialized) return true;
    return false;
}

bool ControlledRelay::choose(Action& action) {
    if (!controls_.empty()) {
        const OwedControl& owed = controls_.front();
        const bool pauseAck = owed.type == control::kPauseAck;
        if (!(pauseAck && handshakeOpen())) {
            action.kind = Action::Kind::Control;
            action.control = owed;
            action.sentMessageCount = sent_;
            controls_.pop_front();
            if (pauseAck && mcp_ && !initializedSent_) bareAck_ = true;
            return true;
        }
    }
    if (switching_) return false;
    for (auto it = queued_.begin(); it != queued_.end(); ++it) {
        if (paused_ && (!it->pass || (bareAck_ && (it->initialize || it->initialized)))) continue;
        action.kind = Action::Kind::Line;
        action.line = std::move(*it);
        queuedBytes_ -= action.line.data.size();
        queued_.erase(it);
        // Kept before the line goes out: the answer may come back at once.
        if (action.line.initialize) {
            initialize_ = action.line.data;
            initializeKey_ = action.line.idKey;
        } else if (action.line.initialized) {
            initialized_ = action.line.data;
        }
        return true;
    }
    if (inputEOF_ && queued_.empty() && (!paused_ || handshakeOpen())) {
        action.kind = Action::Kind::End;
        return true;
    }
    return false;
}

// Sends one action; false once the task ends: after the end of the session,
// or when the connection failed (the reader notices the closed connection
// and reports the failure).
bool ControlledRelay::send(const Action& action, RelayPacketWriter& writer) {
    Result<void> written;
    switch (action.kind) {
        case Action::Kind::Control: {
            RelayControl message;
            message.type = std::string(action.control.type);
            message.attempt = action.control.attempt;
            if (action.control.type == control::kPauseAck) message.sentMessageCount = action.sentMessageCount;
            written = writer.control(message);
            break;
        }
        case Action::Kind::Line:
            written = writer.write(action.line.data);
            break;
        case Action::Kind::End:
            written = writer.end();
            break;
    }
    if (!written) {
        {
            std::lock_guard lock(mu_);
            if (!sendError_) sendError_ = written.error();
        }
        writer.interrupt();
        return false;
    }
    if (action.kind == Action::Kind::End) return false;
    if (action.kind == Action::Kind::Line) {
        std::lock_guard lock(mu_);
        ++sent_;
        if (action.line.initialized) initializedSent_ = true;
    }
    return true;
}

// One task reads the host's input and sends what may go out: a line read
// goes out on the same thread at once unless a pause holds it. While a line
// is being written the input waits in its pipe; while paused it is read on
// into the queue up to the held limit. The reader's changes (a pause, a
// resume, the next instance, the end) wake the task.
void ControlledRelay::forwardLoop() {
    auto buffer = std::make_unique_for_overwrite<char[]>(kInputPiece);
    std::string pending;
    for (;;) {
        bool readable = false;
        for (;;) {
            Action action;
            std::shared_ptr<RelayPacketWriter> writer;
            {
                std::lock_guard lock(mu_);
                if (done_) return;
                if (!choose(action)) {
                    readable = !inputEOF_ && queuedBytes_ < kHeldInputLimit;
                    break;
                }
                writer = writer_;
            }
            if (!send(action, *writer)) return;
        }
        pollfd p[2] = {{readable ? input_ : -1, POLLIN, 0}, {changed_.fd(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            // The input cannot be waited for: it ends here, as at its end.
            // Without input to wait for, the wake-up is looked for again a
            // moment later.
            if (readable)
                endInput(pending);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        if (p[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(changed_.fd(), &count, sizeof count);
        }
        if (readable && p[0].revents != 0) readInput(buffer.get(), pending);
    }
}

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
    auto uuid = TRY(identity::RandomUUID());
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
// next instance.
Result<void> readService(const Context& ctx, const Profile& profile, std::string_view channel, int output,
                         ConnectionHolder& holder, ControlledRelay& relay, std::string instance,
                         const RelayTimings& timings) {
    for (;;) {
        auto current = holder.get();
        auto packet = readRelayPacket(*current);
        if (packet) {
            if (packet->kind == RelayKind::Control) {
                TRY(relay.control(packet->data));
                continue;
            }
            relay.observeOutput(packet->data);
            TRY(writeAllFd(output, packet->data, "write output"));
            continue;
        }
        if (auto failed = relay.sendError()) return std::unexpected(*failed);
        if (ctx.cancelled()) return std::unexpected(canceledError());
        auto [drained, inputEnded] = relay.drainedAndInputEnded();
        if (!drained) {
            const fault::Error& e = packet.error();
            if (isEOF(e) && !isUnexpectedEOF(e)) {
                if (inputEnded) return {};
                return std::unexpected(connectionLost());
            }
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

void prepareRelay() { workers::prepare(1); }

Result<void> relayControlled(const Context& ctx, const Profile& profile, std::string_view channel, int input,
                             int output, std::shared_ptr<Connection> conn, const std::optional<Info>& info,
                             const RelayTimings& timings) {
    ConnectionHolder holder(conn);
    ControlledRelay relay(channel, input, output, conn);
    conn.reset();
    uint64_t cancelId = ctx.onCancel([&holder] { holder.interrupt(); });

    // The service's side runs on a worker (made ready by prepareRelay before
    // the connect); this thread forwards the host's input. Whichever side ends
    // first, the session ends when the service's side does: it stops the
    // forwarding and wakes a write still under way.
    Result<void> result;
    TaskGroup reader;
    reader.spawn([&] {
        result = readService(ctx, profile, channel, output, holder, relay, info ? info->instanceId : std::string(),
                             timings);
        relay.stop();
        holder.get()->interrupt();
    });
    relay.forwardLoop();
    reader.wait();
    ctx.removeCallback(cancelId);
    return result;
}

}  // namespace nimbra::nativebridge
