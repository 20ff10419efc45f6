// Relay tracking in the service: the drain state of each relay-controlled
// connection, its input and its counted MCP stream.
#include "nativebridge/relay_tracking.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

// A session's output goes out in packets of this size, so that the relay
// forwards the first piece of a long answer while the next is still sent.
constexpr std::size_t kOutputPiece = 64 * 1024;

}  // namespace

// ---- RelayDrainState --------------------------------------------------------

Result<void> RelayDrainState::send(std::string_view bytes) {
    if (clientLeft_) return {};
    auto written = writer_->write(bytes, kOutputPiece);
    if (written || !inputEnded_) return written;
    // A client that ended its input in order leaves once its last answer is
    // out: what the session writes after that reaches nobody, and the
    // session goes on to its end as if it had been read.
    if (!hasErrno(written.error(), EPIPE) && !hasErrno(written.error(), ECONNRESET)) return written;
    clientLeft_ = true;
    return {};
}

Result<void> RelayDrainState::outputWrite(std::string_view bytes) {
    std::lock_guard lock(mu_);
    TRY(send(bytes));
    trackOutput(bytes);
    return {};
}

Result<void> RelayDrainState::outputMessage(std::string_view line, std::string_view method, std::string_view id) {
    std::lock_guard lock(mu_);
    TRY(send(line));
    // Only a whole line after whole lines is the one message it is said to be.
    if (!output_.empty() || line.find('\n') + 1 != line.size()) {
        trackOutput(line);
        return {};
    }
    track(RelayWireMessage{std::string(id), std::string(method)}, outputCalls_, inputCalls_);
    return {};
}

void RelayDrainState::track(const RelayWireMessage& message, std::set<std::string>& sent,
                            std::set<std::string>& answered) {
    std::string key = message.key();
    if (key.empty()) return;
    if (!message.method.empty()) {
        sent.insert(std::move(key));
    } else {
        answered.erase(key);
    }
}

void RelayDrainState::trackOutput(std::string_view bytes) {
    output_.append(bytes);
    std::size_t start = 0;
    for (auto nl = output_.find('\n'); nl != std::string::npos; nl = output_.find('\n', start)) {
        for (const auto& message : decodeRelayWireMessages(std::string_view(output_).substr(start, nl - start)))
            track(message, outputCalls_, inputCalls_);
        start = nl + 1;
    }
    output_.erase(0, start);
}

void RelayDrainState::outputEnd() {
    std::lock_guard lock(mu_);
    // A failure means the connection is going away already.
    (void)writer_->closeWrite();
}

void RelayDrainState::incoming(std::string_view line) {
    auto messages = decodeRelayWireMessages(line);
    std::lock_guard lock(mu_);
    ++readMessages_;
    // A request whose id is no string or number is answered with the id
    // null: it is never open.
    for (const auto& message : messages) track(message, inputCalls_, outputCalls_);
}

bool RelayDrainState::acknowledge(const RelayControl& message) {
    std::lock_guard lock(mu_);
    if (message.attempt != attempt_) return true;
    if (message.type == control::kPauseAck) {
        paused_ = true;
        pauseSent_ = message.sentMessageCount.value_or(0);
        return true;
    }
    if (message.type == control::kDrainedAck) {
        drained_ = true;
        return true;
    }
    return false;
}

bool RelayDrainState::safe() const {
    std::lock_guard lock(mu_);
    return (closed_ || (paused_ && readMessages_ >= pauseSent_)) && inputCalls_.empty() && outputCalls_.empty();
}

void RelayDrainState::beginAttempt(std::string attempt) {
    std::lock_guard lock(mu_);
    attempt_ = std::move(attempt);
    paused_ = false;
    drained_ = false;
    pauseSent_ = 0;
}

Result<void> RelayDrainState::sendControl(std::string_view type) {
    RelayControl message;
    message.type = std::string(type);
    {
        std::lock_guard lock(mu_);
        message.attempt = attempt_;
    }
    return writer_->control(message);
}

void RelayDrainState::markReady() {
    std::lock_guard lock(mu_);
    ready_ = true;
}

void RelayDrainState::markClosed() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

