// The service directory, the socket path rule, and the socket's checks.
#include "nativebridge/ipc_unix.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "privateplace/place.h"
#include "nativebridge/bridge.h"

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

namespace {

constexpr std::string_view kLocatorName = "service-directory";
// A recorded path longer than this is not one this system wrote.
constexpr std::size_t kLocatorLimit = PATH_MAX;

Result<std::string> environmentServiceDirectory() {
    auto cache = TRY(userCacheDirectory());
    return joinPath(joinPath(cache, "nimbra"), "native-service");
}

// The home's own service directory, where the locator is kept.
Result<std::string> homeServiceDirectory() {
    auto home = TRY(userHomeDirectory());
    return joinPath(joinPath(joinPath(home, ".cache"), "nimbra"), "native-service");
}

// Makes a missing directory (its parents too, 0700) and checks it. The common
// case, the directory as it should be, costs one lstat.
Result<void> ensurePrivateDirectory(const std::string& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(sysError("lstat " + directory, errno));
        TRY(makeDirectories(directory, 0700));
        return secureDirectory(directory);
    }
    return secureStatedDirectory(directory, st);
}

fault::Error invalidLocator(const std::string& locator) {
    return fault::Error::wrapCoded(
        std::string(kServiceDirectoryLocatorInvalid), 409,
        fault::Error::wrap("the service directory recorded in " + locator +
                               " cannot be used; remove that file and the next command records the directory "
                               "its environment names",
                           fault::Error::plain("invalid native service directory locator"))
            .tagged(std::string(fault::kReasonKind)));
}

