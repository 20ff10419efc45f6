// The forwarding half of a relay-controlled session in the relaying process:
// the host's input lines queued and sent as pause, resume and "drained" allow,
// the control answers owed to the service, and what a replay needs.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/fault.h"
#include "mcp/wire.h"
#include "nativebridge/bridge.h"
#include "nativebridge/conn.h"
#include "nativebridge/relay_packet.h"

namespace nimbra::nativebridge {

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

    // What became of a piece of the service's output.
    enum class Output {
        Written,  // on the output; the session goes on
        Leave,    // on the output, and it answered the last open request of a
                  // host whose input has ended: the relay leaves now
        Left,     // not written: the relay has already left
    };
    // Writes a piece of the service's output to the host's output and notes
    // the requests its answers close (on the reader's thread only).
    Result<Output> forwardOutput(std::string_view bytes);

    // The service's side read by the forwarding task itself for as long as
    // nothing but the session's output comes (one thread, no wake-up of a
    // second one between the answer and the host). Anything else read (a
    // control message, the end of the stream, a failure), or a write to the
    // service that might wait for room, hands the reading to a reader started
    // with handOver, which takes that read first; a write to the service then
    // waits only once the reader runs, so the service and the relay never
    // wait for each other. Output waits for the host as the reader's did.
    struct InlineService {
        Connection* conn = nullptr;
        std::function<void(std::optional<Result<RelayPacket>> first)> handOver;
        bool handedOver = false;
        // A descriptor watched beside the others until the hand-over, and
        // what takes it when it turns readable.
        int cancel = -1;
        std::function<void()> takeCancel;
        // Output read and written on the forwarding task whose verdict ends
        // the session (Leave, Left, or a failure writing the output).
        std::optional<Result<Output>> ended;
    };
    // Forwards the host's input until the end goes out, a write fails or
    // stop(); with service, reads the service's side too until handed over.
    void forwardLoop(InlineService* service = nullptr);
    // The relay left the session in order once the host's input had ended,
    // the end packet had gone out and every request of the host had its
    // answer written, without waiting for the service to end its output.
    bool left() {
        std::lock_guard lock(mu_);
        return left_;
    }
    // The relay left as the end packet went out (not on an answer the reader
    // wrote, which returns Output::Leave to the reader instead).
    bool leftOnEnd() {
        std::lock_guard lock(mu_);
        return leftOnEnd_;
    }

    // Answers, on the output, every request of the host that was forwarded
    // and not answered: a tool call with a tool error of code, any other
    // request with a JSON-RPC error of that code. For a session whose service
    // stopped with calls under way.
    Result<void> answerOpenRequests(std::string_view code, std::string_view sentence);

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
    void observeOutput(std::string_view bytes);
    // Whether the relay may leave now; mu_ is held.
    bool mayLeave() const;
    void readInput(char* buffer, std::string& pending);
    void endInput(std::string& pending);
    // Reads one packet of the service on the forwarding task; false once the
    // session ended there (service.ended).
    bool readInline(InlineService& service);
    static bool sendsAtOnce(const Action& action, const Connection& conn);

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
    // The end packet went out; the forwarding task has ended.
    bool endSent_ = false;
    // The reader is writing to the host's output.
    bool writingOutput_ = false;
    bool left_ = false;
    bool leftOnEnd_ = false;
    // The host sent a line whose answer, if any, cannot be matched to it.
    bool unmatched_ = false;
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

    // The forwarding task's unfinished input line.
    std::string inputPending_;
    std::string outputBuffer_;  // the reader's unfinished output line
    // The host's requests sent and not yet answered (MCP sessions only), by
    // the key of their id: the id's text and the method. Guarded by mu_.
    struct OpenRequest {
        std::string id;
        std::string method;
    };
    std::map<std::string, OpenRequest> open_;
    // The keys of requests the host cancelled whose answer has not come yet.
    std::set<std::string> cancelled_;
    // The ids of the answers on the output lines read; the reader's alone.
    mcp::wire::AnswerIds answerIds_;
    // The keys of the requests the piece of output being forwarded answers;
    // the reader's alone. They leave open_ once the piece is written.
    std::vector<std::string> answered_;
};

}  // namespace nimbra::nativebridge
