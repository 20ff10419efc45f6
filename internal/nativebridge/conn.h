// A unix stream connection with a 64 KiB read buffer, deadlines, and an
// interrupt that any thread (or a cancelled context) may use to wake it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

using Clock = std::chrono::steady_clock;

// The descriptor of a connection, shared with whoever may interrupt it. The
// owner closes it; interrupt after close does nothing.
class SocketHandle {
public:
    explicit SocketHandle(int fd) : fd_(fd) {}
    ~SocketHandle() { close(); }
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;

    int fd() const { return fd_; }
    // Shuts both directions down: blocked reads and writes return at once.
    void interrupt();
    void close();

private:
    std::mutex mu_;
    int fd_;
};

// Ties a context to a connection: while it lives, the end of the context
// interrupts the connection.
class InterruptOnCancel {
public:
    InterruptOnCancel(const Context& ctx, std::shared_ptr<SocketHandle> handle);
    ~InterruptOnCancel();
    InterruptOnCancel(const InterruptOnCancel&) = delete;
    InterruptOnCancel& operator=(const InterruptOnCancel&) = delete;

private:
    Context ctx_;
    uint64_t id_;
};

class Connection {
public:
    static constexpr std::size_t kBufferSize = 65536;

    explicit Connection(UniqueFd fd);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::shared_ptr<SocketHandle> handle() const { return handle_; }
    int fd() const { return handle_->fd(); }

    // A deadline for every later read and write; nullopt clears it. Past the
    // deadline an operation fails with "i/o timeout".
    void setDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

    // Reads up to buffer.size() bytes, buffered bytes first; 0 means the peer
    // ended the stream. Used by one reader at a time.
    Result<std::size_t> read(std::span<char> buffer);
    // Fills the buffer: eofError when the stream ends before the first byte,
    // unexpectedEofError when it ends later.
    Result<void> readFull(std::span<char> buffer);
    // One line including its newline; fails with "buffer full" when no newline
    // appears within limit bytes and with eofError at the end of the stream.
    Result<std::string> readLine(std::size_t limit = kBufferSize);
    // Whether bytes already read from the socket wait in the buffer (a poll
    // of the descriptor does not see them).
    bool buffered() const { return start_ < end_; }

    // Writes every byte (no SIGPIPE); safe beside a concurrent reader.
    Result<void> writeAll(std::string_view data);
    // Ends the outgoing direction; the peer reads the end of the stream.
    Result<void> shutdownWrite();
    void interrupt() { handle_->interrupt(); }
    // Another descriptor every later wait of this connection watches too:
    // when it turns readable, take is called (it is to take what made it
    // readable, and may interrupt the connection) and the wait goes on.
    void watchAlso(int descriptor, std::function<void()> take) {
        also_ = descriptor;
        takeAlso_ = std::move(take);
    }

private:
    Result<void> wait(short events);
    Result<std::size_t> fill();

    std::shared_ptr<SocketHandle> handle_;
    std::optional<Clock::time_point> deadline_;
    int also_ = -1;
    std::function<void()> takeAlso_;
    std::unique_ptr<char[]> buffer_;  // kBufferSize bytes
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// A child of a context that also ends once its deadline has passed.
class DeadlineContext {
public:
    DeadlineContext(const Context& parent, Clock::time_point deadline);
    ~DeadlineContext();
    DeadlineContext(const DeadlineContext&) = delete;
    DeadlineContext& operator=(const DeadlineContext&) = delete;

    const Context& context() const { return ctx_; }
    Clock::time_point deadline() const { return deadline_; }
    bool expired() const { return Clock::now() >= deadline_; }

private:
    Context ctx_;
    Context stop_ = Context::background();
    Clock::time_point deadline_;
    std::thread timer_;
};

// An eventfd that wakes poll-based waits.
class Waker {
public:
    Waker();
    int fd() const { return fd_.get(); }
    void notify() const;

private:
    UniqueFd fd_;
};

}  // namespace nimbra::nativebridge
