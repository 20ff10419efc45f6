// A writer killed inside a large transaction leaves a hot journal behind;
// the reads that follow still answer, and the unfinished write is gone.
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "native/history/history_ingress.h"
#include "native/history/history_test_support.h"

extern char** environ;

namespace nimbra::native {
namespace {

using protocol::Value;

// A fresh copy of this program that sees NIMBRA_HISTORY_CRASH_DIR writes a
// large transaction into that directory's history and kills itself before
// the commit.
const bool kCrashHelper = [] {
    const char* dir = std::getenv("NIMBRA_HISTORY_CRASH_DIR");
    if (dir == nullptr) return false;
    auto store = NewStore(dir, "");
    if (!store) std::_Exit(2);
    auto ctx = Context::background();
    (void)historyWrite(ctx, *store, std::nullopt, "", [&](const Database& db, const std::string&) -> Result<void> {
        const std::string filler(8192, 'x');
        for (int i = 0; i < 4000; ++i)
            TRY(rowsMaps(ctx, db,
                         "INSERT INTO work_observations (id, work_id, source_id, revision, kind, observed_at, "
                         "source_json, details_json) VALUES (?, 'w', ?, 0, 'message', 't', '{}', ?)",
                         {"crash-" + std::to_string(i), std::to_string(i), "\"" + filler + "\""}));
        ::raise(SIGKILL);
        return {};
    });
    std::_Exit(3);
}();

WorkObservationInput loopMessage(const std::string& sourceId) {
    return WorkObservationInput{
        .host = "codex",
        .sessionId = "s1",
        .sourceId = sourceId,
        .kind = "message",
        .source = WorkSource{.kind = "host-event", .messageId = sourceId},
        .content = WorkContent{.excerpt = "kept " + sourceId, .retained = "excerpt", .availableFromHost = true},
    };
}

// A fresh copy of this program that sees NIMBRA_HISTORY_KILL_LOOP_DIR writes
// in a loop, as a host and the ingress command do: an observation, a queued
// delivery, and every third turn a drain of the queue. It prints each id on
// its own line once the write that stores it has returned, so the line is
// the acknowledgement; it runs until it is killed.
const bool kKillLoopHelper = [] {
    const char* dir = std::getenv("NIMBRA_HISTORY_KILL_LOOP_DIR");
    const char* round = std::getenv("NIMBRA_HISTORY_KILL_LOOP_ROUND");
    if (dir == nullptr || round == nullptr) return false;
    auto store = NewStore(dir, "");
    if (!store) std::_Exit(2);
    auto ctx = Context::background();
    for (int i = 0;; ++i) {
        const std::string id = std::string(round) + "-" + std::to_string(i);
        auto observed = ObserveWork(ctx, *store, loopMessage("c" + id));
        if (!observed) std::_Exit(4);
        std::printf("c%s\n", id.c_str());
        auto queued =
            RecordHostIngress(ctx, *store, HostIngressInput{"d" + id, loopMessage("d" + id)});
        if (!queued) std::_Exit(5);
        std::printf("d%s\n", id.c_str());
        std::fflush(stdout);
        if (i % 3 == 2 && !DrainHostIngress(ctx, *store, "")) std::_Exit(6);
    }
}();

int crashWriter(const std::string& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("NIMBRA_HISTORY_CRASH_DIR=" + dir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "history-crash";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// Drops, for the calling thread, the capabilities that let root ignore file modes.
bool dropFileAccessOverride() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
}

class Crash : public test::HistoryFixture {};

TEST_F(Crash, ReadsAnswerAfterAWriterWasKilledInsideItsTransaction) {
    const std::string workId = *observe(message("a", "kept")).findString("workId");
    int status = crashWriter(dir_.path());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(std::filesystem::exists(databasePath() + "-journal"));

    // What every read-only open meets until the journal is rolled back.
    {
        auto db = *openSQLite(databasePath(), Access::Read);
        auto refused = rowsMaps(ctx_, db, "SELECT count(*) FROM work_sessions");
        ASSERT_FALSE(refused);
        EXPECT_EQ(sqliteResultCode(refused.error()), SQLITE_READONLY_ROLLBACK);
    }

    auto listed = WorkList(ctx_, store_, {});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->find("items")->array().size(), 1u);
    auto page = WorkGet(ctx_, store_, {.workId = workId});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->find("observations")->array().size(), 1u);
    EXPECT_EQ(rows("SELECT count(*) FROM work_observations"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    // Writes go on from there.
    observe(message("b", "after"));
    EXPECT_EQ(WorkGet(ctx_, store_, {.workId = workId})->find("observations")->array().size(), 2u);
}

// A directory that cannot be written (a read-only mount, a directory without
// write permission) keeps the journal; its reads still answer, without the
// unfinished write, and leave the directory as it was.
TEST_F(Crash, ReadsOfADirectoryThatCannotBeWrittenLeaveOutTheUnfinishedWrite) {
    const std::string workId = *observe(message("a", "kept")).findString("workId");
    int status = crashWriter(dir_.path());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    const std::string history = std::filesystem::path(databasePath()).parent_path();
    const auto before = std::filesystem::file_size(databasePath() + "-journal");
    ASSERT_EQ(::chmod(history.c_str(), 0500), 0);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
    Result<Value> listed = Value(), page = Value();
    std::thread reader([&] {
        ASSERT_TRUE(dropFileAccessOverride());
        listed = WorkList(ctx_, store_, {});
        page = WorkGet(ctx_, store_, {.workId = workId});
    });
    reader.join();
    ::chmod(dir_.path().c_str(), 0700);
    ::chmod(history.c_str(), 0700);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->find("items")->array().size(), 1u);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->find("observations")->array().size(), 1u);
    EXPECT_EQ(std::filesystem::file_size(databasePath() + "-journal"), before);
    // Once the directory can be written again, the first read rolls it back in place.
    EXPECT_EQ(WorkGet(ctx_, store_, {.workId = workId})->find("observations")->array().size(), 1u);
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// The writer's acknowledgements so far, read from its output until `until`.
void readAcknowledged(int fd, std::chrono::steady_clock::time_point until, std::string& pending,
                      std::set<std::string>& acknowledged) {
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return;
        char buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto newline = pending.find('\n'); newline != std::string::npos; newline = pending.find('\n')) {
            acknowledged.insert(pending.substr(0, newline));
            pending.erase(0, newline + 1);
        }
    }
}

