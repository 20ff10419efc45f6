// The data-directory store: With and its coordination lock, atomic JSON
// writes and bounded JSON reads.
#include "native/store/store.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "filepath/filepath.h"
#include <atomic>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sqlite3.h>

#include "native/store/native_record.h"
#include "native/store/store_check.h"
#include "native/store/store_check.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kLockWait = std::chrono::seconds(10);
constexpr auto kLockPoll = std::chrono::milliseconds(25);

// Operations of this process waiting for a coordination lock.
std::atomic<int64_t> lockWaiters{0};

struct CountWaiter {
    CountWaiter() { lockWaiters.fetch_add(1); }
    ~CountWaiter() { lockWaiters.fetch_sub(1); }
};

// Every release of a coordination lock by this process. A waiter of this
// process tries again as soon as a section ends instead of at its next poll,
// so a section waiting behind another one of the same process starts within
// microseconds of its end; the poll remains for the holders of other
// processes, which this one cannot see.
class Releases {
public:
    uint64_t current() {
        std::lock_guard lock(mu_);
        return generation_;
    }
    void announce() {
        {
            std::lock_guard lock(mu_);
            ++generation_;
        }
        cv_.notify_all();
    }
    // Waits until a release after `seen`, the pause or the context's end;
    // true when the context ended.
    bool waitAfter(const Context& ctx, uint64_t seen, std::chrono::milliseconds pause) {
        const uint64_t id = ctx.onCancel([this] { announce(); });
        {
            std::unique_lock lock(mu_);
            cv_.wait_for(lock, pause, [&] { return generation_ != seen || ctx.cancelled(); });
        }
        ctx.removeCallback(id);
        return ctx.cancelled();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t generation_ = 0;
};

Releases& releases() {
    static auto* all = new Releases();  // sections may end while the process exits
    return *all;
}

fault::Error osError(std::string_view op, std::string_view path, int err) {
    return fault::Error::system(op, path, err);
}

// Owns a file descriptor.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the outcome.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Result<void> syncDirectory(const std::string& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(osError("open", dir, errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(osError("sync", dir, errno));
    return {};
}

std::string parentOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

