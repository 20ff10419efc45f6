// The data directory's check: the directory, its identity files and every
// folder above it, judged by the system's accounts (the service) or by the
// verdict the service kept of them (the hooks' view).
#include "native/store/store_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "native/store/native_record.h"
#include "native/store/store.h"
#include "native/store/store_accounts.h"
#include "protocol/number_of.h"
#include "protocol/record.h"

namespace nimbra::native {

namespace {

// The largest verdict file read: it holds one small JSON object.
constexpr std::size_t kVerdictBytes = 4096;

fault::Error osError(std::string_view op, std::string_view path, int err) { return fault::Error::system(op, path, err); }

fault::Error notPrivate(std::string text) {
    return fault::Error::wrapCoded("native_data_directory_not_private", 403, fault::Error::because(std::move(text)));
}

std::string octalMode(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How a folder its group may write is judged: by the system's accounts (the
// service, which notes the group it relied on), or by the kept verdict alone.
struct Judge {
    uid_t me = 0;
    const Accounts* accounts = nullptr;
    std::optional<PrivateGroupVerdict> kept;
    std::optional<gid_t> reliedOn;

    bool privateGroup(gid_t gid) {
        if (accounts == nullptr) return kept && kept->uid == me && kept->gid == gid;
        if (!privateGroupOf(*accounts, me, gid)) return false;
        reliedOn = gid;
        return true;
    }
};

// Refuses a file or directory that another user owns or may change: whoever
// can replace the identity or its keys can act as this user. A missing path
// passes; what is at a symbolic link is what counts.
Result<void> checkPrivate(const std::string& path, std::string_view what, std::string_view mend, uid_t me) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(osError("stat", path, errno));
    }
    if (st.st_uid != me)
        return std::unexpected(notPrivate(std::string(what) + " " + path + " belongs to user " +
                                          std::to_string(st.st_uid) + ", not to user " + std::to_string(me) +
                                          " who runs Nimbra; " + std::string(mend)));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(notPrivate(std::string(what) + " " + path + " may be changed by other users (mode " +
                                          octalMode(st.st_mode) + "); run chmod go-w " + path));
    return {};
}

// Refuses a data directory that lies where another user may rename a folder
// on its way and put a look-alike of their own in its place, between any
// check and the write after it: a folder above it that belongs to someone
// else (neither this user nor root), or that others may write, or a group
// other than the user's own private group (a home directory of mode 0775 on
// a system that gives each user a group of their own is the user's alone),
// without the sticky bit. A missing folder passes (nothing is there to read).
Result<void> checkFolder(const std::string& dir, const std::string& folder, Judge& judge) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(osError("stat", folder, errno));
    }
    constexpr std::string_view kMend = "choose a data directory inside a directory of your own with --data-dir";
    if (st.st_uid != judge.me && st.st_uid != 0)
        return std::unexpected(notPrivate("the data directory " + dir + " lies in " + folder +
                                          ", which belongs to user " + std::to_string(st.st_uid) +
                                          ", who may put another directory in its place; " + std::string(kMend)));
    if ((st.st_mode & S_ISVTX) != 0) return {};
    const bool others = (st.st_mode & S_IWOTH) != 0;
    if (!others && ((st.st_mode & S_IWGRP) == 0 || judge.privateGroup(st.st_gid))) return {};
    std::string text = "the data directory " + dir + " lies in " + folder +
                       ", where other users may put another directory in its place (mode " + octalMode(st.st_mode) +
                       ", no sticky bit); run chmod go-w " + folder + " (or chmod +t " + folder + "), or " +
                       std::string(kMend);
    // The hooks' view: the service may have found the group to be the
    // person's own without keeping that verdict where the hooks read it.
    if (!others && judge.accounts == nullptr)
        text += " (the hooks take group " + std::to_string(st.st_gid) + " for the person's own only by the verdict the "
                "service keeps in " + std::string(kPrivateGroupFile) + " of the data directory, and none holds)";
    return std::unexpected(notPrivate(std::move(text)));
}

// Every folder above path, up to the root.
Result<void> checkAncestors(const std::string& path, Judge& judge) {
    for (std::string folder = parentOf(path);; folder = parentOf(folder)) {
        TRY(checkFolder(path, folder, judge));
        if (folder == "/" || folder == ".") return {};
    }
}

// path with the links of its longest existing part resolved: where a
// directory not made yet will be.
std::optional<std::string> resolvedPath(const std::string& path) {
    std::string rest;
    for (std::string at = path;; at = parentOf(at)) {
        if (char* resolved = ::realpath(at.c_str(), nullptr); resolved != nullptr) {
            std::string real(resolved);
            std::free(resolved);
            return real == "/" && !rest.empty() ? rest : real + rest;
        }
        if (errno != ENOENT || at == "/" || at == ".") return std::nullopt;
        rest = at.substr(at.rfind('/')) + rest;
    }
}

