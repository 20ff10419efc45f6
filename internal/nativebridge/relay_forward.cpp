// The forwarding task of a relay-controlled session: the host's input read
// and queued, pause, resume and "drained" applied, and each line, control
// answer and the end sent in the order the session allows.
#include "nativebridge/relay_forward.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "mcp/request_id.h"
#include "nativebridge/relay_client.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::size_t kInputPiece = 65536;
constexpr std::string_view kInitialize = "initialize";
constexpr std::string_view kInitialized = "notifications/initialized";
constexpr std::string_view kCancelled = "notifications/cancelled";
constexpr std::string_view kToolsCall = "tools/call";
// The largest line the forwarding task writes while it reads the service
// itself; a longer one is written once a reader takes the service's side.
constexpr std::size_t kInlineWrite = 16384;

// What the client reads of a control message.
struct ClientControl {
    std::string type;
    std::string attempt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("type", &ClientControl::type),
        protocol::field("attempt", &ClientControl::attempt),
    };
};

}  // namespace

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
    if (mcp_) {
        // Each answer closes its request, each answer of a batch too.
        std::vector<std::string> ids;
        answerIds_.feed(bytes, ids);
        for (const auto& id : ids) answered_.push_back(mcp::requestIdKey(id));
    }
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

Result<ControlledRelay::Output> ControlledRelay::forwardOutput(std::string_view bytes) {
    answered_.clear();
    observeOutput(bytes);
    {
        std::lock_guard lock(mu_);
        if (left_) return Output::Left;
        writingOutput_ = true;
    }
    auto written = writeAllFd(output_, bytes, "write output");
    std::lock_guard lock(mu_);
    writingOutput_ = false;
    TRY(std::move(written));
    // A request counts as answered once its answer is on the output.
    for (const auto& key : answered_) {
        open_.erase(key);
        cancelled_.erase(key);
    }
    if (!mayLeave()) return Output::Written;
    left_ = true;
    return Output::Leave;
}

// An MCP host whose input has ended and whose every request has its answer
// written reads nothing more of the session: what the service would still
// write (its end, a late notice) reaches nobody. The end packet went out,
// so the service finishes the session in order without the relay.
bool ControlledRelay::mayLeave() const {
    return mcp_ && endSent_ && !left_ && !unmatched_ && !writingOutput_ && open_.empty() && cancelled_.empty();
}

void ControlledRelay::queue(std::string line) {
    auto message = decodeRelayWire(line);
    QueuedLine entry;
    entry.initialize = message.method == kInitialize;
    entry.initialized = message.method == kInitialized;
    entry.pass = message.method.empty() || message.method == kCancelled || entry.initialize || entry.initialized;
    if (entry.initialize) entry.idKey = message.key();
    std::vector<RelayWireMessage> requests;
    // Only a notification, an answer or a request whose answer is matched by
    // its id is known to need nothing more of the service; anything else (a
    // batch, a line that is no message) may still be answered, and the
    // session then ends with the service's end of it.
    bool matched = false;
    if (protocol::TrimSpace(line).starts_with('[')) {
        // A batch may go out while paused only when each of its messages may.
        for (auto& element : decodeRelayWireMessages(line)) {
            if (!element.method.empty() && element.method != kCancelled) entry.pass = false;
            if (!element.method.empty() && !element.id.empty()) requests.push_back(std::move(element));
        }
    } else if (!message.method.empty() && !message.id.empty()) {
        matched = !message.key().empty();
        requests.push_back(std::move(message));
    } else {
        matched = !message.method.empty() || !message.id.empty();
    }
    // A request the host gave up on is answered by nobody.
    std::string abandoned;
    if (mcp_ && message.method == kCancelled) {
        auto parsed = protocol::Parse(line);
        const protocol::Value* params = parsed ? parsed->find("params") : nullptr;
        const protocol::Value* id = params != nullptr ? params->find("requestId") : nullptr;
        std::string text;
        if (id != nullptr && protocol::appendValue(text, *id)) abandoned = mcp::requestIdKey(text);
    }
    std::lock_guard lock(mu_);
    if (!matched) unmatched_ = true;
    if (!abandoned.empty()) {
        // The service answers a cancelled call too: until it does, the call
        // is still under way there.
        if (open_.erase(abandoned) > 0) cancelled_.insert(abandoned);
    }
    if (mcp_)
        for (auto& request : requests)
            if (auto key = request.key(); !key.empty()) open_[key] = {std::move(request.id), std::move(request.method)};
    queuedBytes_ += line.size();
    entry.data = std::move(line);
    queued_.push_back(std::move(entry));
}

