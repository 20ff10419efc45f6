// The service's side of a relay-controlled connection: the bookkeeping that
// tells the drain whether anything is still in flight (RelayDrainState), the
// input that turns the client's packets into the session's input, and the
// session streams that count what the session takes in and writes out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "fault/fault.h"
#include "nativebridge/conn.h"
#include "nativebridge/relay_packet.h"
#include "nativebridge/session.h"

namespace nimbra::nativebridge {

// The method of the hosts' session-complete notices.
inline constexpr std::string_view kHostSessionComplete = "notifications/nimbra/host-session-complete";

// Per relay-controlled connection: calls in flight in each direction, the
// messages taken in, and the client's acknowledgements of the current drain
// attempt. Every member is guarded by its own mutex, which is taken before the
// packet writer's and never while the service's registry mutex is held.
class RelayDrainState {
public:
    explicit RelayDrainState(std::shared_ptr<RelayPacketWriter> writer) : writer_(std::move(writer)) {}

    // Sends the session's output as data packets, then records the ids of the
    // complete lines: a request from the service awaits the client's answer; an
    // answer settles the client's request. Holds the state's mutex throughout,
    // so a line's ids change in the same step as the line goes out.
    Result<void> outputWrite(std::string_view bytes);
    // The same for one whole line whose method and id the session gave
    // (mcp::Stream::writeMessage): its ids are recorded without reading it.
    Result<void> outputMessage(std::string_view line, std::string_view method, std::string_view id);
    // The session's output is complete: the client reads the end of the
    // stream now, while the session is still being torn down. Control packets
    // of a drain no longer reach it, as on any connection that is going away.
    void outputEnd();
    // One message the session took in from the client (counted even when it
    // does not decode): a request awaits the service's answer; an answer
    // settles the service's request.
    void incoming(std::string_view line);

    // The client's acknowledgement of a drain attempt. Another attempt is
    // ignored (true); an unknown type with the current attempt is refused (false).
    bool acknowledge(const RelayControl& message);

    // Nothing of this connection is in flight: it acknowledged the pause (or has
    // ended), the session has taken in every message the client sent before the
    // acknowledgement, and no request is open in either direction.
    bool safe() const;

    // A new drain attempt: paused, drained and the acknowledged count start over.
    void beginAttempt(std::string attempt);
    // Writes {type, attempt} with the current attempt.
    Result<void> sendControl(std::string_view type);

    // The connect answer is out: control packets may follow it.
    void markReady();
    // The session has ended.
    void markClosed();
    // The client sent the end packet: it sends nothing more, and the end of
    // the session that follows loses nothing.
    void markInputEnded();
    bool ready() const;
    bool closed() const;
    bool drained() const;
    // The session has ended without its client having finished: its connect
    // answer was out, it was not drained, and its input did not end in order.
    bool lost() const;

    // For tests: the messages taken in and the acknowledged count.
    std::uint64_t readMessages() const;
    std::uint64_t pauseSent() const;

private:
    // A request (a message with a method) joins sent; an answer leaves answered.
    static void track(const RelayWireMessage& message, std::set<std::string>& sent, std::set<std::string>& answered);
    // Writes bytes of the session's output to the client, or drops them once
    // the client has left after ending its input in order; mu_ is held.
    Result<void> send(std::string_view bytes);
    // Records the ids of the complete lines the output holds now; mu_ is held.
    void trackOutput(std::string_view bytes);

    mutable std::mutex mu_;
    std::shared_ptr<RelayPacketWriter> writer_;
    // Keys (mcp::requestIdKey) of the ids of requests still unanswered.
    std::set<std::string> inputCalls_;   // from the client
    std::set<std::string> outputCalls_;  // from the service
    std::uint64_t readMessages_ = 0;
    std::string attempt_;
    std::uint64_t pauseSent_ = 0;
    bool paused_ = false;
    bool drained_ = false;
    bool ready_ = false;
    bool closed_ = false;
    bool inputEnded_ = false;
    // The client went away after its input ended in order.
    bool clientLeft_ = false;
    std::string output_;  // the unfinished last line of the session's output
};

// The session's input on a relay-controlled connection, read on the session's
// reading thread: data packets become lines, handed to the session one at a
// time, and the next packet is read only once the session has taken every
// line of the last one and asks for more; control packets go to the state.
// One thread reads it at a time.
class ControlledInput {
public:
    // record: count each line as it is handed over (host sessions; an MCP
    // session counts through TrackedMcpStream instead).
    ControlledInput(std::shared_ptr<Connection> conn, std::shared_ptr<RelayDrainState> state, bool record, Context ctx);
    // Wakes whatever still waits on the connection.
    ~ControlledInput();
    ControlledInput(const ControlledInput&) = delete;
    ControlledInput& operator=(const ControlledInput&) = delete;

    // Bytes of the current line, never of two lines at once; 0 at the end of
    // the input; the error the input ended with (a read error, or "native
    // relay control invalid"). completed is set to the whole line when this
    // read handed over its last byte.
    Result<std::size_t> read(std::span<char> buffer, std::optional<std::string>* completed = nullptr);
    // The client sent the end packet: the input ended in order.
    bool ended() const { return ended_.load(); }

private:
    // Makes the next line current, reading packets as needed, or ends the input.
    void next();
    void finish(std::optional<fault::Error> error);

    std::shared_ptr<Connection> conn_;
    std::shared_ptr<RelayDrainState> state_;
    bool record_;
    Context ctx_;
    std::atomic<bool> ended_{false};

    std::string pending_;              // bytes after the last line feed read
    std::deque<std::string> lines_;    // whole lines of the last data packet, not yet handed over
    std::optional<std::string> line_;  // the line being handed over
    std::size_t offset_ = 0;           // bytes of it already taken
    bool afterData_ = false;           // the last packet read held data
    std::optional<bool> endsInOrder_;  // the input is over once the lines read are taken
    bool finished_ = false;            // nothing more to hand over
    std::optional<fault::Error> error_;
};

// The stream of a relay-controlled MCP session: reads count each message when
// it has been handed over whole, writes go out as data packets through the
// state. With hostNotices (sessions of configured profiles) a host's
// session-complete notice is counted only when the session asks for its next
// input, after it has handled the notice; so the count of messages taken in
// never covers a notice that the pending host notifications do not yet show.
class TrackedMcpStream final : public SessionStream {
public:
    TrackedMcpStream(ControlledInput& input, std::shared_ptr<RelayDrainState> state, bool hostNotices)
        : input_(input), state_(std::move(state)), hostNotices_(hostNotices) {}

    Result<std::size_t> read(std::span<char> buffer) override;
    Result<void> write(std::string_view bytes) override { return state_->outputWrite(bytes); }
    Result<void> writeMessage(std::string_view line, std::string_view method, std::string_view id) override {
        return state_->outputMessage(line, method, id);
    }
    void endOutput() override { state_->outputEnd(); }

private:
    ControlledInput& input_;
    std::shared_ptr<RelayDrainState> state_;
    bool hostNotices_;
    bool midLine_ = false;
    std::optional<std::string> heldNotice_;
};

}  // namespace nimbra::nativebridge