// A writer killed at any point of its loop (inside a transaction, inside a
// commit's flushes, between a write and its acknowledgement) loses nothing it
// acknowledged: the next command recovers on its own, every acknowledged
// observation and delivery is stored exactly once, and no journal or
// temporary file is left once that command ran.
TEST_F(Crash, AWriterKilledAtAnyPointLosesNothingItAcknowledged) {
    const std::string home = dir_.path() + "-home";
    std::filesystem::create_directories(home);
    struct RemoveHome {
        const std::string& path;
        ~RemoveHome() { std::filesystem::remove_all(path); }
    } removeHome{home};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
        env.emplace_back(entry);
    }
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
        env.push_back(std::string(name) + "=" + home);
    env.push_back("NIMBRA_HISTORY_KILL_LOOP_DIR=" + dir_.path());
    std::mt19937 random(20261219);
    std::set<std::string> acknowledged;
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> roundEnv = env;
        roundEnv.push_back("NIMBRA_HISTORY_KILL_LOOP_ROUND=" + std::to_string(round));
        std::vector<char*> envp;
        for (auto& e : roundEnv) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        char name[] = "history-kill-loop";
        char* argv[] = {name, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string pending;
        // Until its first acknowledgement (a sanitized build starts slowly),
        // then a random moment of its loop.
        const std::size_t before = acknowledged.size();
        for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             acknowledged.size() == before && std::chrono::steady_clock::now() < until;)
            readAcknowledged(out[0], std::chrono::steady_clock::now() + std::chrono::milliseconds(50), pending,
                             acknowledged);
        const bool started = acknowledged.size() > before;
        readAcknowledged(out[0], std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 40000),
                         pending, acknowledged);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended by itself: " << status;
        ASSERT_TRUE(started) << "the writer acknowledged nothing within a minute";
        readAcknowledged(out[0], std::chrono::steady_clock::now() + std::chrono::seconds(1), pending, acknowledged);
        ::close(out[0]);

        // The next command recovers on its own and finishes the queue.
        auto drained = DrainHostIngress(ctx_, store_, "");
        ASSERT_TRUE(drained) << drained.error().text();
        EXPECT_FALSE(std::filesystem::exists(databasePath() + "-journal"));
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
            EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
    // At least one acknowledgement a round, most rounds more.
    ASSERT_GE(acknowledged.size(), 25u);
    std::map<std::string, int> stored;
    for (const auto& line : rows("SELECT source_id, count(*) FROM work_observations GROUP BY source_id")) {
        auto bar = line.find('|');
        stored[line.substr(0, bar)] = std::stoi(line.substr(bar + 1));
    }
    for (const auto& [source, count] : stored) EXPECT_EQ(count, 1) << source << " is stored more than once";
    for (const auto& id : acknowledged) EXPECT_EQ(stored.count(id), 1u) << id << " was acknowledged and is lost";
    EXPECT_EQ(rows("SELECT count(*) FROM host_observation_ingress"), std::vector<std::string>{"0"});
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace nimbra::native
