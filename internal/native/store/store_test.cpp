// The data-directory store: paths, the coordination lock between threads and
// between processes, atomic writes and bounded reads.
#include "native/store/store.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native/store/native_record.h"
#include "native/store/sqlite.h"
#include "native/store/store_test_util.h"

extern char** environ;

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// ---- Helper processes ---------------------------------------------------------
//
// Cross-process cases run a fresh copy of this program: a fork of the threaded
// test process would inherit SQLite's in-process lock bookkeeping and so could
// not show how two real processes meet. The copy sees NIMBRA_STORE_HELPER and
// runs one helper mode before any test starts.

void say(std::string_view line) {
    std::string out(line);
    out += '\n';
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
}

void awaitLine() {
    char c;
    while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
    }
}

// Drops the capabilities that let root ignore file modes, for this thread
// (in a single-threaded helper: the whole process).
bool dropFileAccessOverride() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

// ---- Many threads of several processes on one directory --------------------
//
// Writers take the write lock, mark that they are inside with a file created
// exclusively, read the shared counter record and write it back one higher;
// readers take the read lock and check that no writer is inside and that the
// record is whole. Lost updates show in the final count, overlapping writers
// in the marker, torn records in the reader's check.

constexpr int kHammerWriters = 3;
constexpr int kHammerWritesEach = 6;
constexpr int kHammerReaders = 6;
constexpr int kHammerReadsEach = 120;
constexpr std::string_view kHammerKey = "hammer";
constexpr std::string_view kInsideMarker = "hammer-writer-inside";

// The counter's record: "<n>:" and 16 KiB of one letter that follows from n.
std::string hammerRecord(int n) {
    return std::to_string(n) + ":" + std::string(16 * 1024, static_cast<char>('a' + n % 26));
}

