// Service lock, file locks and the pause marker.
#include "nativebridge/lifecycle.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace nimbra::nativebridge {

namespace {
Result<UniqueFd> openLockFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(sysError("open " + path, errno));
    return fd;
}
}  // namespace

Result<FileLock> FileLock::tryLock(const std::string& path) {
    auto fd = TRY(openLockFile(path));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return FileLock();
        return std::unexpected(sysError("lock " + path, errno));
    }
}

Result<FileLock> FileLock::lock(const std::string& path) {
    auto fd = TRY(openLockFile(path));
    for (;;) {
        if (::flock(fd.get(), LOCK_EX) == 0) return FileLock(std::move(fd));
        if (errno == EINTR) continue;
        return std::unexpected(sysError("lock " + path, errno));
    }
}

Result<FileLock> acquireServiceLock(const Context& ctx, const std::string& serviceDirectory, bool foreground,
                                    std::chrono::milliseconds wait, std::chrono::milliseconds interval) {
    std::string path = joinPath(serviceDirectory, "service.lock");
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto lock = TRY(FileLock::tryLock(path));
        if (lock.held()) return lock;
        if (foreground) return failPlain("native service already running");
        if (std::chrono::steady_clock::now() >= deadline) return failPlain("native service lock: deadline exceeded");
        if (ctx.waitFor(interval)) return std::unexpected(canceledError());
    }
}

Result<void> writePauseMarker(const std::string& path) {
    // Written in place of any existing marker; the content is fixed, so a torn
    // write still leaves a marker that exists, which is all readers look at.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid()) return std::unexpected(sysError("open " + path, errno));
    if (::fchmod(fd.get(), 0600) != 0) return std::unexpected(sysError("chmod " + path, errno));
    TRY(writeAllFd(fd.get(), "stopped\n", "write " + path));
    if (::close(fd.release()) != 0) return std::unexpected(sysError("close " + path, errno));
    return {};
}

Result<void> removePauseMarker(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("remove " + path, errno));
    return {};
}

Result<bool> pauseMarkerExists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(sysError("lstat " + path, errno));
}

}  // namespace nimbra::nativebridge
