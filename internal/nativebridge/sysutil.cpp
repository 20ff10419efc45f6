// POSIX helpers shared by the native service and its client.
#include "nativebridge/sysutil.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "filepath/filepath.h"

namespace nimbra::nativebridge {

fault::Error sysError(std::string_view op, int err) {
    return fault::Error::wrap(std::string(op), fault::Error::plain(std::strerror(err)))
        .tagged(std::string(fault::kReasonKind));
}

bool hasErrno(const fault::Error& e, int err) {
    std::string_view text = std::strerror(err);
    for (const fault::Error* c = &e; c != nullptr; c = c->cause())
        if (!c->coded() && c->message() == text) return true;
    return false;
}

namespace {
constexpr std::string_view kCanceled = "context canceled";
constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kTimeout = "i/o timeout";

bool chainHolds(const fault::Error& e, std::string_view text) {
    for (const fault::Error* c = &e; c != nullptr; c = c->cause())
        if (!c->coded() && c->message() == text) return true;
    return false;
}
}  // namespace

fault::Error canceledError() {
    return fault::Error::plain(std::string(kCanceled));
}
bool isCanceled(const fault::Error& e) {
    return chainHolds(e, kCanceled);
}
fault::Error eofError() {
    return fault::Error::plain(std::string(kEOF));
}
fault::Error unexpectedEofError() {
    return fault::Error::plain(std::string(kUnexpectedEOF));
}
bool isEOF(const fault::Error& e) {
    return chainHolds(e, kEOF);
}
bool isUnexpectedEOF(const fault::Error& e) {
    return chainHolds(e, kUnexpectedEOF);
}
fault::Error timeoutError() {
    return fault::Error::plain(std::string(kTimeout));
}
bool isTimeout(const fault::Error& e) {
    return chainHolds(e, kTimeout);
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::string cleanPath(std::string_view path) {
    return filepath::Clean(path);
}

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string joined(dir);
    joined += '/';
    joined += name;
    return cleanPath(joined);
}

std::string dirName(std::string_view path) {
    std::string clean = cleanPath(path);
    auto slash = clean.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return clean.substr(0, slash);
}

std::string hexLower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

Result<std::string> randomHex(std::size_t n) {
    std::string bytes(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::getrandom(bytes.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sysError("reading random bytes", errno));
        }
        got += static_cast<std::size_t>(r);
    }
    return hexLower(bytes);
}

std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Result<std::string> readFileLimited(const std::string& path, std::size_t limit) {
    if (filepath::HasNul(path)) return std::unexpected(sysError("open " + path, EINVAL));
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return std::unexpected(sysError("open " + path, errno));
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("stat " + path, errno));
    if (!S_ISREG(st.st_mode)) return failPlain("read " + path + ": not a regular file");
    std::string out;
    char buffer[16384];
    while (out.size() <= limit) {
        std::size_t want = std::min(sizeof buffer, limit + 1 - out.size());
        ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sysError("read " + path, errno));
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> writeAllFd(int fd, std::string_view data, std::string_view op) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sysError(op, errno));
        }
        if (n == 0) return failPlain(std::string(op) + ": short write");
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> executablePath() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return std::unexpected(sysError("readlink /proc/self/exe", errno));
    return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace nimbra::nativebridge