// The count a whole record holds, or nothing when it is not one.
std::optional<int> hammerCount(const std::string& text) {
    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    int n = 0;
    for (std::size_t i = 0; i < colon; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    if (text != hammerRecord(n)) return std::nullopt;
    return n;
}

Result<int> readHammerCount(const std::string& dir) {
    protocol::Value v;
    if (!TRY(readJSON(connectionRecordPath(dir, kHammerKey), v))) return 0;
    if (!v.isString()) return failPlain("the counter record is not a string");
    auto n = hammerCount(v.string());
    if (!n) return failPlain("torn counter record of " + std::to_string(v.string().size()) + " bytes");
    return *n;
}

Result<void> hammerWrite(const Store& store) {
    return store.With(Context::background(), Access::Write, [](const std::string& d) -> Result<void> {
        const std::string marker = joinPath(d, kInsideMarker);
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return failPlain(errno == EEXIST ? "two writers inside at once" : "cannot create the marker");
        ::close(fd);
        auto n = readHammerCount(d);
        Result<void> written = n ? uploadNativeRecordWithin(d, kHammerKey, protocol::Value(hammerRecord(*n + 1)))
                                 : Result<void>(std::unexpected(n.error()));
        ::unlink(marker.c_str());
        return written;
    });
}

Result<void> hammerRead(const Store& store, int& last) {
    return store.With(Context::background(), Access::Read, [&](const std::string& d) -> Result<void> {
        if (TRY(exists(joinPath(d, kInsideMarker)))) return failPlain("a reader ran beside a writer");
        int n = TRY(readHammerCount(d));
        if (n < last) return failPlain("the count went back from " + std::to_string(last) + " to " + std::to_string(n));
        last = n;
        return {};
    });
}

// Runs the writers and readers of one process to their end; the first
// failure, or nothing.
Result<void> hammer(const Store& store) {
    std::mutex mu;
    std::optional<fault::Error> failure;
    auto note = [&](const Result<void>& r) {
        if (r) return true;
        std::lock_guard lock(mu);
        if (!failure) failure = r.error();
        return false;
    };
    auto busy = [](const Result<void>& r) { return !r && r.error().code() == "local_storage_busy"; };
    std::vector<std::thread> threads;
    for (int w = 0; w < kHammerWriters; ++w)
        threads.emplace_back([&] {
            for (int i = 0; i < kHammerWritesEach; ++i) {
                auto r = hammerWrite(store);
                // A loaded machine may keep a writer out for the whole wait;
                // it tries again, as any caller would.
                if (busy(r)) --i;
                else if (!note(r)) return;
            }
        });
    for (int rd = 0; rd < kHammerReaders; ++rd)
        threads.emplace_back([&] {
            int last = 0;
            for (int i = 0; i < kHammerReadsEach; ++i) {
                auto r = hammerRead(store, last);
                if (!busy(r) && !note(r)) return;
                // Leaves the writers a gap to take the lock in.
                std::this_thread::sleep_for(200us);
            }
        });
    for (auto& t : threads) t.join();
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

int runHelper(std::string_view mode, const std::string& dir) {
    auto store = NewStore(dir, "");
    if (!store) return 2;
    auto ctx = Context::background();
    auto report = [](const Result<void>& r) {
        say(r ? "ok" : std::string(r.error().code()));
        return r ? 0 : 1;
    };
    if (mode == "hold-read" || mode == "hold-write") {
        auto access = mode == "hold-read" ? Access::Read : Access::Write;
        return report(store->With(ctx, access, [](const std::string&) -> Result<void> {
            say("held");
            awaitLine();
            return {};
        }));
    }
    if (mode == "write") {
        return report(store->With(ctx, Access::Write, [](const std::string&) -> Result<void> {
            say("ran");
            return {};
        }));
    }
    if (mode == "write-unprivileged") {
        // Root writes any file whatever its mode; without the override the
        // file's own mode decides, as it does for everyone else.
        if (!dropFileAccessOverride()) return 2;
        auto r = store->With(ctx, Access::Write, [](const std::string&) -> Result<void> {
            say("ran");
            return {};
        });
        say(r ? "ok" : r.error().text());
        return r ? 0 : 1;
    }
    if (mode == "writer-loop") {
        for (int i = 0; i < 60; ++i) {
            std::string payload(512 * 1024, i % 2 == 0 ? 'a' : 'b');
            auto r = store->With(ctx, Access::Write, [&](const std::string& d) -> Result<void> {
                return uploadNativeRecordWithin(d, "torn", protocol::Value(payload));
            });
            // Readers polling without pause may hold the lock past the wait
            // on a loaded machine; the write is tried again, as any caller would.
            if (!r && r.error().code() == "local_storage_busy") {
                --i;
                continue;
            }
            if (!r) return report(r);
        }
        return report({});
    }
    if (mode == "hammer") {
        // One round per line read, until the input ends.
        for (;;) {
            char c;
            if (::read(STDIN_FILENO, &c, 1) != 1) return 0;
            auto r = hammer(*store);
            say(r ? "ok" : r.error().text());
        }
    }
    if (mode == "crash-write") {
        testhooks::beforeAtomicRename = [] { ::raise(SIGKILL); };
        return report(writeJSON(dir + "/target.json", protocol::Object{{"new", true}}));
    }
    if (mode.starts_with("crash-in-section:")) {
        // Killed inside a write section, after the temporary was flushed and
        // before its rename, by one of the writers of the data directory.
        const std::string_view writer = mode.substr(mode.find(':') + 1);
        return report(store->With(ctx, Access::Write, [&](const std::string& d) -> Result<void> {
            testhooks::beforeAtomicRename = [] { ::raise(SIGKILL); };
            if (writer == "record") return uploadNativeRecordWithin(d, "kept", protocol::Value("new"));
            if (writer == "a2a") {
                TRY(makeDirectories(d + "/a2a"));
                return writeFileAtomic(d + "/a2a/journal.json", "{\"new\":true}\n", ".nimbra-a2a-");
            }
            if (writer == "init") return writeFileAtomic(d + "/identity.json", "{}\n", ".nimbra-init-");
            return writeJSON(d + "/state.json", protocol::Object{{"new", true}});
        }));
    }
    if (mode == "hold-temporary") {
        // A writer at work outside any section: its temporary exists until
        // the test lets it go on.
        testhooks::beforeAtomicRename = [] {
            say("holding");
            awaitLine();
        };
        return report(writeJSON(dir + "/busy.json", protocol::Object{{"new", true}}));
    }
    return 2;
}

const bool kHelperMode = [] {
    const char* mode = std::getenv("NIMBRA_STORE_HELPER");
    if (mode == nullptr) return false;
    const char* dir = std::getenv("NIMBRA_STORE_HELPER_DIR");
    std::_Exit(runHelper(mode, dir == nullptr ? "" : dir));
}();

// A helper process talking over its standard input and output.
class Helper {
public:
    Helper(std::string_view mode, const std::string& dir) {
        int in[2], out[2];
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        env.push_back("NIMBRA_STORE_HELPER=" + std::string(mode));
        env.push_back("NIMBRA_STORE_HELPER_DIR=" + dir);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char name[] = "store-helper";
        char* argv[] = {name, nullptr};
        EXPECT_EQ(posix_spawn(&pid_, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
    }
    ~Helper() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(toChild_);
        ::close(fromChild_);
    }

    // The next line the helper prints, or nothing when none comes in time.
    std::optional<std::string> line(std::chrono::milliseconds timeout = 15s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd p{fromChild_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(fromChild_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

    void release() { (void)!::write(toChild_, "\n", 1); }
    void kill() {
        if (pid_ > 0) ::kill(pid_, SIGKILL);
        (void)wait();
    }

    // The raw wait status.
    int wait() {
        if (pid_ > 0) {
            ::waitpid(pid_, &status_, 0);
            pid_ = -1;
        }
        return status_;
    }

    bool running() {
        if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) pid_ = -1;
        return pid_ > 0;
    }

private:
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    int status_ = 0;
    std::string buffer_;
};

// Holds the lock of a store in a thread of this process until released.
class ThreadHolder {
public:
    ThreadHolder(const Store& store, Access access) {
        thread_ = std::thread([this, store, access] {
            result_ = store.With(Context::background(), access, [this](const std::string&) -> Result<void> {
                held_.set_value();
                release_.get_future().wait();
                return {};
            });
        });
        held_.get_future().wait();
    }
    ~ThreadHolder() { release(); }
    void release() {
        if (thread_.joinable()) {
            release_.set_value();
            thread_.join();
            EXPECT_TRUE(result_) << result_.error().text();
        }
    }

private:
    std::thread thread_;
    std::promise<void> held_;
    std::promise<void> release_;
    Result<void> result_;
};

// Starts an operation in a thread and tells when it ran.
class Attempt {
public:
    Attempt(const Store& store, Access access) {
        thread_ = std::thread([this, store, access] {
            result_ = store.With(Context::background(), access, [this](const std::string&) -> Result<void> {
                ran_ = true;
                return {};
            });
        });
    }
    ~Attempt() {
        if (thread_.joinable()) thread_.join();
    }
    bool ran() const { return ran_; }
    Result<void> finish() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    std::atomic<bool> ran_{false};
    Result<void> result_;
};

Store storeAt(const std::string& dir) {
    auto s = NewStore(dir, "");
    EXPECT_TRUE(s);
    return *s;
}

void createCoordination(const Store& store) {
    ASSERT_TRUE(store.With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; }));
}

// ---- Paths ----------------------------------------------------------------------

TEST(NewStore, RequiresAnAbsoluteDirectoryAndCleansIt) {
    // A NUL byte would cut the path short and a name that is not UTF-8 would
    // be answered as another directory.
    for (const std::string& bad : std::vector<std::string>{"", "data", "./data", "~/data", std::string("/data\0/x", 8),
                                                           "/tmp/\xffx", "/tmp/\xed\xa0\x80x", "/tmp/\xc0\xafx"}) {
        auto s = NewStore(bad, "https://e.example");
        ASSERT_FALSE(s) << bad;
        EXPECT_EQ(s.error().code(), "native_data_directory_must_be_absolute");
        EXPECT_EQ(s.error().status(), 400);
    }
    struct Case {
        const char* in;
        const char* want;
    };
    for (auto c : {Case{"/a//b/./c/../d/", "/a/b/d"}, Case{"/", "/"}, Case{"/..", "/"}, Case{"/a/../../b", "/b"},
                   Case{"/a/b/..", "/a"}, Case{"//x///", "/x"}}) {
        auto s = NewStore(c.in, " https://kept.example/ ");
        ASSERT_TRUE(s);
        EXPECT_EQ(s->directory(), c.want) << c.in;
        EXPECT_EQ(s->endpoint(), " https://kept.example/ ");
    }
}

// ---- With ------------------------------------------------------------------------

TEST(With, FirstWriteCreatesThePrivateDirectoryAndAnEmptyCoordinationFile) {
    TempDir tmp;
    const std::string dir = tmp / "a/b/data";
    std::string seen;
    ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Write, [&](const std::string& d) -> Result<void> {
        seen = d;
        return {};
    }));
    EXPECT_EQ(seen, dir);
    for (const auto& d : {tmp / "a", tmp / "a/b", dir}) EXPECT_EQ(test::fileMode(d), 0700) << d;
    const std::string coordination = dir + "/.nimbra-coordination.sqlite";
    EXPECT_EQ(test::fileMode(coordination), 0600);
    EXPECT_EQ(std::filesystem::file_size(coordination), 0u);
    // Rolled back every time: the file stays empty and leaves no journal.
    ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; }));
    ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Read, [](const std::string&) -> Result<void> { return {}; }));
    EXPECT_EQ(std::filesystem::file_size(coordination), 0u);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{".nimbra-coordination.sqlite"});
}