// The directory the locator names, or nothing when there is no locator. Only
// a regular file of this user holding one clean absolute path and a line end
// is taken.
Result<std::optional<std::string>> readLocator(const std::string& locator) {
    UniqueFd fd(::open(locator.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::optional<std::string>();
        if (errno == ELOOP) return std::unexpected(invalidLocator(locator));
        return std::unexpected(sysError("open " + locator, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(sysError("stat " + locator, errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::getuid()) return std::unexpected(invalidLocator(locator));
    std::string text;
    char buffer[4096];
    while (text.size() <= kLocatorLimit) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sysError("read " + locator, errno));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (text.size() < 2 || text.size() > kLocatorLimit || text.back() != '\n') return std::unexpected(invalidLocator(locator));
    text.pop_back();
    if (text.front() != '/' || text.find('\0') != std::string::npos || text.find('\n') != std::string::npos ||
        cleanPath(text) != text)
        return std::unexpected(invalidLocator(locator));
    return std::optional<std::string>(std::move(text));
}

// Writes text to fd and flushes it to disk.
Result<void> writeSynced(int fd, const std::string& text, const std::string& what) {
    TRY(writeAllFd(fd, text, "write " + what));
    if (::fsync(fd) != 0) return std::unexpected(sysError("fsync " + what, errno));
    return {};
}

// Links a file whole into place as locator: an unnamed file of the anchor
// (nothing is left of it by a process killed before the link), or, where the
// file system has none, a temporary name removed right after the link. EEXIST
// when another process linked its locator first.
Result<void> linkLocator(const std::string& anchor, const std::string& locator, const std::string& text) {
    if (UniqueFd fd(::open(anchor.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)); fd.valid()) {
        TRY(writeSynced(fd.get(), text, locator));
        // Linked through its /proc name; without /proc the named road below.
        const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, locator.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
        if (errno != ENOENT) return std::unexpected(sysError("link " + locator, errno));
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(sysError("create a file in " + anchor, errno));
    }
    const std::string temporary = joinPath(anchor, ".service-directory-" + TRY(randomHex(8)) + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(sysError("create " + temporary, errno));
    auto written = writeSynced(fd.get(), text, temporary);
    const int linked = written ? ::link(temporary.c_str(), locator.c_str()) : 0;
    const int err = errno;
    ::unlink(temporary.c_str());
    TRY(std::move(written));
    if (linked != 0) return std::unexpected(sysError("link " + locator, err));
    return {};
}

// Records directory in the anchor's locator, unless another process recorded
// one first; answers the directory recorded.
Result<std::string> recordLocator(const std::string& anchor, const std::string& directory) {
    const std::string locator = joinPath(anchor, kLocatorName);
    if (auto linked = linkLocator(anchor, locator, directory + "\n"); !linked) {
        if (!hasErrno(linked.error(), EEXIST)) return std::unexpected(std::move(linked).error());
        auto first = TRY(readLocator(locator));
        if (!first) return std::unexpected(invalidLocator(locator));
        return *first;
    }
    if (UniqueFd folder(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid())
        (void)::fsync(folder.get());
    return directory;
}

}  // namespace

Result<void> checkServicePlace(const std::string& directory, std::string_view mend) {
    const privateplace::Place place{"the service directory", mend, kServiceDirectoryNotPrivate};
    auto judge = privateplace::systemJudge();
    TRY(privateplace::checkFoldersAbove(directory, place, judge));
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(sysError("lstat " + directory, errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return std::unexpected(fault::Error::wrapCoded(
            std::string(kServiceDirectoryNotPrivate), 403,
            fault::Error::because("the service directory " + directory +
                                  (S_ISDIR(st.st_mode) ? " belongs to user " + std::to_string(st.st_uid) +
                                                             ", not to user " + std::to_string(::getuid()) +
                                                             " who runs Nimbra; "
                                                       : " is not a directory; ") +
                                  std::string(mend))));
    return {};
}

namespace {

constexpr std::string_view kEnvironmentMend = "set XDG_CACHE_HOME to a folder of your own";

// The mend of a home's own service directory that fails the rule.
std::string homeMend(const std::string& home) {
    return "make the folders above " + home + " your own (no other user may change them), or set HOME to a "
           "directory of your own";
}

// Replaces the locator by one naming directory, in one step.
Result<void> replaceLocator(const std::string& anchor, const std::string& directory) {
    const std::string locator = joinPath(anchor, kLocatorName);
    const std::string temporary = joinPath(anchor, ".service-directory-" + TRY(randomHex(8)) + ".tmp");
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.valid()) return std::unexpected(sysError("create " + temporary, errno));
    auto written = writeSynced(fd.get(), directory + "\n", temporary);
    const int renamed = written ? ::rename(temporary.c_str(), locator.c_str()) : 0;
    const int err = errno;
    if (!written || renamed != 0) ::unlink(temporary.c_str());
    TRY(std::move(written));
    if (renamed != 0) return std::unexpected(sysError("rename " + locator, err));
    if (UniqueFd folder(::open(anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder.valid())
        (void)::fsync(folder.get());
    return {};
}

// The home's own service directory when it passes the rule (made first
// when make is set); none when there is no home or the home's cache is
// another user's or lies where others may change it.
std::optional<std::string> usableAnchor(bool make) {
    auto home = homeServiceDirectory();
    if (!home || !checkServicePlace(*home, homeMend(*home))) return std::nullopt;
    if (make && (!ensurePrivateDirectory(*home) || !checkServicePlace(*home, homeMend(*home)))) return std::nullopt;
    if (!make) {
        struct stat st {};
        if (::lstat(home->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return std::nullopt;
    }
    return std::move(*home);
}

// The directory the locator of anchor leads to, under the rule: the one
// recorded when it passes, else the private default (the anchor itself;
// with make, recorded in place of the one that failed, so that every
// process, the hooks' included, finds it). With make, a home without a
// locator records the environment's directory (or the anchor, when that
// one fails the rule).
Result<std::string> locatedDirectory(const std::string& anchor, const std::string& fromEnvironment, bool make) {
    auto recorded = TRY(readLocator(joinPath(anchor, kLocatorName)));
    if (!recorded) {
        const std::string chosen = checkServicePlace(fromEnvironment, kEnvironmentMend) ? fromEnvironment : anchor;
        if (!make) return chosen;
        recorded = TRY(recordLocator(anchor, chosen));
    }
    if (*recorded == anchor || checkServicePlace(*recorded, kEnvironmentMend)) return *recorded;
    if (make) TRY(replaceLocator(anchor, anchor));
    return anchor;
}

}  // namespace

Result<std::string> serviceDirectory() {
    auto fromEnvironment = TRY(environmentServiceDirectory());
    // Only a locator in a real directory of this user is read (paths makes
    // its mode 0700 again; the locator itself must be this user's file).
    auto anchor = usableAnchor(false);
    if (!anchor) return fromEnvironment;
    return locatedDirectory(*anchor, fromEnvironment, false);
}

Result<ServicePaths> paths() {
    ServicePaths out;
    const std::string fromEnvironment = TRY(environmentServiceDirectory());
    const auto anchor = usableAnchor(true);
    if (anchor) {
        out.directory = TRY(locatedDirectory(*anchor, fromEnvironment, true));
    } else if (auto home = homeServiceDirectory(); home && *home == fromEnvironment) {
        // The home's own cache is the only place there is.
        TRY(checkServicePlace(*home, homeMend(*home)));
        TRY(ensurePrivateDirectory(*home));
        TRY(checkServicePlace(*home, homeMend(*home)));
        out.directory = *home;
    } else {
        // Without a home whose cache can hold the locator the service stays
        // where the environment names it, under the rule.
        TRY(checkServicePlace(fromEnvironment, kEnvironmentMend));
        out.directory = fromEnvironment;
    }
    if (out.directory != anchor) {
        auto made = ensurePrivateDirectory(out.directory);
        if (made) made = checkServicePlace(out.directory, kEnvironmentMend);
        // Taken meanwhile by another user: the private default, never a
        // directory blocked for good.
        if (!made && anchor) {
            TRY(replaceLocator(*anchor, *anchor));
            out.directory = *anchor;
        } else if (!made) {
            return std::unexpected(std::move(made).error());
        }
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

namespace {

// The refusal of a socket another user serves, logged as well: the caller
// takes it for a service that is not there.
fault::Error peerRefused(const std::string& path, fault::Error cause) {
    auto told = fault::Error::wrap("the native service socket " + path +
                                       " is served by a process of another user; nothing was sent to it. Stop that "
                                       "process, or remove the socket and run `nimbra service start`",
                                   std::move(cause))
                    .tagged(std::string(fault::kReasonKind));
    logLine("WARN", "native service socket refused", kServicePeerRefused, told.text());
    return fault::Error::wrapCoded(std::string(kServicePeerRefused), 503, std::move(told));
}

}  // namespace

Result<std::unique_ptr<Connection>> dial(const Context& ctx, const std::string& path,
                                         std::chrono::milliseconds timeout) {
    TRY(validateSocket(path));
    auto addr = TRY(socketAddress(path));
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ctx.cancelled()) return std::unexpected(canceledError());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd.valid()) return std::unexpected(sysError("socket", errno));
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            // The path was checked before the connect, but whoever may change
            // a folder above it can swap what it leads to in between: the
            // process serving the socket is what is checked, before a byte goes out.
            if (auto peer = checkPeer(fd.get()); !peer) return std::unexpected(peerRefused(path, peer.error()));
            return std::make_unique<Connection>(std::move(fd));
        }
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
    return hasErrno(e, ENOENT) || hasErrno(e, ECONNREFUSED) || e.is(kServicePeerRefused);
}

bool handoverExitPlatformError(const fault::Error& e) {
    return hasErrno(e, ECONNRESET) || hasErrno(e, EPIPE);
}

}  // namespace nimbra::nativebridge
