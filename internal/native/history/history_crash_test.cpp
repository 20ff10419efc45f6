// A writer killed inside a large transaction leaves a hot journal behind;
// the reads that follow still answer, and the unfinished write is gone.
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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

}  // namespace
}  // namespace nimbra::native