// Whoever may replace the identity or its keys could act as this user: a data
// directory, identity or key file of another user, or one that group or others
// may write, refuses reads and writes alike and names the path and the remedy.
TEST(With, RefusesADirectoryOrIdentityFileThatIsNotTheUsersAlone) {
    struct Case {
        std::string name;
        std::string path;  // relative to the data directory; "" is the directory itself
        mode_t mode;
        bool otherOwner;   // chown to 65534 (needs root; skipped otherwise)
        std::string reason;
    };
    const std::vector<Case> cases{
        {"shared directory", "", 0777, true, "the data directory <d> belongs to user 65534"},
        {"directory of another user", "", 0700, true, "the data directory <d> belongs to user 65534"},
        {"group-writable directory", "", 0770, false, "the data directory <d> may be changed by other users (mode 0770); run chmod go-w <d>"},
        {"planted identity", "nimbra-id.json", 0644, true, "the identity file <d>/nimbra-id.json belongs to user 65534"},
        {"planted private key", "nimbra-id-private-key.pem", 0600, true, "the identity file <d>/nimbra-id-private-key.pem belongs"},
        {"earlier public key", "node-public-key.pem", 0644, true, "the identity file <d>/node-public-key.pem belongs"},
        {"key anyone may write", "nimbra-id-public-key.pem", 0666, false, "the identity file <d>/nimbra-id-public-key.pem may be changed by other users (mode 0666)"},
    };
    for (const auto& c : cases) {
        if (c.otherOwner && ::geteuid() != 0) continue;
        TempDir tmp;
        const std::string dir = tmp / "data";
        ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; }));
        for (std::string_view name : kIdentityFiles) test::writeFile(dir + "/" + std::string(name), "{}");
        for (std::string_view name : kIdentityFiles) ::chmod((dir + "/" + std::string(name)).c_str(), 0600);
        const std::string target = c.path.empty() ? dir : dir + "/" + c.path;
        ASSERT_EQ(::chmod(target.c_str(), c.mode), 0) << c.name;
        if (c.otherOwner) {
            ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0) << c.name;
        }
        std::string reason = c.reason;
        for (auto at = reason.find("<d>"); at != std::string::npos; at = reason.find("<d>")) reason.replace(at, 3, dir);
        for (Access access : {Access::Read, Access::Write}) {
            bool ran = false;
            auto r = storeAt(dir).With(Context::background(), access, [&](const std::string&) -> Result<void> {
                ran = true;
                return {};
            });
            ASSERT_FALSE(r) << c.name;
            EXPECT_FALSE(ran) << c.name;
            EXPECT_EQ(r.error().code(), "native_data_directory_not_private") << c.name;
            EXPECT_EQ(r.error().status(), 403) << c.name;
            EXPECT_TRUE(r.error().reason().starts_with(reason)) << c.name << ": " << r.error().reason();
        }
    }
    // What Nimbra itself leaves is accepted: its directory at 0700, a readable public document.
    TempDir tmp;
    const std::string dir = tmp / "data";
    ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; }));
    test::writeFile(dir + "/nimbra-id.json", "{}");
    ::chmod((dir + "/nimbra-id.json").c_str(), 0644);
    EXPECT_TRUE(storeAt(dir).With(Context::background(), Access::Read, [](const std::string&) -> Result<void> { return {}; }));
}

// A parent where another user may swap the data directory for a look-alike
// of theirs is refused before anything in it is read or written.
// A data directory not made yet below a folder others may write: the first
// write refuses it before it makes any folder there.
TEST(With, MakesNothingBelowAFolderThatFailsTheRule) {
    TempDir tmp;
    const std::string open = tmp / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    auto r = storeAt(open + "/a/b/data").With(Context::background(), Access::Write,
                                              [](const std::string&) -> Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_data_directory_not_private");
    EXPECT_TRUE(std::filesystem::is_empty(open));
}

TEST(With, RefusesADataDirectoryWhoseParentAnotherUserMayChange) {
    struct Case {
        std::string name;
        mode_t mode;
        bool otherOwner;      // the parent belongs to 65534 (needs root; skipped otherwise)
        std::string reason;   // empty: accepted
    };
    const std::vector<Case> cases{
        {"anyone may write", 0777, false,
         "the data directory <d> lies in <p>, where other users may put another directory in its place (mode 0777, no "
         "sticky bit); run chmod go-w <p> (or chmod +t <p>), or choose a data directory inside a directory of your own "
         "with --data-dir"},
        {"the group may write", 0770, false, "the data directory <d> lies in <p>, where other users may put"},
        {"anyone may write, sticky", 01777, false, ""},
        {"only the user writes", 0755, false, ""},
        {"another user's", 0755, true, "the data directory <d> lies in <p>, which belongs to user 65534, who may put"},
        {"another user's, sticky", 01777, true, "the data directory <d> lies in <p>, which belongs to user 65534"},
    };
    for (const auto& c : cases) {
        if (c.otherOwner && ::geteuid() != 0) continue;
        TempDir tmp;
        const std::string parent = tmp / "parent";
        const std::string dir = parent + "/data";
        ASSERT_TRUE(storeAt(dir).With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; }));
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0) << c.name;
        // The parent's group is one another user belongs to.
        test::FakeAccounts accounts;
        struct stat st;
        ASSERT_EQ(::stat(parent.c_str(), &st), 0);
        accounts.lookup[::geteuid()] = {"person", st.st_gid};
        accounts.groups.push_back({st.st_gid, {"person", "guest"}});
        if (c.otherOwner) {
            ASSERT_EQ(::chown(parent.c_str(), 65534, 65534), 0) << c.name;
        }
        // Through a link in a directory of the user's own, too.
        const std::string link = tmp / "link";
        std::filesystem::create_directory_symlink(dir, link);
        std::string reason = c.reason;
        for (auto at = reason.find("<d>"); at != std::string::npos; at = reason.find("<d>")) reason.replace(at, 3, dir);
        for (auto at = reason.find("<p>"); at != std::string::npos; at = reason.find("<p>")) reason.replace(at, 3, parent);
        for (const std::string& configured : {dir, link}) {
            for (Access access : {Access::Read, Access::Write}) {
                bool ran = false;
                auto r = storeAt(configured).With(Context::background(), access, [&](const std::string&) -> Result<void> {
                    ran = true;
                    return {};
                });
                if (reason.empty()) {
                    EXPECT_TRUE(r) << c.name << ": " << r.error().reason();
                    continue;
                }
                ASSERT_FALSE(r) << c.name;
                EXPECT_FALSE(ran) << c.name;
                EXPECT_EQ(r.error().code(), "native_data_directory_not_private") << c.name;
                EXPECT_EQ(r.error().status(), 403) << c.name;
                EXPECT_TRUE(r.error().reason().starts_with(reason)) << c.name << ": " << r.error().reason();
            }
        }
    }
}

