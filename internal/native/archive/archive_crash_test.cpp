// A writer killed inside its archive transaction leaves a hot journal behind;
// the archive's reads still answer and the unfinished write is gone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"

extern char** environ;

namespace nimbra::native {
namespace {

// A fresh copy of this program that sees NIMBRA_ARCHIVE_CRASH_DIR writes a
// large transaction into that directory's archive and kills itself before
// the commit.
const bool kArchiveCrashHelper = [] {
    const char* dir = std::getenv("NIMBRA_ARCHIVE_CRASH_DIR");
    if (dir == nullptr) return false;
    auto store = NewStore(dir, "");
    if (!store) std::_Exit(2);
    auto ctx = Context::background();
    (void)archiveAccess(ctx, *store, std::nullopt, "", Access::Write,
                        [&](const Database* db, const std::string&) -> Result<void> {
                            const std::string filler(8192, 'x');
                            TRY(rowsMaps(ctx, *db, "DELETE FROM archive_messages"));
                            for (int i = 0; i < 4000; ++i)
                                TRY(rowsMaps(ctx, *db,
                                             "INSERT INTO archive_messages (session_id, message_id, captured_at, "
                                             "body_json) VALUES ('x', ?, 't', ?)",
                                             {std::to_string(i), "\"" + filler + "\""}));
                            ::raise(SIGKILL);
                            return {};
                        });
    std::_Exit(3);
}();

int crashWriter(const std::string& dir) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("NIMBRA_ARCHIVE_CRASH_DIR=" + dir);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char name[] = "archive-crash";
    char* argv[] = {name, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

class ArchiveCrash : public test::ArchiveFixture {};

TEST_F(ArchiveCrash, ReadsAnswerAfterAWriterWasKilledInsideItsTransaction) {
    configure({"s1"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"kept","message":{"t":"kept"}})"));
    const std::string id = sessionOf("s1");
    int status = crashWriter(dir_.path());
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(std::filesystem::exists(databasePath() + "-journal"));
    {
        auto db = *openSQLite(databasePath(), Access::Read);
        auto refused = rowsMaps(ctx_, db, "SELECT count(*) FROM archive_messages");
        ASSERT_FALSE(refused);
        EXPECT_EQ(sqliteResultCode(refused.error()), SQLITE_READONLY_ROLLBACK);
    }

    auto settings = ArchiveSettings(ctx_, store_);
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_NE(test::encoded(*settings).find(R"("enabled":true)"), std::string::npos);
    auto listed = ArchiveList(ctx_, store_, {});
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(test::encoded(*listed->find("items")->array().at(0).find("messageCount")), "1");
    auto window = ArchiveExport(ctx_, store_, {.archiveSessionId = id});
    ASSERT_TRUE(window) << window.error().text();
    EXPECT_EQ(*window->find("messages")->array().at(0).findString("messageId"), "kept");
    EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"after"})"));
    EXPECT_EQ(rows("SELECT count(*) FROM archive_messages"), std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace nimbra::native
