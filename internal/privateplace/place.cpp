// The folders above a place and the links on its way, judged by the system's
// accounts (the service) or by the verdict the service kept of them (the
// hooks' view).
#include "privateplace/place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "protocol/json.h"
#include "protocol/number_of.h"

namespace nimbra::privateplace {

namespace {

// The largest verdict file read: it holds one small JSON object.
constexpr std::size_t kVerdictBytes = 4096;
// The most links followed on one way, as the system does.
constexpr int kLinkLimit = 40;

fault::Error refusal(std::string_view code, std::string text) {
    return fault::Error::wrapCoded(std::string(code), 403, fault::Error::because(std::move(text)));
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

std::string joined(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One folder above path.
Result<void> checkFolder(const std::string& path, const std::string& folder, const Place& place, Judge& judge) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fault::Error::system("stat", folder, errno));
    }
    const std::string lies = std::string(place.what) + " " + path + " lies in " + folder;
    if (st.st_uid != judge.me && st.st_uid != 0)
        return std::unexpected(refusal(place.code, lies + ", which belongs to user " + std::to_string(st.st_uid) +
                                                       ", who may put another directory in its place; " +
                                                       std::string(place.mend)));
    if ((st.st_mode & S_ISVTX) != 0) return {};
    const bool others = (st.st_mode & S_IWOTH) != 0;
    if (!others && ((st.st_mode & S_IWGRP) == 0 || judge.privateGroup(st.st_gid))) return {};
    std::string text = lies + ", where other users may put another directory in its place (mode " +
                       octalMode(st.st_mode) + ", no sticky bit); run chmod go-w " + folder + " (or chmod +t " +
                       folder + "), or " + std::string(place.mend);
    // The hooks' view: the service may have found the group to be the
    // person's own without keeping that verdict where the hooks read it.
    if (!others && judge.accounts == nullptr)
        text += " (the hooks take group " + std::to_string(st.st_gid) + " for the person's own only by the verdict the "
                "service keeps in " + std::string(kPrivateGroupFile) + " of the data directory, and none holds)";
    return std::unexpected(refusal(place.code, std::move(text)));
}

// Every folder above path, up to the root.
Result<void> checkAncestors(const std::string& path, const Place& place, Judge& judge) {
    for (std::string folder = parentOf(path);; folder = parentOf(folder)) {
        TRY(checkFolder(path, folder, place, judge));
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

// The elements of a path, "." and empty ones left out.
std::vector<std::string> elementsOf(std::string_view path) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i && path.substr(i, j - i) != ".") out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

// Walks path as the system resolves it and refuses a link on the way that
// another user than this one or root owns (that user may point it elsewhere
// at any moment), and a link in a folder that others may change (checked as
// a folder above the place). Stops where the path does not exist yet.
Result<void> checkLinksOnTheWay(const std::string& path, const Place& place, Judge& judge) {
    std::vector<std::string> left = elementsOf(path);
    std::reverse(left.begin(), left.end());
    std::string at = "/";
    for (int links = 0; !left.empty();) {
        std::string name = std::move(left.back());
        left.pop_back();
        if (name == "..") {
            at = parentOf(at);
            continue;
        }
        const std::string next = joined(at, name);
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(fault::Error::system("stat", next, errno));
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (st.st_uid != judge.me && st.st_uid != 0)
            return std::unexpected(refusal(place.code, std::string(place.what) + " " + path +
                                                           " is reached through the link " + next +
                                                           ", which belongs to user " + std::to_string(st.st_uid) +
                                                           ", who may point it elsewhere; " + std::string(place.mend)));
        TRY(checkFolder(path, at, place, judge));
        if (++links > kLinkLimit)
            return std::unexpected(refusal(place.code, std::string(place.what) + " " + path +
                                                           " is reached through more than 40 links; " +
                                                           std::string(place.mend)));
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return std::unexpected(fault::Error::system("readlink", next, errno));
        target.resize(static_cast<std::size_t>(n));
        auto more = elementsOf(target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) left.push_back(std::move(*it));
        if (!target.empty() && target.front() == '/') at = "/";
    }
    return {};
}

}  // namespace

bool Judge::privateGroup(gid_t gid) {
    if (accounts == nullptr) return kept && kept->uid == me && kept->gid == gid;
    if (!privateGroupOf(*accounts, me, gid)) return false;
    reliedOn = gid;
    return true;
}

Judge systemJudge() {
    Judge judge;
    judge.me = ::geteuid();
    judge.accounts = testhooks::accounts != nullptr ? testhooks::accounts : &Accounts::system();
    return judge;
}

Result<void> checkFoldersAbove(const std::string& path, const Place& place, Judge& judge) {
    TRY(checkAncestors(path, place, judge));
    TRY(checkLinksOnTheWay(path, place, judge));
    // A read works through the path as configured: the folders above what a
    // link there leads to count as well.
    if (auto real = resolvedPath(path); real && *real != path) TRY(checkAncestors(*real, place, judge));
    return {};
}

Result<void> checkOwn(const std::string& path, std::string_view what, std::string_view mend, std::string_view code,
                      uid_t me) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(fault::Error::system("stat", path, errno));
    }
    if (st.st_uid != me)
        return std::unexpected(refusal(code, std::string(what) + " " + path + " belongs to user " +
                                                 std::to_string(st.st_uid) + ", not to user " + std::to_string(me) +
                                                 " who runs Nimbra; " + std::string(mend)));
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(refusal(code, std::string(what) + " " + path +
                                                 " may be changed by other users (mode " + octalMode(st.st_mode) +
                                                 "); run chmod go-w " + path));
    return {};
}

std::optional<PrivateGroupVerdict> keptVerdict(const std::string& dir, uid_t me) {
    const std::string path = joined(dir, kPrivateGroupFile);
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

bool currentVerdict(const PrivateGroupVerdict& kept, const std::string& accounts, long long maxAgeMs) {
    const long long age = nowMs() - kept.written;
    return kept.accounts == accounts && age >= -60'000 && age < maxAgeMs;
}

}  // namespace nimbra::privateplace