// Another user swaps the data directory with a look-alike of theirs, again
// and again (an exchange of the two names in one step), while the store
// writes: every write is refused, and their planted database is never
// written nor its mode changed.
TEST(With, NeverWritesIntoALookAlikeAnotherUserSwapsIn) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kOther = 65534;
    TempDir tmp;
    const std::string parent = tmp / "shared";
    const std::string dir = parent + "/data";
    const std::string decoy = parent + "/decoy";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    test::writeFile(dir + "/history.sqlite", "mine");
    ASSERT_EQ(::mkdir(decoy.c_str(), 0700), 0);
    test::writeFile(decoy + "/history.sqlite", "planted");
    ASSERT_EQ(::chmod((decoy + "/history.sqlite").c_str(), 0644), 0);
    ASSERT_EQ(::chown((decoy + "/history.sqlite").c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chown(decoy.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);

    int swapped[2], stop[2];
    ASSERT_EQ(::pipe2(swapped, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(swapped[0]);
        ::close(stop[1]);
        // Inside the shared directory first: the other user needs no way
        // through the directories above it.
        if (::chdir(parent.c_str()) != 0) ::_exit(2);
        if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
        bool told = false;
        for (;;) {
            pollfd p{stop[0], POLLIN, 0};
            if (::poll(&p, 1, 0) != 0) ::_exit(0);
            if (::syscall(SYS_renameat2, AT_FDCWD, "data", AT_FDCWD, "decoy", RENAME_EXCHANGE) != 0)
                ::_exit(3);
            if (!told) told = ::write(swapped[1], "s", 1) == 1;
        }
    }
    ::close(swapped[1]);
    ::close(stop[0]);
    char byte = 0;
    ASSERT_EQ(::read(swapped[0], &byte, 1), 1) << "the other user could not swap";
    int refused = 0;
    for (int i = 0; i < 300; ++i) {
        auto r = storeAt(dir).With(Context::background(), Access::Write, [](const std::string& d) -> Result<void> {
            const std::string path = d + "/history.sqlite";
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return {};
            (void)::fchmod(fd, 0600);
            (void)!::write(fd, "+", 1);
            ::close(fd);
            return {};
        });
        if (!r && r.error().code() == "native_data_directory_not_private") ++refused;
    }
    ::close(stop[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(swapped[0]);
    EXPECT_EQ(refused, 300);
    // Wherever the exchanges left them, the two files are as they were.
    for (const std::string& at : {dir, decoy}) {
        struct stat st {};
        ASSERT_EQ(::stat((at + "/history.sqlite").c_str(), &st), 0);
        const std::string text = test::readFile(at + "/history.sqlite");
        if (st.st_uid == kOther) {
            EXPECT_EQ(text, "planted");
            EXPECT_EQ(st.st_mode & 07777, 0644u);
        } else {
            EXPECT_EQ(text, "mine");
        }
    }
}

TEST(With, WriteSeesTheResolvedDirectoryAndReadTheConfiguredOne) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "real");
    std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
    auto store = storeAt(tmp / "link");
    std::string written, read;
    ASSERT_TRUE(store.With(Context::background(), Access::Write, [&](const std::string& d) -> Result<void> {
        written = d;
        return {};
    }));
    ASSERT_TRUE(store.With(Context::background(), Access::Read, [&](const std::string& d) -> Result<void> {
        read = d;
        return {};
    }));
    EXPECT_EQ(written, std::filesystem::canonical(tmp / "real").string());
    EXPECT_EQ(read, tmp / "link");
}

// A store checks its directory's chain once and keeps the directory and the
// folders above it: later operations of the same store still refuse the
// directory itself or a folder above it made writable by others, and follow
// a path that now leads elsewhere (checked again in full there).
TEST(With, AKeptStoreStillSeesItsDirectoryChangedAndFollowsItsPath) {
    TempDir tmp;
    const std::string dir = tmp / "data";
    auto store = storeAt(dir);
    auto nothing = [](const std::string&) -> Result<void> { return {}; };
    ASSERT_TRUE(store.With(Context::background(), Access::Write, nothing));
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    for (Access access : {Access::Read, Access::Write}) {
        auto r = store.With(Context::background(), access, nothing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "native_data_directory_not_private");
    }
    ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
    ASSERT_TRUE(store.With(Context::background(), Access::Read, nothing));
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    for (Access access : {Access::Read, Access::Write}) {
        auto r = store.With(Context::background(), access, nothing);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("lies in " + tmp.path() + ", where other users may"), std::string::npos)
            << r.error().text();
    }
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
    ASSERT_TRUE(store.With(Context::background(), Access::Write, nothing));
    // The path now leads to a directory below a folder others may change.
    std::filesystem::create_directories(tmp / "open/data");
    ASSERT_EQ(::chmod((tmp / "open").c_str(), 0777), 0);
    std::filesystem::rename(dir, tmp / "old");
    std::filesystem::create_directory_symlink(tmp / "open/data", dir);
    auto moved = store.With(Context::background(), Access::Read, nothing);
    ASSERT_FALSE(moved);
    EXPECT_NE(moved.error().text().find(tmp / "open"), std::string::npos) << moved.error().text();
}

TEST(With, LegacyWriteLockBlocksWritesButNotReads) {
    TempDir tmp;
    test::writeFile(tmp / ".nimbra-write.lock", "");
    auto store = storeAt(tmp.path());
    bool ran = false;
    auto op = [&](const std::string&) -> Result<void> {
        ran = true;
        return {};
    };
    auto w = store.With(Context::background(), Access::Write, op);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().code(), "native_legacy_write_lock_exists");
    EXPECT_EQ(w.error().status(), 409);
    EXPECT_FALSE(ran);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".nimbra-coordination.sqlite"));
    EXPECT_TRUE(store.With(Context::background(), Access::Read, op));
    EXPECT_TRUE(ran);
}

