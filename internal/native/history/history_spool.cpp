// The intake of the hooks' ingress spool into the ingress queue
// (IntakeHostIngressSpool, HasSpooledHostIngress).
#include "native/history/history_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "identityformat/sign.h"
#include "native/history/history_ingress.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// Longer than a hook may run (20 seconds), so that no running write loses its file.
constexpr auto kTemporaryAge = std::chrono::seconds(60);
// The largest item read: one host line, as the service takes it.
constexpr std::size_t kMaxItemBytes = 9 * 1024 * 1024;
// The most names one intake reads of the folder.
constexpr std::size_t kMaxNames = 65536;

// item-<ms>-<index>-<random>.json, lost-<ms>-<index>-<random>-<count>[-<session>].
const std::regex& itemName() {
    static const std::regex re(R"(item-\d{13}-\d{3}-[0-9a-f]{16}\.json)");
    return re;
}
const std::regex& lossName() {
    static const std::regex re(R"(lost-(\d{13})-\d{3}-[0-9a-f]{16}-(\d{1,6})(?:-([A-Za-z0-9_-]{1,200}))?)");
    return re;
}
const std::regex& temporaryName() {
    static const std::regex re(R"(\.nimbra-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\.tmp)");
    return re;
}

void warn(std::string_view what, std::string_view name) {
    std::string line = "WARN native host ingress spool " + std::string(what) + " file=" + std::string(name) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The spool folder opened without following a link: -1 when it is absent,
// not a folder, or one another user may change.
// Each folder below the data directory is opened from the one above it, so
// that no link on the way is followed.
int openSpool(const Store& store) {
    int fd = ::open(store.directory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (std::string_view rest = kIngressSpoolDirectory; fd >= 0 && !rest.empty();) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
        struct stat st {};
        if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
            ::close(fd);
            fd = -1;
        }
    }
    return fd;
}

struct Folder {
    int fd;
    ~Folder() {
        if (fd >= 0) ::close(fd);
    }
};

// The names in the folder, at most kMaxNames.
std::vector<std::string> namesIn(int fd) {
    std::vector<std::string> names;
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return names;
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
        ::close(dup);
        return names;
    }
    while (names.size() < kMaxNames) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        std::string name(entry->d_name);
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    return names;
}

// The content of the item name: empty when it is no plain file of this user
// with one name, or larger than one host line.
std::optional<std::string> readItem(int folder, const std::string& name) {
    int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Folder closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        static_cast<std::size_t>(st.st_size) > kMaxItemBytes)
        return std::nullopt;
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t at = 0;
    while (at < data.size()) {
        ssize_t n = ::pread(fd, data.data() + at, data.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        at += static_cast<std::size_t>(n);
    }
    return data;
}

Result<void> removeFile(int folder, const std::string& name) {
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT)
        return fail("local_storage_unavailable", 500);
    return {};
}

// The loss a note names: {host, sessionId, occurredAt} as far as it tells.
Value lossOf(const std::smatch& match) {
    protocol::Object lost;
    int64_t ms = 0;
    const std::string time = match[1].str();
    std::from_chars(time.data(), time.data() + time.size(), ms);
    lost.try_emplace("occurredAt", formatLocalTime(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms))));
    if (match[3].matched) {
        auto decoded = identityformat::DecodeBase64URL(match[3].str());
        auto parsed = decoded ? protocol::DecodeOrdered(*decoded) : Result<Value>(std::unexpected(fault::Error("local_work_ingress_invalid", 409)));
        if (parsed && parsed->isArray() && parsed->array().size() == 2 && parsed->array()[0].isString() &&
            parsed->array()[1].isString()) {
            lost.try_emplace("host", parsed->array()[0].string());
            lost.try_emplace("sessionId", parsed->array()[1].string());
        }
    }
    return Value(std::move(lost));
}

}  // namespace

bool HasSpooledHostIngress(const Store& store) {
    Folder folder{openSpool(store)};
    if (folder.fd < 0) return false;
    for (const auto& name : namesIn(folder.fd))
        if (std::regex_match(name, itemName()) || std::regex_match(name, lossName())) return true;
    return false;
}

Result<SpoolIntake> IntakeHostIngressSpool(const Context& ctx, const Store& store, std::size_t limit) {
    SpoolIntake intake;
    Folder folder{openSpool(store)};
    if (folder.fd < 0) return intake;
    std::vector<std::string> spooled;
    const auto now = std::chrono::system_clock::now();
    for (auto& name : namesIn(folder.fd)) {
        if (name.starts_with("item-") || name.starts_with("lost-")) {
            spooled.push_back(std::move(name));
        } else if (std::regex_match(name, temporaryName())) {
            struct stat st {};
            if (::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                now - std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) > kTemporaryAge)
                (void)::unlinkat(folder.fd, name.c_str(), 0);
        }
    }
    // Oldest first: the names sort by their time after the kind.
    std::sort(spooled.begin(), spooled.end(),
              [](const std::string& a, const std::string& b) { return a.compare(5, std::string::npos, b, 5) < 0; });
    bool removed = false;
    // Files taken (a name of another shape is passed over, and counts for nothing).
    std::size_t taken = 0;
    for (const auto& name : spooled) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        std::smatch match;
        const bool loss = std::regex_match(name, match, lossName());
        if (!loss && !std::regex_match(name, itemName())) {
            ++intake.passedOver;
            continue;
        }
        if (taken++ >= limit) {
            intake.more = true;
            break;
        }
        if (loss) {
            int64_t count = 0;
            const std::string digits = match[2].str();
            std::from_chars(digits.data(), digits.data() + digits.size(), count);
            TRY(RecordHostIngressLoss(ctx, store, "spool:" + name, lossOf(match), "not-kept", count));
            TRY(removeFile(folder.fd, name));
            removed = true;
            ++intake.losses;
            continue;
        }
        auto bytes = readItem(folder.fd, name);
        bool list = false;
        auto inputs = bytes ? decodeHostIngressList(*bytes, list)
                            : Result<std::vector<HostIngressInput>>(std::unexpected(fault::Error("local_work_input_invalid", 400)));
        if (!inputs || !list) {
            // A damaged or planted item costs its gap, never a record.
            warn("item undecodable", name);
            TRY(RecordHostIngressLoss(ctx, store, "spool:" + name, Value(protocol::Object{}), "undecodable", 1));
            TRY(removeFile(folder.fd, name));
            removed = true;
            ++intake.passedOver;
            continue;
        }
        TRY(QueueSpooledHostIngress(ctx, store, *inputs));
        TRY(removeFile(folder.fd, name));
        removed = true;
        ++intake.items;
    }
    if (removed) (void)::fsync(folder.fd);
    return intake;
}

}  // namespace nimbra::native
