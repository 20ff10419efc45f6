// The service directory, the socket path rule, and the socket's checks.
#include "nativebridge/ipc_unix.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace nimbra::nativebridge {

Result<std::string> userHomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return std::string(home);
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::string buffer(16384, '\0');
    if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return std::string(found->pw_dir);
    return failPlain("home directory is not known");
}

namespace {

Result<void> makeDirectories(const std::string& path, mode_t mode) {
    // The common case, an existing directory, costs one call; only a missing
    // parent makes the walk from the root necessary.
    for (;;) {
        if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return {};
        if (errno != EINTR) break;
    }
    std::string current;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        current = path.substr(0, j);
        i = j + 1;
        if (current.empty()) continue;
        while (::mkdir(current.c_str(), mode) != 0) {
            if (errno == EINTR) continue;
            if (errno == EEXIST) break;
            return std::unexpected(sysError("mkdir " + current, errno));
        }
    }
    return {};
}

// secureDirectory over what lstat said of the directory.
Result<void> secureStatedDirectory(const std::string& directory, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return failPlain("invalid native service directory");
    if (st.st_uid != ::getuid()) return failPlain("native service directory owner mismatch");
    if ((st.st_mode & 07777) != 0700 && ::chmod(directory.c_str(), 0700) != 0)
        return std::unexpected(sysError("chmod " + directory, errno));
    return {};
}

Result<std::string> resolve(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return std::unexpected(sysError("resolve " + path, errno));
    return std::string(buffer);
}

Result<sockaddr_un> socketAddress(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return failPlain("native service socket path exceeds platform limit: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

}  // namespace

Result<std::string> userCacheDirectory() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && *xdg != '\0') {
        if (xdg[0] != '/') return failPlain("path in $XDG_CACHE_HOME is relative");
        return std::string(xdg);
    }
    auto home = TRY(userHomeDirectory());
    return joinPath(home, ".cache");
}

Result<std::string> serviceDirectory() {
    auto cache = TRY(userCacheDirectory());
    return joinPath(joinPath(cache, "nimbra"), "native-service");
}

Result<ServicePaths> paths() {
    ServicePaths out;
    out.directory = TRY(serviceDirectory());
    // The common case, the directory as it should be, costs one lstat: it is
    // made only when missing, and its mode set only when it is not 0700.
    struct stat st {};
    if (::lstat(out.directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(sysError("lstat " + out.directory, errno));
        TRY(makeDirectories(out.directory, 0700));
        TRY(secureDirectory(out.directory));
    } else {
        TRY(secureStatedDirectory(out.directory, st));
    }
    out.socket = TRY(endpoint(out.directory));
    out.pauseMarker = out.file("paused");
    return out;
}

Result<std::string> endpoint(const std::string& serviceDirectory) {
    return endpointUnder(serviceDirectory, "/tmp");
}

Result<std::string> endpointUnder(const std::string& serviceDirectory, const std::string& temporaryRoot) {
    std::string direct = joinPath(serviceDirectory, "service.sock");
    if (direct.size() < kSocketPathLimit) return direct;
    auto resolvedDirectory = TRY(resolve(serviceDirectory));
    auto resolvedRoot = TRY(resolve(temporaryRoot));
    std::string uid = std::to_string(::getuid());
    std::string seed = uid;
    seed += '\0';
    seed += resolvedDirectory;
    std::string digest = sha256(seed).substr(0, 16);
    std::string shortDirectory = joinPath(resolvedRoot, "nimbra-native-" + uid + "-" + hexLower(digest));
    while (::mkdir(shortDirectory.c_str(), 0700) != 0) {
        if (errno == EINTR) continue;
        if (errno == EEXIST) break;
        return std::unexpected(sysError("mkdir " + shortDirectory, errno));
    }
    if (auto secured = secureDirectory(shortDirectory); !secured) {
        // Its name can be computed by anyone; another user may have taken it first.
        auto told = fault::Error::wrap("the short socket directory " + shortDirectory +
                                           " is not a directory of this user; have it removed, or choose a shorter "
                                           "XDG_CACHE_HOME so that the socket fits in the cache directory",
                                       std::move(secured).error())
                        .tagged(std::string(fault::kReasonKind));
        return std::unexpected(fault::Error::wrapCoded(std::string(kSocketDirectoryNotPrivate), 403, std::move(told)));
    }
    std::string path = joinPath(shortDirectory, "service.sock");
    if (path.size() >= kSocketPathLimit) return failPlain("native service socket path exceeds platform limit: " + path);
    return path;
}

Result<void> secureDirectory(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + directory, errno));
    return secureStatedDirectory(directory, st);
}

Result<void> validateSocket(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(sysError("lstat " + path, errno));
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return failPlain("invalid native service socket owner or type");
    return {};
}

Result<UniqueFd> listen(const std::string& path) {
    auto valid = validateSocket(path);
    if (valid) {
        if (::unlink(path.c_str()) != 0) return std::unexpected(sysError("remove " + path, errno));
    } else if (!hasErrno(valid.error(), ENOENT)) {
        return std::unexpected(valid.error());
    }
    auto addr = TRY(socketAddress(path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(sysError("socket", errno));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return std::unexpected(sysError("listen unix " + path, errno));
    // bind leaves the mode to the umask; nobody can connect before listen, so
    // the socket is never open to others even while its directory would be.
    if (::chmod(path.c_str(), 0600) != 0) return std::unexpected(sysError("chmod " + path, errno));
    if (::listen(fd.get(), SOMAXCONN) != 0) return std::unexpected(sysError("listen unix " + path, errno));
    return fd;
}

Result<void> checkPeer(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::unexpected(sysError("peer", errno));
    if (peer.uid != ::geteuid())
        return failPlain("native service peer of user " + std::to_string(peer.uid) + " refused");
    return {};
}

void cleanupEndpoint(const std::string& path) {
    if (validateSocket(path)) ::unlink(path.c_str());
}

Result<std::unique_ptr<Connection>> dial(const Context& ctx, const std::string& path,
                                         std::chrono::milliseconds timeout) {
    TRY(validateSocket(path));
    auto addr = TRY(socketAddress(path));
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ctx.cancelled()) return std::unexpected(canceledError());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) return std::unexpected(sysError("socket", errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
            return std::make_unique<Connection>(std::move(fd));
        int err = errno;
        // A full backlog answers EAGAIN at once on unix sockets; try again until the time-out.
        if ((err == EAGAIN || err == EINTR) && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (err == EAGAIN) return std::unexpected(fault::Error::wrap("dial unix " + path, timeoutError()));
        return std::unexpected(sysError("dial unix " + path, err));
    }
}

bool isUnavailable(const fault::Error& e) {
    return hasErrno(e, ENOENT) || hasErrno(e, ECONNREFUSED);
}

bool handoverExitPlatformError(const fault::Error& e) {
    return hasErrno(e, ECONNRESET) || hasErrno(e, EPIPE);
}

}  // namespace nimbra::nativebridge