TEST(With, UnlockedReadRunsAgainUnderTheLockWhenAWriterAppeared) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    int runs = 0;
    ASSERT_TRUE(store.With(Context::background(), Access::Read, [&](const std::string&) -> Result<void> {
        ++runs;
        return {};
    }));
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(std::filesystem::exists(tmp / ".nimbra-coordination.sqlite"));

    // A writer creates the coordination file during the first, unlocked run;
    // the second run holds the shared lock and only its result counts.
    runs = 0;
    std::optional<Attempt> writer;
    bool writerWaited = false;
    auto r = store.With(Context::background(), Access::Read, [&](const std::string&) -> Result<void> {
        if (++runs == 1) {
            createCoordination(store);
            return {};
        }
        writer.emplace(store, Access::Write);
        std::this_thread::sleep_for(150ms);
        writerWaited = !writer->ran();
        return fail("local_work_input_invalid", 400);
    });
    EXPECT_EQ(runs, 2);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "local_work_input_invalid");
    EXPECT_TRUE(writerWaited);
    EXPECT_TRUE(writer->finish());
}

struct LockCase {
    Access held;
    Access tried;
    bool waits;
};
const LockCase kLockCases[] = {
    {Access::Read, Access::Read, false},
    {Access::Read, Access::Write, true},
    {Access::Write, Access::Read, true},
    {Access::Write, Access::Write, true},
};

const char* name(Access a) { return a == Access::Read ? "read" : "write"; }

TEST(With, ThreadsOfOneProcessShareReadsAndExcludeWrites) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    for (const auto& c : kLockCases) {
        SCOPED_TRACE(std::string(name(c.held)) + " held, " + name(c.tried) + " tried");
        ThreadHolder holder(store, c.held);
        Attempt attempt(store, c.tried);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(attempt.ran(), !c.waits);
        holder.release();
        auto r = attempt.finish();
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_TRUE(attempt.ran());
    }
}

TEST(With, ProcessesShareReadsAndExcludeWrites) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    for (const auto& c : kLockCases) {
        SCOPED_TRACE(std::string(name(c.held)) + " held by another process, " + name(c.tried) + " tried");
        Helper helper(c.held == Access::Read ? "hold-read" : "hold-write", tmp.path());
        ASSERT_EQ(helper.line(), "held");
        Attempt attempt(store, c.tried);
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(attempt.ran(), !c.waits);
        helper.release();
        EXPECT_EQ(helper.line(), "ok");
        auto r = attempt.finish();
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_TRUE(attempt.ran());
    }
}

// A waiter tries again whenever a section of its process ends, whichever
// directory it was on: the ends of another directory's sections let no
// waiter in while the lock it needs is held.
TEST(With, SectionsEndingElsewhereLetNoWaiterIn) {
    TempDir tmp;
    auto store = storeAt(tmp.path() + "/a");
    auto other = storeAt(tmp.path() + "/b");
    createCoordination(store);
    createCoordination(other);
    for (const auto& c : kLockCases) {
        if (!c.waits) continue;
        SCOPED_TRACE(std::string(name(c.held)) + " held, " + name(c.tried) + " tried");
        ThreadHolder holder(store, c.held);
        Attempt attempt(store, c.tried);
        for (int i = 0; i < 50; ++i) {
            for (Access access : {Access::Read, Access::Write})
                ASSERT_TRUE(other.With(Context::background(), access, [](const std::string&) -> Result<void> {
                    return {};
                }));
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_FALSE(attempt.ran());
        holder.release();
        auto r = attempt.finish();
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_TRUE(attempt.ran());
    }
}

// Threads and processes meet on the same lock: while one thread reads and
// another waits to write, a writer in another process waits too.
TEST(With, WaitingWriterKeepsTheReaderOfItsProcessLocked) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    ThreadHolder reader(store, Access::Read);
    Attempt localWriter(store, Access::Write);
    std::this_thread::sleep_for(100ms);
    Helper other("write", tmp.path());
    EXPECT_EQ(other.line(500ms), std::nullopt) << "another process wrote while this process held a read";
    EXPECT_FALSE(localWriter.ran());
    reader.release();
    EXPECT_EQ(other.line(), "ran");
    EXPECT_EQ(other.line(), "ok");
    EXPECT_TRUE(localWriter.finish());
}

// A coordination file this process cannot write opens read-only in SQLite,
// and a read-only handle's BEGIN EXCLUSIVE locks nothing: the write must be
// refused at once rather than run beside the holder.
TEST(With, WriteRefusesAReadOnlyCoordinationFileUnderAHeldLock) {
    for (std::string_view held : {"hold-read", "hold-write"}) {
        SCOPED_TRACE(held);
        TempDir tmp;
        auto store = storeAt(tmp.path());
        createCoordination(store);
        Helper holder(held, tmp.path());
        ASSERT_EQ(holder.line(), "held");
        ASSERT_EQ(::chmod((tmp / ".nimbra-coordination.sqlite").c_str(), 0400), 0);

        Helper writer("write-unprivileged", tmp.path());
        auto line = writer.line(5s);
        ASSERT_TRUE(line) << "the write neither ran nor failed within 5 s";
        EXPECT_NE(*line, "ran") << "a write ran while another process held the lock";
        EXPECT_NE(line->find("not writable"), std::string::npos) << *line;
        EXPECT_EQ(WEXITSTATUS(writer.wait()), 1);

        holder.release();
        EXPECT_EQ(holder.line(), "ok");
    }
}