Result<void> ControlledRelay::answerOpenRequests(std::string_view code, std::string_view sentence) {
    std::map<std::string, OpenRequest> open;
    {
        std::lock_guard lock(mu_);
        open.swap(open_);
    }
    protocol::Object structured;
    structured["error"] = std::string(code);
    const std::string copy = TRY(protocol::Encode(protocol::Value(structured)));
    protocol::Array content;
    for (std::string_view text : {sentence, std::string_view(copy)}) {
        protocol::Object item;
        item["type"] = std::string("text");
        item["text"] = std::string(text);
        content.push_back(protocol::Value(std::move(item)));
    }
    protocol::Object toolError;
    toolError["content"] = std::move(content);
    toolError["structuredContent"] = std::move(structured);
    toolError["isError"] = true;
    const std::string toolResult = TRY(protocol::Encode(protocol::Value(std::move(toolError))));
    const mcp::wire::ErrorBody errorBody{mcp::wire::kInternalError, std::string(code), std::nullopt};
    for (const auto& [key, request] : open) {
        std::string line = request.method == kToolsCall ? mcp::wire::responseLine(request.id, toolResult)
                                                        : mcp::wire::errorLine(request.id, errorBody);
        line += '\n';
        TRY(writeAllFd(output_, line, "write output"));
    }
    return {};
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
    if (action.kind == Action::Kind::End) {
        std::lock_guard lock(mu_);
        endSent_ = true;
        if (mayLeave()) left_ = leftOnEnd_ = true;
        return false;
    }
    if (action.kind == Action::Kind::Line) {
        std::lock_guard lock(mu_);
        ++sent_;
        if (action.line.initialized) initializedSent_ = true;
    }
    return true;
}

// Whether an action goes out on the connection without waiting for room:
// it is small and the socket has room now (a Unix stream socket polls
// writable while at most a quarter of its send buffer is taken).
bool ControlledRelay::sendsAtOnce(const Action& action, const Connection& conn) {
    if (action.kind == Action::Kind::Line && action.line.data.size() > kInlineWrite) return false;
    pollfd p{conn.fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLHUP)) == 0;
}

bool ControlledRelay::readInline(InlineService& service) {
    auto packet = readRelayPacket(*service.conn);
    if (!packet || packet->kind != RelayKind::Data) {
        service.handedOver = true;
        service.handOver(std::move(packet));
        return true;
    }
    auto forwarded = forwardOutput(packet->data);
    if (forwarded && *forwarded == Output::Written) return true;
    service.ended = std::move(forwarded);
    return false;
}

// One task reads the host's input and sends what may go out: a line read
// goes out on the same thread at once unless a pause holds it. While a line
// is being written the input waits in its pipe; while paused it is read on
// into the queue up to the held limit. The reader's changes (a pause, a
// resume, the next instance, the end) wake the task.
void ControlledRelay::forwardLoop(InlineService* service) {
    auto buffer = std::make_unique_for_overwrite<char[]>(kInputPiece);
    std::string& pending = inputPending_;
    for (;;) {
        const bool reading = service != nullptr && !service->handedOver;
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
            if (service != nullptr && !service->handedOver && !sendsAtOnce(action, *service->conn)) {
                service->handedOver = true;
                service->handOver(std::nullopt);
            }
            if (!send(action, *writer)) return;
        }
        if (reading && service->handedOver) continue;
        if (reading && service->conn->buffered()) {
            if (!readInline(*service)) return;
            continue;
        }
        pollfd p[4] = {{readable ? input_ : -1, POLLIN, 0},
                       {changed_.fd(), POLLIN, 0},
                       {reading ? service->conn->fd() : -1, POLLIN, 0},
                       {reading ? service->cancel : -1, POLLIN, 0}};
        if (::poll(p, 4, -1) < 0) {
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
        if (reading && p[3].revents != 0) {
            // The cancellation interrupts the connection: its end is read next.
            service->takeCancel();
            continue;
        }
        // The service's output first, then the host's input, so that neither
        // waits behind the other.
        if (reading && p[2].revents != 0 && !readInline(*service)) return;
        if (readable && p[0].revents != 0) readInput(buffer.get(), pending);
    }
}

}  // namespace nimbra::nativebridge
