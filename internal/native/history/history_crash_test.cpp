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

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbra::native
