// POSIX helpers of the native service and its client: errno-carrying errors,
// owned descriptors, lexical paths, secure random text and bounded file reads.
#pragma once

#include <cstdint>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "fault/fault.h"

namespace nimbra::nativebridge {

// A plain error "<op>: <strerror(err)>", marked as the reason a failure report
// shows, whose cause is the errno text alone, so hasErrno can recognise it
// anywhere in a chain.
fault::Error sysError(std::string_view op, int err);
// True when some link of the chain is the errno text written by sysError.
bool hasErrno(const fault::Error& e, int err);

// The plain error of an ended cancellation context.
fault::Error canceledError();
// True when some link of the chain is that error.
bool isCanceled(const fault::Error& e);
// End of a stream before any byte of the next unit ("EOF").
fault::Error eofError();
// End of a stream in the middle of a unit ("unexpected EOF").
fault::Error unexpectedEofError();
bool isEOF(const fault::Error& e);
bool isUnexpectedEOF(const fault::Error& e);
// A deadline that passed before a socket operation could complete ("i/o timeout").
fault::Error timeoutError();
bool isTimeout(const fault::Error& e);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Lexical cleaning: repeated and trailing slashes dropped, "." removed, ".."
// folded against the previous element; "" becomes ".".
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
// The directory part of a cleaned path ("/a/b" -> "/a", "b" -> ".").
std::string dirName(std::string_view path);

// Lower-case hexadecimal text of n bytes from the system's secure random source.
Result<std::string> randomHex(std::size_t n);
std::string hexLower(std::string_view bytes);

// The 4-byte big-endian length that prefixes frames and relay packets.
inline void putLength(char* out, std::uint32_t n) {
    out[0] = static_cast<char>((n >> 24) & 0xff);
    out[1] = static_cast<char>((n >> 16) & 0xff);
    out[2] = static_cast<char>((n >> 8) & 0xff);
    out[3] = static_cast<char>(n & 0xff);
}
inline std::uint32_t getLength(const char* in) {
    return (std::uint32_t(static_cast<unsigned char>(in[0])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(in[1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(in[2])) << 8) | std::uint32_t(static_cast<unsigned char>(in[3]));
}
// The raw 32-byte SHA-256 digest.
std::string sha256(std::string_view data);

// Reads at most limit + 1 bytes of a file, so callers can tell "too large";
// a failure to open or read is a sysError.
Result<std::string> readFileLimited(const std::string& path, std::size_t limit);
// Writes all bytes to a descriptor, retrying partial writes and EINTR.
Result<void> writeAllFd(int fd, std::string_view data, std::string_view op);

// The absolute path of the running executable.
Result<std::string> executablePath();

}  // namespace nimbra::nativebridge