void RelayDrainState::markInputEnded() {
    std::lock_guard lock(mu_);
    inputEnded_ = true;
}

bool RelayDrainState::lost() const {
    std::lock_guard lock(mu_);
    // A connect that failed before its answer went out never carried a session.
    return closed_ && ready_ && !drained_ && !inputEnded_;
}

bool RelayDrainState::ready() const {
    std::lock_guard lock(mu_);
    return ready_;
}

bool RelayDrainState::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

bool RelayDrainState::drained() const {
    std::lock_guard lock(mu_);
    return drained_;
}

std::uint64_t RelayDrainState::readMessages() const {
    std::lock_guard lock(mu_);
    return readMessages_;
}

std::uint64_t RelayDrainState::pauseSent() const {
    std::lock_guard lock(mu_);
    return pauseSent_;
}

// ---- ControlledInput --------------------------------------------------------

ControlledInput::ControlledInput(std::shared_ptr<Connection> conn, std::shared_ptr<RelayDrainState> state, bool record,
                                 Context ctx)
    : conn_(std::move(conn)), state_(std::move(state)), record_(record), ctx_(std::move(ctx)) {}

ControlledInput::~ControlledInput() {
    conn_->interrupt();
}

void ControlledInput::finish(std::optional<fault::Error> error) {
    finished_ = true;
    error_ = std::move(error);
}

void ControlledInput::next() {
    while (!line_ && !finished_) {
        if (!lines_.empty()) {
            line_ = std::move(lines_.front());
            lines_.pop_front();
            offset_ = 0;
            if (record_) state_->incoming(*line_);
            return;
        }
        if (endsInOrder_) {
            if (*endsInOrder_) {
                state_->markInputEnded();
                ended_ = true;
            }
            return finish(std::nullopt);
        }
        if (std::exchange(afterData_, false) && ctx_.cancelled()) return finish(canceledError());
        auto packet = readRelayPacket(*conn_);
        if (!packet) {
            const bool inOrder = isRelayInputEnded(packet.error());
            if (!inOrder && !(isEOF(packet.error()) && !isUnexpectedEOF(packet.error()))) return finish(packet.error());
            // A last line without a line feed still counts.
            if (!pending_.empty()) lines_.push_back(std::exchange(pending_, std::string()));
            endsInOrder_ = inOrder;
            continue;
        }
        if (packet->kind == RelayKind::Control) {
            auto message = decodeRelayControl(packet->data);
            if (!message || !state_->acknowledge(*message)) return finish(relayControlInvalid());
            continue;
        }
        afterData_ = true;
        pending_.append(packet->data);
        std::size_t start = 0;
        for (auto nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
            lines_.push_back(pending_.substr(start, nl + 1 - start));
            start = nl + 1;
        }
        pending_.erase(0, start);
    }
}

Result<std::size_t> ControlledInput::read(std::span<char> buffer, std::optional<std::string>* completed) {
    if (buffer.empty()) return std::size_t{0};
    next();
    if (!line_) {
        if (error_) return std::unexpected(*error_);
        return std::size_t{0};
    }
    std::size_t n = std::min(buffer.size(), line_->size() - offset_);
    std::memcpy(buffer.data(), line_->data() + offset_, n);
    offset_ += n;
    if (offset_ == line_->size()) {
        if (completed != nullptr) *completed = std::move(*line_);
        line_.reset();
    }
    return n;
}

// ---- TrackedMcpStream -------------------------------------------------------

Result<std::size_t> TrackedMcpStream::read(std::span<char> buffer) {
    if (!midLine_ && heldNotice_) {
        // Asking for the next input means the notice has been handled.
        state_->incoming(*heldNotice_);
        heldNotice_.reset();
    }
    std::optional<std::string> completed;
    auto n = TRY(input_.read(buffer, &completed));
    if (n == 0) return n;
    midLine_ = !completed.has_value();
    if (completed) {
        if (hostNotices_) {
            auto message = decodeRelayWire(*completed);
            if (message.id.empty() && message.method == kHostSessionComplete) {
                heldNotice_ = std::move(*completed);
                return n;
            }
        }
        state_->incoming(*completed);
    }
    return n;
}

}  // namespace nimbra::nativebridge
