// Byte-stream transport of an MCP session: the Stream interface, a stream over
// file descriptors, an in-memory duplex pipe, and the line reader.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "fault/fault.h"

namespace nimbra::mcp {

// The largest line a session accepts by default: one JSON-RPC message.
inline constexpr std::size_t kMaxLineBytes = std::size_t{64} << 20;

// A duplex byte stream. read and write may be called from different threads at
// once; close may be called from any thread, more than once.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte into buffer and returns the count; 0 means the
    // input has ended (also after close()). Blocks until then.
    virtual Result<std::size_t> read(std::span<char> buffer) = 0;
    // Writes every byte or fails; a failure leaves the stream unusable for writing.
    virtual Result<void> write(std::string_view bytes) = 0;
    // Writes one whole line the session made (its line feed included), as
    // write does: one message, with its method (requests and notifications;
    // empty for an answer) and its id as written (requests and answers; empty
    // for a notification). A transport that follows the open requests takes
    // them from here instead of reading the line again.
    virtual Result<void> writeMessage(std::string_view line, std::string_view /*method*/, std::string_view /*id*/) {
        return write(line);
    }
    // Ends both directions: a blocked read returns 0, later writes fail.
    virtual void close() = 0;
    // The session will write nothing more: its input has ended and every
    // answer is out. A transport whose peer waits for the end of the output
    // may end it now, before the session's own tear-down; by default nothing
    // happens. Called at most once, never during a write.
    virtual void endOutput() {}
};

// A stream over an input and an output descriptor (standard input and output,
// or both ends of one socket). The descriptors are closed only when owned.
// Writing to a pipe whose reader has gone raises SIGPIPE: processes that
// serve on pipes ignore that signal so the write fails instead.
class FdStream final : public Stream {
public:
    // Fails when the wake-up descriptor for close() cannot be made.
    static Result<std::unique_ptr<FdStream>> open(int inFd, int outFd, bool owned = false);
    ~FdStream() override;

    Result<std::size_t> read(std::span<char> buffer) override;
    Result<void> write(std::string_view bytes) override;
    void close() override;

private:
    FdStream(int inFd, int outFd, int wakeFd, bool owned);
    // Waits until fd is ready for events or close() was called (then false).
    Result<bool> waitReady(int fd, short events);

    int in_;
    int out_;
    int wake_;
    bool owned_;
};

// One end of an in-memory duplex pipe; what one end writes the other reads.
// A read polls for some microseconds before it sleeps, so that round trips
// over the pipe measure their two ends rather than thread wake-ups.
class MemoryStream final : public Stream {
public:
    struct Channel;
    MemoryStream(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);
    ~MemoryStream() override;

    Result<std::size_t> read(std::span<char> buffer) override;
    Result<void> write(std::string_view bytes) override;
    void close() override;
    // Ends only this end's output: the peer reads end of input, this end can still read.
    void closeWrite();

private:
    std::shared_ptr<Channel> in_;
    std::shared_ptr<Channel> out_;
};

// Two connected in-memory ends (for tests and benchmarks).
std::pair<std::unique_ptr<MemoryStream>, std::unique_ptr<MemoryStream>> memoryPipe();

// Cuts a stream into lines at the line feed byte.
class LineReader {
public:
    struct Line {
        enum class Kind { Text, TooLong, End };
        Kind kind = Kind::End;
        // The line without its line feed (and without a carriage return before it).
        std::string text;
    };

    explicit LineReader(Stream& stream, std::size_t maxLineBytes = kMaxLineBytes)
        : stream_(stream), max_(maxLineBytes) {}

    // The next line. A last line without a line feed at the end of input still
    // counts. A line longer than the limit is skipped to its end and reported
    // as TooLong, so reading continues after it. Fails only when the stream does.
    Result<Line> next();

private:
    static constexpr std::size_t kChunkBytes = 64 * 1024;

    Stream& stream_;
    std::size_t max_;
    std::unique_ptr<char[]> chunk_;
    std::string buffer_;
    std::size_t start_ = 0;    // first byte of the current line in buffer_
    std::size_t scanned_ = 0;  // bytes after start_ known to hold no line feed
    bool ended_ = false;
};

}  // namespace nimbra::mcp