Result<std::string> resolveLinks(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return std::unexpected(osError("resolve", path, errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// The directory a store's operation works in: kept open once checked (none
// for a read of a directory not made yet), and its path with links resolved
// (for a write).
struct Opened {
    std::shared_ptr<Fd> fd;
    std::string resolved;
};

}  // namespace

// What a store keeps of its directory: the directory, open, as its last full
// check found it, and when that check ran.
struct OpenedDirectory {
    // A folder above the directory, kept open, as the check found it.
    struct Folder {
        std::shared_ptr<Fd> fd;
        mode_t mode = 0;
        uid_t uid = 0;
        gid_t gid = 0;
    };
    std::mutex mu;
    std::shared_ptr<Fd> fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;  // empty until a write resolved it
    std::vector<Folder> folders;
    Clock::time_point checked;
};

namespace {

// How long a full check of the folders above a kept directory holds while
// none of them changed its mode or owner: the folders are this user's or
// root's and nobody else may change them; what is checked again then is the
// verdict kept for the hooks, and the account files it rests on.
constexpr auto kFullCheckHolds = std::chrono::minutes(1);

// The folders above dir and above what its links lead to, opened (as
// O_PATH: nothing is read of them).
std::vector<std::pair<std::string, std::shared_ptr<Fd>>> openFoldersAbove(const std::string& dir) {
    std::vector<std::pair<std::string, std::shared_ptr<Fd>>> out;
    std::vector<std::string> paths;
    auto above = [&](std::string path) {
        while (path != "/" && path != ".") {
            path = parentOf(path);
            if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
        }
    };
    above(dir);
    if (auto real = resolveLinks(dir); real && *real != dir) above(*real);
    for (auto& path : paths)
        out.emplace_back(path, std::make_shared<Fd>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
    return out;
}

// Whether every kept folder still has the mode and owner the check found.
bool foldersUnchanged(const std::vector<OpenedDirectory::Folder>& folders) {
    for (const auto& folder : folders) {
        struct stat st;
        if (::fstat(folder.fd->get(), &st) != 0 || st.st_mode != folder.mode || st.st_uid != folder.uid ||
            st.st_gid != folder.gid)
            return false;
    }
    return true;
}

// The stat of path, nothing when nothing is there.
Result<std::optional<struct stat>> statAt(int dirFd, const std::string& dir, std::string_view name) {
    struct stat st;
    if (::fstatat(dirFd, std::string(name).c_str(), &st, 0) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(osError("stat", joinPath(dir, name), errno));
}

// The directory a store's operation works in. The common case, a directory
// kept and checked within the minute, costs one stat of the configured path
// (the same directory, still this user's and writable by nobody else) and an
// fstat of each folder above it kept open (the same mode and owner). Else the
// directory is made (a write), opened and checked in full, and kept once the
// path still leads to the directory opened.
Result<Opened> openedDirectory(OpenedDirectory& kept, const std::string& directory, Access access) {
    std::lock_guard lock(kept.mu);
    struct stat st;
    const bool there = ::stat(directory.c_str(), &st) == 0;
    if (there && kept.fd && st.st_dev == kept.dev && st.st_ino == kept.ino && Clock::now() - kept.checked < kFullCheckHolds &&
        (access == Access::Read || !kept.resolved.empty()) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0 &&
        foldersUnchanged(kept.folders))
        return Opened{kept.fd, kept.resolved};
    kept.fd.reset();
    kept.folders.clear();
    std::string dir = directory;
    if (access == Access::Write) {
        // Nothing is made below folders that fail the rule.
        if (!there) TRY(checkPrivateDirectory(dir));
        TRY(makeDirectories(dir));
        dir = TRY(resolveLinks(dir));
    }
    auto fd = std::make_shared<Fd>(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
    const int openErr = errno;
    auto folders = fd->get() >= 0 ? openFoldersAbove(dir) : decltype(openFoldersAbove(dir)){};
    TRY(checkPrivateDirectory(dir));
    if (fd->get() < 0) {
        if (openErr == ENOENT && access == Access::Read) return Opened{};
        return std::unexpected(osError("open", dir, openErr));
    }
    // Kept only when the path leads to the directory that was opened before
    // the check, so that the check was of it.
    struct stat held, now;
    if (::fstat(fd->get(), &held) != 0) return std::unexpected(osError("stat", dir, errno));
    if (::stat(directory.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
        return Opened{nullptr, dir};
    for (auto& [path, folderFd] : folders) {
        struct stat seen;
        if (folderFd->get() < 0 || ::fstat(folderFd->get(), &seen) != 0) return Opened{fd, dir};
        kept.folders.push_back({std::move(folderFd), seen.st_mode, seen.st_uid, seen.st_gid});
    }
    kept.fd = fd;
    kept.dev = held.st_dev;
    kept.ino = held.st_ino;
    kept.checked = Clock::now();
    if (access == Access::Write) kept.resolved = dir;
    return Opened{std::move(fd), access == Access::Write ? dir : kept.resolved};
}

// A file of the operation's directory: through the directory kept, or by path.
Result<std::optional<struct stat>> statIn(const Opened& opened, const std::string& dir, std::string_view name) {
    if (opened.fd) return statAt(opened.fd->get(), dir, name);
    return statIfThere(joinPath(dir, name));
}
Result<bool> existsIn(const Opened& opened, const std::string& dir, std::string_view name) {
    return TRY(statIn(opened, dir, name)).has_value();
}

// Creates the coordination file when it is missing. An existing file is not
// opened at all: closing any descriptor of it would drop every fcntl lock
// this process holds on it, SQLite's transaction locks of other threads
// included.
Result<void> createCoordinationFile(const Opened& opened, const std::string& dir) {
    const std::string name(kCoordinationFile);
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = opened.fd ? ::openat(opened.fd->get(), name.c_str(), flags, 0600)
                       : ::open(joinPath(dir, name).c_str(), flags, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return {};
        return std::unexpected(osError("open", joinPath(dir, name), errno));
    }
    if (::close(fd) != 0) return std::unexpected(osError("close", joinPath(dir, name), errno));
    return {};
}

// A connection to the coordination database at path with no busy wait of
// SQLite's own, kept open between sections, so that a section is a BEGIN and
// a ROLLBACK rather than an open and a close.
Result<KeptDatabase> coordinationConnection(const std::string& path, Access access, const struct stat* seen) {
    return keptSQLite(
        path, access,
        [access](const Database& db) -> Result<void> {
            TRY(db.exec("PRAGMA busy_timeout=0"));
            // A write section changes nothing and always rolls back, but on the
            // empty file SQLite still starts a rollback journal for it: kept in
            // memory, no journal file is created, written and removed beside the
            // database on every section (and a holder killed inside one leaves
            // none behind). The locks on the database file are SQLite's usual
            // ones in every journal mode. Setting the mode reads the schema, so
            // it may find the file busy.
            if (access == Access::Write) TRY(db.exec("PRAGMA journal_mode=MEMORY"));
            return {};
        },
        seen);
}

// Holds the coordination database's lock while fn runs: an exclusive
// transaction for a write, a shared read transaction for a read. SQLite never
// waits itself; the poll here (2 ms at first, doubling up to 25 ms) is what
// lets a cancelled context end the wait at once. seen: the stat of path the
// caller made just before, which the first try uses instead of its own.
Result<void> coordinate(const Context& ctx, const std::string& path, Access access, const struct stat& seen,
                        const std::function<Result<void>()>& fn) {
    const auto deadline = Clock::now() + kLockWait;
    std::optional<CountWaiter> waiting;
    std::chrono::milliseconds pause(1);
    const char* begin = access == Access::Write ? "BEGIN EXCLUSIVE" : "BEGIN; SELECT count(*) FROM sqlite_schema";
    for (bool first = true;; first = false) {
        const uint64_t released = releases().current();
        auto connection = coordinationConnection(path, access, first ? &seen : nullptr);
        if (connection) {
            if (ctx.cancelled()) return std::unexpected(contextError());
            const Database& db = **connection;
            auto locked = db.exec(begin);
            if (locked) {
                waiting.reset();
                auto result = fn();
                // A connection left inside its transaction is closed, not kept.
                (void)db.exec("ROLLBACK");
                { KeptDatabase done = std::move(*connection); }  // kept or closed before the waiters are told
                releases().announce();
                return result;
            }
            // A read's BEGIN may have opened a transaction before its first read was refused.
            if (sqlite3_get_autocommit(db.handle()) == 0) (void)db.exec("ROLLBACK");
            if (!busy(locked.error())) return std::unexpected(std::move(locked).error());
        } else if (!busy(connection.error())) {
            return std::unexpected(std::move(connection).error());
        }
        if (Clock::now() >= deadline) return fail("local_storage_busy", 409);
        if (!waiting) waiting.emplace();
        // Short holders are common: try again soon first, then every poll
        // interval, and at once when a section of this process ends.
        pause = std::min(pause * 2, std::chrono::milliseconds(kLockPoll));
        if (releases().waitAfter(ctx, released, pause)) return std::unexpected(contextError());
    }
}

std::string randomPart() {
    uint64_t n = 0;
    if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
        n = static_cast<uint64_t>(Clock::now().time_since_epoch().count()) ^ (static_cast<uint64_t>(::getpid()) << 32);
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
    return buf;
}

Result<void> writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(osError("write", path, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

int64_t lockWaitersInProcess() { return lockWaiters.load(); }

std::chrono::milliseconds lockPollInterval() { return kLockPoll; }

fault::Error contextError() { return fault::Error::plain("context canceled"); }

std::string cleanPath(std::string_view path) { return filepath::Clean(path); }

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

Result<Store> NewStore(std::string_view directory, std::string_view endpoint) {
    if (directory.empty() || directory.front() != '/') return fail("native_data_directory_must_be_absolute", 400);
    if (filepath::HasNul(directory))
        return std::unexpected(fault::Error::wrapCoded("native_data_directory_must_be_absolute", 400,
                                                       fault::Error::plain("data directory holds a NUL byte")));
    // The directory is named in records and answers, which are JSON text: a
    // name that is not UTF-8 would come back as another directory.
    if (!protocol::ValidUtf8(directory))
        return std::unexpected(fault::Error::wrapCoded("native_data_directory_must_be_absolute", 400,
                                                       fault::Error::plain("data directory is not valid UTF-8")));
    return Store(cleanPath(directory), std::string(endpoint));
}

Result<bool> exists(const std::string& path) {
    return TRY(statIfThere(path)).has_value();
}

Result<std::optional<struct stat>> statIfThere(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(osError("stat", path, errno));
}

Result<void> makeDirectories(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(osError("mkdir", path, ENOTDIR));
    }
    std::string parent = parentOf(path);
    if (parent != path) TRY(makeDirectories(parent));
    if (::mkdir(path.c_str(), 0700) != 0) {
        int err = errno;
        // Someone else may have created it meanwhile.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return std::unexpected(osError("mkdir", path, err));
    }
    return syncDirectory(parent);
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, std::string_view tempPrefix) {
    if (filepath::HasNul(path)) return std::unexpected(osError("create", path, EINVAL));
    const std::string dir = parentOf(path);
    std::string temp;
    int raw = -1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = joinPath(dir, std::string(tempPrefix) + randomPart() + ".tmp");
        raw = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (raw < 0 && errno == EEXIST) continue;
        if (raw < 0) break;
        // Held until the write is done (or the process ends), so that the
        // removal of stale temporaries leaves this one alone while it is
        // written; a name the removal took first is left to it.
        auto held = holdTemporary(raw);
        if (held && *held) break;
        ::close(raw);
        raw = -1;
        if (!held) return std::unexpected(std::move(held).error());
        errno = EEXIST;
    }
    if (raw < 0) return std::unexpected(osError("create", temp, errno));
    Fd fd(raw);
    // The lock belongs to the open file, so this second descriptor keeps it
    // from the close below through the rename.
    Fd holder(::fcntl(raw, F_DUPFD_CLOEXEC, 0));
    // The temporary goes on every way out; after the rename nothing is left
    // under its name.
    struct Remove {
        const std::string& path;
        bool armed = true;
        ~Remove() {
            if (armed) ::unlink(path.c_str());
        }
    } remove{temp};

    std::optional<fault::Error> failure;
    if (::fchmod(fd.get(), 0600) != 0) failure = osError("chmod", temp, errno);
    if (!failure) {
        if (auto w = writeAll(fd.get(), bytes, temp); !w) failure = std::move(w).error();
    }
    if (!failure && ::fsync(fd.get()) != 0) failure = osError("sync", temp, errno);
    if (fd.close() != 0 && !failure) failure = osError("close", temp, errno);
    if (failure) return std::unexpected(std::move(*failure));

    if (testhooks::beforeAtomicRename != nullptr) testhooks::beforeAtomicRename();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        auto cause = osError("rename " + temp, path, errno);
        return std::unexpected(fault::Error::wrap("native_atomic_save", std::move(cause)));
    }
    remove.armed = false;
    // Without this the new name lives only in the page cache: a crash could
    // bring back the old file after the write was reported done.
    TRY(syncDirectory(dir));
    if (testhooks::afterAtomicRename != nullptr) testhooks::afterAtomicRename();
    return {};
}

Result<std::optional<std::string>> readFileLimited(const std::string& path, std::size_t limit) {
    if (filepath::HasNul(path)) return std::unexpected(osError("open", path, EINVAL));
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(osError("open", path, errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(osError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(fault::Error::because("read " + path + ": not a regular file"));
    std::string out;
    const std::size_t want = limit + 1;
    // The size the file has now, and one byte more to see its end (or that
    // it grew) in the same read; a file that keeps growing is read on in
    // doubling chunks up to the limit.
    std::size_t chunk = std::max<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, 4096);
    while (out.size() < want) {
        std::size_t n = std::min(chunk, want - out.size());
        std::size_t at = out.size();
        out.resize_and_overwrite(at + n, [](char*, std::size_t size) { return size; });
        ssize_t got = ::read(fd.get(), out.data() + at, n);
        if (got < 0) {
            if (errno == EINTR) {
                out.resize(at);
                continue;
            }
            return std::unexpected(osError("read", path, errno));
        }
        out.resize(at + static_cast<std::size_t>(got));
        if (got == 0) break;
        // A short read that stops at the size the file had is its end: the
        // read asked for more, so a file that grew meanwhile would have
        // given more. No second read is needed to see it.
        if (static_cast<std::size_t>(got) < n && out.size() == static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)))
            break;
        chunk = std::min<std::size_t>(chunk * 2, 4 * 1024 * 1024);
    }
    return std::optional<std::string>(std::move(out));
}

namespace detail {

// The text protocol::Parse reports when a complete value is followed by more.
constexpr std::string_view kTrailingData = "invalid JSON: trailing data";

Result<std::optional<protocol::Value>> readJSONValue(const std::string& path) {
    auto bytes = TRY(readFileLimited(path, kMaxJSONFileBytes));
    if (!bytes) return std::optional<protocol::Value>();
    if (bytes->size() > kMaxJSONFileBytes) return fail("native_record_invalid", 409);
    auto value = protocol::Parse(*bytes);
    if (!value) {
        if (value.error().message() == kTrailingData) return fail("native_record_invalid", 409);
        return std::unexpected(std::move(value).error());
    }
    return std::optional<protocol::Value>(std::move(*value));
}

Result<std::optional<protocol::Value>> readJSONValueKept(const std::string& path) {
    // A few small files are kept, whole, beside the value read from them; a
    // file that differs in any byte is parsed again.
    constexpr std::size_t kKeptBytes = 64 * 1024;
    constexpr std::size_t kKeptFiles = 8;
    struct Kept {
        std::string bytes;
        protocol::Value value;
    };
    static std::mutex mu;
    static std::unordered_map<std::string, Kept> kept;

    auto bytes = TRY(readFileLimited(path, kMaxJSONFileBytes));
    if (!bytes) return std::optional<protocol::Value>();
    if (bytes->size() > kMaxJSONFileBytes) return fail("native_record_invalid", 409);
    if (bytes->size() <= kKeptBytes) {
        std::lock_guard lock(mu);
        if (auto it = kept.find(path); it != kept.end() && it->second.bytes == *bytes)
            return std::optional<protocol::Value>(it->second.value);
    }
    auto value = protocol::Parse(*bytes);
    if (!value) {
        if (value.error().message() == kTrailingData) return fail("native_record_invalid", 409);
        return std::unexpected(std::move(value).error());
    }
    if (bytes->size() <= kKeptBytes) {
        std::lock_guard lock(mu);
        if (kept.size() >= kKeptFiles && !kept.contains(path)) kept.clear();
        kept.insert_or_assign(path, Kept{std::move(*bytes), *value});
    }
    return std::optional<protocol::Value>(std::move(*value));
}

}  // namespace detail

Store::Store(std::string directory, std::string endpoint)
    : directory_(std::move(directory)), endpoint_(std::move(endpoint)), opened_(std::make_shared<OpenedDirectory>()) {}

Result<void> Store::With(const Context& ctx, Access access, const Operation& op) const {
    const auto opened = TRY(openedDirectory(*opened_, directory_, access));
    const std::string& dir = access == Access::Write ? opened.resolved : directory_;
    if (access == Access::Write) {
        if (TRY(existsIn(opened, dir, kLegacyWriteLock))) return fail("native_legacy_write_lock_exists", 409);
        TRY(createCoordinationFile(opened, dir));
    }
    const std::string coordination = joinPath(dir, kCoordinationFile);
    for (;;) {
        if (auto seen = TRY(statIn(opened, dir, kCoordinationFile)))
            return coordinate(ctx, coordination, access, *seen, [&] {
                // A writer killed in an earlier process may have left its
                // temporary; the first write section of each process clears
                // them. The sweep is best effort: a name it cannot remove
                // stays for the next one, and the write goes on.
                if (access == Access::Write && firstSweepOf(dir)) (void)removeStaleTemporaries(dir);
                return op(dir);
            });
        // Never written through With: nothing to coordinate with yet.
        TRY(op(dir));
        if (!TRY(existsIn(opened, dir, kCoordinationFile))) return {};
        // A writer appeared while the unlocked read ran; only a run under the
        // lock may count.
    }
}

}  // namespace nimbra::native