Result<void> check(const std::string& dir, Judge& judge) {
    TRY(checkAncestors(dir, judge));
    // A read works through the path as configured: the folders above what a
    // link there leads to count as well.
    if (auto real = resolvedPath(dir); real && *real != dir) TRY(checkAncestors(*real, judge));
    TRY(checkPrivate(dir, "the data directory",
                     "choose a data directory of your own with --data-dir (Nimbra creates it with mode 0700)",
                     judge.me));
    for (std::string_view name : kIdentityFiles)
        TRY(checkPrivate(joinPath(dir, name), "the identity file",
                         "remove it, or restore the data directory from your own copy", judge.me));
    return {};
}

// The verdict kept in dir, read as the hooks read it: this user's own plain
// file with no other name that nobody else may change, of at most 4 KiB,
// opened without following a link and without waiting on it; none otherwise.
std::optional<PrivateGroupVerdict> keptVerdict(const std::string& dir, uid_t me) {
    const std::string path = joinPath(dir, kPrivateGroupFile);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes(kVerdictBytes + 1, '\0');
    struct stat st;
    ssize_t size = -1;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me && (st.st_mode & 022) == 0 &&
        st.st_nlink == 1 && st.st_size <= static_cast<off_t>(kVerdictBytes))
        size = ::pread(fd, bytes.data(), bytes.size(), 0);
    ::close(fd);
    if (size < 0 || size > static_cast<ssize_t>(kVerdictBytes)) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    auto value = protocol::Parse(bytes);
    if (!value || !value->isAnyObject()) return std::nullopt;
    const auto* version = value->find("version");
    const auto* uid = value->find("uid");
    const auto* gid = value->find("gid");
    const auto* written = value->find("written");
    const std::string* accounts = value->findString("accounts");
    if (version == nullptr || !version->isNumber() || protocol::TruncatedInteger(version) != 1) return std::nullopt;
    if (uid == nullptr || !uid->isNumber() || gid == nullptr || !gid->isNumber() || written == nullptr ||
        !written->isNumber() || accounts == nullptr)
        return std::nullopt;
    return PrivateGroupVerdict{static_cast<uid_t>(protocol::TruncatedInteger(uid)),
                               static_cast<gid_t>(protocol::TruncatedInteger(gid)), *accounts,
                               protocol::TruncatedInteger(written)};
}

// Whether kept was made with the account files as they are now, and within
// maxAgeMs before now.
bool current(const PrivateGroupVerdict& kept, const std::string& accounts, long long maxAgeMs) {
    const long long age = nowMs() - kept.written;
    return kept.accounts == accounts && age >= -60'000 && age < maxAgeMs;
}

// Keeps the verdict that gid is this user's own group in dir, unless one
// kept within the hour says so already. Best effort: a verdict that cannot
// be written leaves the hooks refusing the folder, which `nimbra status`
// tells.
void keepVerdict(const std::string& dir, uid_t me, gid_t gid) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const std::string accounts = identityOfAccountFiles();
    if (auto kept = keptVerdict(dir, me);
        kept && kept->uid == me && kept->gid == gid && current(*kept, accounts, kPrivateGroupRenewMs))
        return;
    protocol::Object verdict{{"version", 1},
                             {"uid", static_cast<long long>(me)},
                             {"gid", static_cast<long long>(gid)},
                             {"accounts", accounts},
                             {"written", nowMs()}};
    auto text = protocol::Encode(protocol::Value(std::move(verdict)));
    if (text) (void)writeFileAtomic(joinPath(dir, kPrivateGroupFile), *text + "\n");
}

}  // namespace

Result<void> checkPrivateDirectory(const std::string& dir) {
    Judge judge;
    judge.me = ::geteuid();
    judge.accounts = testhooks::accounts != nullptr ? testhooks::accounts : &Accounts::system();
    TRY(check(dir, judge));
    if (judge.reliedOn) keepVerdict(dir, judge.me, *judge.reliedOn);
    return {};
}

std::optional<fault::Error> hooksRefusal(const std::string& dir) {
    Judge judge;
    judge.me = ::geteuid();
    judge.kept = keptVerdict(dir, judge.me);
    if (judge.kept && !current(*judge.kept, identityOfAccountFiles(), kPrivateGroupTrustMs)) judge.kept.reset();
    auto checked = check(dir, judge);
    if (checked) return std::nullopt;
    return std::move(checked).error();
}

}  // namespace nimbra::native