// Connections are kept between sections; once the directory is replaced,
// sections lock the new coordination file, which another process sees.
TEST(With, SectionsFollowADirectoryThatWasReplaced) {
    TempDir tmp;
    const std::string dir = tmp / "data";
    auto store = storeAt(dir);
    auto write = [&] {
        return store.With(Context::background(), Access::Write, [](const std::string&) -> Result<void> { return {}; });
    };
    ASSERT_TRUE(write());
    ASSERT_TRUE(store.With(Context::background(), Access::Read, [](const std::string&) -> Result<void> { return {}; }));
    std::filesystem::rename(dir, tmp / "old");
    ASSERT_TRUE(write());  // creates the new directory and its coordination file

    for (std::string_view held : {"hold-read", "hold-write"}) {
        SCOPED_TRACE(held);
        Helper holder(held, dir);
        ASSERT_EQ(holder.line(), "held");
        Attempt attempt(store, Access::Write);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(attempt.ran()) << "a write ran beside another process's lock on the new file";
        holder.release();
        EXPECT_EQ(holder.line(), "ok");
        EXPECT_TRUE(attempt.finish());
    }
}

// A holder killed inside its section leaves no lock behind, kept connections
// of this process or not.
TEST(With, AKilledHolderReleasesTheLock) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    for (std::string_view held : {"hold-read", "hold-write"}) {
        SCOPED_TRACE(held);
        Helper holder(held, tmp.path());
        ASSERT_EQ(holder.line(), "held");
        holder.kill();
        for (auto access : {Access::Read, Access::Write}) {
            auto r = store.With(Context::background(), access, [](const std::string&) -> Result<void> { return {}; });
            EXPECT_TRUE(r) << r.error().text();
        }
    }
}

// Many threads of two processes on one directory's records: writers exclude
// each other and every reader, no reader sees a half-written record, and no
// update is lost. Then the directory is reset under both processes, whose
// kept connections name the old file; a third process that only knows the
// new file joins, and all three still exclude each other there.
TEST(With, ThreadsOfSeveralProcessesHammerOneDirectory) {
    TempDir tmp;
    const std::string dir = tmp / "data";
    auto store = storeAt(dir);
    createCoordination(store);
    constexpr int kPerProcess = kHammerWriters * kHammerWritesEach;
    auto count = [](const std::string& d) {
        auto n = readHammerCount(d);
        EXPECT_TRUE(n) << n.error().text();
        return n ? *n : -1;
    };

    Helper first("hammer", dir);
    first.release();
    auto own = hammer(store);
    EXPECT_TRUE(own) << own.error().text();
    EXPECT_EQ(first.line(30s), "ok");
    EXPECT_EQ(count(dir), 2 * kPerProcess);

    // The reset: the directory is moved away and a new one made in its
    // place, the way a person or another release would do it.
    const std::string old = tmp / "data-old";
    std::filesystem::rename(dir, old);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    int fd = ::open((dir + "/" + std::string(kCoordinationFile)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    Helper second("hammer", dir);
    first.release();
    second.release();
    own = hammer(store);
    EXPECT_TRUE(own) << own.error().text();
    EXPECT_EQ(first.line(30s), "ok");
    EXPECT_EQ(second.line(30s), "ok");
    EXPECT_EQ(count(dir), 3 * kPerProcess);
    EXPECT_EQ(count(old), 2 * kPerProcess) << "a section wrote into the directory that was moved away";
}

// A holder killed inside its write section leaves nothing beside the
// coordination file: no journal for the next opener to find and roll back.
TEST(With, AKilledWriterLeavesNoFileBehind) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    Helper holder("hold-write", tmp.path());
    ASSERT_EQ(holder.line(), "held");
    holder.kill();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(tmp.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::string(kCoordinationFile)});
}

TEST(With, CancelledContextEndsTheWait) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    ThreadHolder holder(store, Access::Write);
    auto ctx = Context::background();
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    auto r = store.With(ctx, Access::Write, [&](const std::string&) -> Result<void> {
        ran = true;
        return {};
    });
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_FALSE(ran);
    // Before the ten seconds a lock is waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST(With, GivesUpWithLocalStorageBusyAfterTenSeconds) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    ThreadHolder holder(store, Access::Read);
    bool ran = false;
    auto start = std::chrono::steady_clock::now();
    auto r = store.With(Context::background(), Access::Write, [&](const std::string&) -> Result<void> {
        ran = true;
        return {};
    });
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "local_storage_busy");
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_FALSE(ran);
    EXPECT_GE(waited, 10s);
}

TEST(With, OperationErrorIsReturnedUnchanged) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    for (auto access : {Access::Write, Access::Read}) {
        auto r = store.With(Context::background(), access,
                            [](const std::string&) -> Result<void> { return fail("local_work_input_invalid", 400); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "local_work_input_invalid");
    }
}

TEST(With, DirectoryWithURISyntaxOpensItsOwnFile) {
    TempDir tmp;
    const std::string dir = tmp / "odd%20name?mode=ro&immutable=1#frag";
    auto store = storeAt(dir);
    bool ran = false;
    ASSERT_TRUE(store.With(Context::background(), Access::Write, [&](const std::string& d) -> Result<void> {
        ran = true;
        return writeJSON(d + "/probe.json", protocol::Value(1));
    }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(std::filesystem::file_size(dir + "/.nimbra-coordination.sqlite"), 0u);
    std::vector<std::string> top;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) top.push_back(e.path().filename());
    EXPECT_EQ(top, std::vector<std::string>{"odd%20name?mode=ro&immutable=1#frag"});
    // The lock on that file really excludes: a write waits for a read.
    ThreadHolder holder(store, Access::Read);
    Attempt writer(store, Access::Write);
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(writer.ran());
    holder.release();
    EXPECT_TRUE(writer.finish());
}

// ---- Atomic writes and bounded reads -----------------------------------------------

TEST(WriteJSON, WritesCompactSortedJSONWithOneLineFeedAndMode0600) {
    TempDir tmp;
    const std::string path = tmp / "doc.json";
    ASSERT_TRUE(writeJSON(path, protocol::Object{{"b", 1}, {"a", protocol::Array{true, "<&>"}}}));
    EXPECT_EQ(test::readFile(path), "{\"a\":[true,\"<&>\"],\"b\":1}\n");
    EXPECT_EQ(test::fileMode(path), 0600);
    ::chmod(path.c_str(), 0644);
    ASSERT_TRUE(writeJSON(path, protocol::Value("x")));
    EXPECT_EQ(test::readFile(path), "\"x\"\n");
    EXPECT_EQ(test::fileMode(path), 0600);
}

// A kept value is handed out again only for the very bytes it was read from:
// each step rewrites the file (in place or by a replace, as a writer does)
// and the read must see exactly what the file now holds.
TEST(ReadJSONValueKept, FollowsEveryChangeOfTheFile) {
    TempDir tmp;
    const std::string path = tmp / "selection.json";
    const std::string other = tmp / "other.json";
    struct Step {
        const char* name;
        std::optional<std::string> content;  // nullopt: the file is removed
        std::optional<std::string> want;     // the value's compact text; nullopt: no file
        const char* code = nullptr;          // the error instead
    } steps[] = {
        {"first read", R"({"revision":1,"active":"A"})", R"({"active":"A","revision":1})"},
        {"same bytes again", R"({"revision":1,"active":"A"})", R"({"active":"A","revision":1})"},
        {"same length, another byte", R"({"revision":2,"active":"A"})", R"({"active":"A","revision":2})"},
        {"no longer JSON", R"({"revision":2,"active":)", std::nullopt, "invalid JSON"},
        {"a second value", R"({"revision":2} {})", std::nullopt, "native_record_invalid"},
        {"removed", std::nullopt, std::nullopt},
        {"the first bytes back", R"({"revision":1,"active":"A"})", R"({"active":"A","revision":1})"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.content) {
            test::writeFile(other, *step.content);
            ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        } else {
            std::filesystem::remove(path);
        }
        auto read = detail::readJSONValueKept(path);
        if (step.code != nullptr) {
            ASSERT_FALSE(read);
            EXPECT_TRUE(read.error().text().find(step.code) != std::string::npos) << read.error().text();
            continue;
        }
        ASSERT_TRUE(read) << read.error().text();
        ASSERT_EQ(read->has_value(), step.want.has_value());
        if (step.want) {
            EXPECT_EQ(*protocol::Encode(**read), *step.want);
        }
        // The plain read agrees with the kept one at every step.
        auto plain = detail::readJSONValue(path);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->has_value(), read->has_value());
    }
}

std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string n = e.path().filename();
        if (n.starts_with(".nimbra-") && n.ends_with(".tmp")) out.push_back(n);
    }
    return out;
}

TEST(WriteJSON, FailedRenameKeepsTheTargetAndLeavesNoTemporary) {
    TempDir tmp;
    const std::string target = tmp / "target";
    test::writeFile(target + "/inside", "kept");  // a non-empty directory cannot be replaced
    auto r = writeJSON(target, protocol::Object{{"a", 1}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("native_atomic_save: ")) << r.error().text();
    EXPECT_EQ(r.error().code(), "internal_error");
    EXPECT_EQ(test::readFile(target + "/inside"), "kept");
    EXPECT_TRUE(temporaries(tmp.path()).empty());

    auto missing = writeJSON(tmp / "no/such/dir/x.json", protocol::Value(1));
    EXPECT_FALSE(missing);

    // A NUL byte would cut the name short: nothing is written under the cut name.
    EXPECT_FALSE(writeJSON(tmp / std::string("cut\0.json", 9), protocol::Value(1)));
    EXPECT_FALSE(std::filesystem::exists(tmp / "cut"));
    EXPECT_TRUE(temporaries(tmp.path()).empty());
}

TEST(WriteJSON, CrashBeforeRenameLeavesTheOldContentWhole) {
    TempDir tmp;
    const std::string target = tmp / "target.json";
    ASSERT_TRUE(writeJSON(target, protocol::Object{{"old", true}}));
    Helper crashing("crash-write", tmp.path());
    int status = crashing.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(test::readFile(target), "{\"old\":true}\n");
    // The crash came after the flush: the complete new text sits in the
    // temporary, which nothing renamed.
    auto left = temporaries(tmp.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(test::readFile(tmp / left[0]), "{\"new\":true}\n");
}

// Every file under dir (symbolic links not followed) whose name says it is a
// temporary of Nimbra's, relative to dir.
std::vector<std::string> temporariesBelow(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string n = e.path().filename();
        if (n.starts_with(".nimbra-") && n.ends_with(".tmp"))
            out.push_back(std::filesystem::relative(e.path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(StaleTemporaries, NamesAreOnlyTheAtomicWritersOwn) {
    for (std::string_view name : {".nimbra-0123456789abcdef.tmp", ".nimbra-a2a-0123456789abcdef.tmp",
                                  ".nimbra-init-fedcba9876543210.tmp"})
        EXPECT_TRUE(storeTemporaryName(name)) << name;
    for (std::string_view name : {".nimbra-0123456789ABCDEF.tmp", ".nimbra-0123456789abcde.tmp",
                                  ".nimbra-notes.tmp", ".nimbra-read-AbC123", "state.json.nimbra-0123456789abcdef.tmp",
                                  ".nimbra-other-0123456789abcdef.tmp", ".nimbra-0123456789abcdef.json",
                                  ".nimbra-coordination.sqlite"})
        EXPECT_FALSE(storeTemporaryName(name)) << name;
}

// Writers of the data directory killed before their rename, one round after
// another: the next command's first write section removes what each left,
// the records keep their earlier content, and files that are not such
// leftovers (a writer still at work, other names, links, directories) stay.
TEST(StaleTemporaries, TheNextCommandRemovesWhatAKilledWriterLeft) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    ASSERT_TRUE(store.With(Context::background(), Access::Write, [](const std::string& d) -> Result<void> {
        return uploadNativeRecordWithin(d, "kept", protocol::Value("old"));
    }));
    const std::vector<std::string> foreign = {".nimbra-notes.tmp", "draft.tmp", ".nimbra-0123456789ABCDEF.tmp",
                                              "native-v2/.nimbra-a2a-0123.tmp"};
    for (const auto& name : foreign) test::writeFile(tmp / name, "theirs");
    std::filesystem::create_directories(tmp / ".nimbra-00000000000000aa.tmp");
    TempDir outside;
    test::writeFile(outside / "target", "theirs");
    std::filesystem::create_symlink(outside / "target", tmp / ".nimbra-00000000000000bb.tmp");
    const std::vector<std::string> staying = temporariesBelow(tmp.path());

    for (int round = 0; round < 3; ++round) {
        for (std::string_view writer : {"record", "root", "a2a", "init"}) {
            SCOPED_TRACE(std::string(writer) + " in round " + std::to_string(round));
            Helper killed("crash-in-section:" + std::string(writer), tmp.path());
            const int status = killed.wait();
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
            ASSERT_GT(temporariesBelow(tmp.path()).size(), staying.size());

            Helper next("write", tmp.path());
            ASSERT_EQ(next.line(), "ran");
            ASSERT_EQ(next.line(), "ok");
            EXPECT_EQ(temporariesBelow(tmp.path()), staying);
        }
    }
    protocol::Value kept;
    ASSERT_TRUE(readJSON(connectionRecordPath(tmp.path(), "kept"), kept));
    EXPECT_EQ(kept, protocol::Value("old"));
    for (const auto& name : foreign) EXPECT_EQ(test::readFile(tmp / name), "theirs") << name;
    EXPECT_EQ(test::readFile(outside / "target"), "theirs");

    // A writer still at work keeps its temporary through the next command,
    // and finishes its write after it.
    Helper busy("hold-temporary", tmp.path());
    ASSERT_EQ(busy.line(), "holding");
    ASSERT_EQ(temporariesBelow(tmp.path()).size(), staying.size() + 1);
    Helper next("write", tmp.path());
    ASSERT_EQ(next.line(), "ran");
    ASSERT_EQ(next.line(), "ok");
    EXPECT_EQ(temporariesBelow(tmp.path()).size(), staying.size() + 1);
    busy.release();
    ASSERT_EQ(busy.line(), "ok");
    EXPECT_EQ(test::readFile(tmp / "busy.json"), "{\"new\":true}\n");
    EXPECT_EQ(temporariesBelow(tmp.path()), staying);
}

TEST(WriteJSON, ReadersNeverSeeAHalfWrittenRecord) {
    TempDir tmp;
    auto store = storeAt(tmp.path());
    createCoordination(store);
    Helper writer("writer-loop", tmp.path());
    int seen = 0;
    while (writer.running()) {
        auto r = store.With(Context::background(), Access::Read, [&](const std::string& d) -> Result<void> {
            protocol::Value v;
            if (!TRY(readJSON(connectionRecordPath(d, "torn"), v))) return {};
            if (!v.isString() || v.string().size() != 512 * 1024 ||
                v.string().find_first_not_of(v.string()[0]) != std::string::npos)
                return failPlain("torn record");
            ++seen;
            return {};
        });
        // A writer that takes the lock back at once may keep a polling reader
        // out for the whole wait on a loaded machine; that is no torn read.
        if (!r && r.error().code() == "local_storage_busy") continue;
        ASSERT_TRUE(r) << r.error().text();
    }
    EXPECT_EQ(writer.line(), "ok");
    EXPECT_GT(seen, 0);
}

struct NamedTarget {
    std::string name;
    static constexpr auto jsonFields = std::tuple{protocol::field("name", &NamedTarget::name)};
};

TEST(ReadJSON, ReadsOneValueWithinTheLimit) {
    TempDir tmp;
    using Target = NamedTarget;
    Target t;
    auto missing = readJSON(tmp / "absent.json", t);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    test::writeFile(tmp / "one.json", "{\"Name\":\"n\",\"other\":[1.50]}\n \t");
    auto one = readJSON(tmp / "one.json", t);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_TRUE(*one);
    EXPECT_EQ(t.name, "n");  // unknown members ignored, names matched without case
    protocol::Value v;
    ASSERT_TRUE(readJSON(tmp / "one.json", v));
    EXPECT_EQ(v.find("other")->array()[0].number().text, "1.50");

    test::writeFile(tmp / "two.json", "{} {}");
    test::writeFile(tmp / "big.json", "\"" + std::string(kMaxJSONFileBytes - 1, 'x') + "\"");
    for (const char* name : {"two.json", "big.json"}) {
        auto r = readJSON(tmp / name, v);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error().code(), "native_record_invalid") << name;
        EXPECT_EQ(r.error().status(), 409);
    }
    // Exactly 8 MiB is still read.
    test::writeFile(tmp / "limit.json", "\"" + std::string(kMaxJSONFileBytes - 3, 'x') + "\"\n");
    EXPECT_TRUE(readJSON(tmp / "limit.json", v));

    test::writeFile(tmp / "broken.json", "{\"name\":");
    auto broken = readJSON(tmp / "broken.json", t);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code(), "internal_error");
    test::writeFile(tmp / "shape.json", "{\"name\":5}");
    EXPECT_FALSE(readJSON(tmp / "shape.json", t));
    EXPECT_FALSE(readJSON(tmp.path(), v));  // a directory is no file
    // A FIFO is refused at once rather than waited on for a writer.
    ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);
    auto fifo = readJSON(tmp / "fifo.json", v);
    ASSERT_FALSE(fifo);
    EXPECT_NE(fifo.error().text().find("not a regular file"), std::string::npos) << fifo.error().text();
}

// A storage failure keeps its code (none: internal_error) and carries, as the
// reason a report shows, what failed on which path in the system's words.
TEST(StorageFailures, NameThePathAndTheSystemsReason) {
    TempDir tmp;
    test::writeFile(tmp / "file", "x");
    const std::string missing = tmp / "missing";
    auto written = writeJSON(missing + "/r.json", protocol::Value(1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code(), "internal_error");
    EXPECT_TRUE(written.error().reason().starts_with("create " + missing + "/.nimbra-")) << written.error().reason();
    EXPECT_TRUE(written.error().reason().ends_with(".tmp: No such file or directory")) << written.error().reason();

    auto made = makeDirectories(tmp / "file/sub");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().reason(), "mkdir " + (tmp / "file") + ": Not a directory");

    auto read = readFileLimited(tmp.path(), 10);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason(), "read " + tmp.path() + ": not a regular file");

    auto opened = openSQLite(tmp / "none.sqlite", Access::Read);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code(), "internal_error");
    EXPECT_EQ(opened.error().reason(), "open " + (tmp / "none.sqlite") + ": sqlite error 14: unable to open database file");

    // A failure inside a statement names the database it ran on.
    test::writeFile(tmp / "db.sqlite", "");
    auto db = *openSQLite(tmp / "db.sqlite", Access::Read);
    auto refused = db.exec("CREATE TABLE t(x)");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().reason().starts_with(tmp / "db.sqlite" + ": sqlite error 8")) << refused.error().reason();
}

TEST(Exists, TellsAbsenceFromFailure) {
    TempDir tmp;
    test::writeFile(tmp / "f", "");
    EXPECT_EQ(exists(tmp / "f"), true);
    EXPECT_EQ(exists(tmp / "none"), false);
    ::mkdir((tmp / "closed").c_str(), 0700);
    test::writeFile(tmp / "closed/f", "");
    ::chmod((tmp / "closed").c_str(), 0);
    auto r = exists(tmp / "closed/f");
    if (::geteuid() != 0) {
        EXPECT_FALSE(r);
    }
    ::chmod((tmp / "closed").c_str(), 0700);
}

}  // namespace
}  // namespace nimbra::native
