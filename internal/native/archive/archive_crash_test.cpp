// A writer killed inside its archive transaction leaves a hot journal behind;
// the archive's reads still answer and the unfinished write is gone, also
// in a data directory that can no longer be written.
#include <linux/capability.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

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

// Drops, for the calling thread, the capabilities that let root ignore file modes.
bool dropFileAccessOverride() {
    if (::geteuid() != 0) return true;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) data[cap / 32].effective &= ~(1u << (cap % 32));
    return ::syscall(SYS_capset, &header, data) == 0;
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

// A data directory that cannot be written (a read-only mount, a directory
// without write permission): the archive's reads answer under the shared
// lock, with or without a journal a killed writer left (which stays), and
// create or remove nothing.
TEST_F(ArchiveCrash, ReadsOfADirectoryThatCannotBeWrittenStillAnswer) {
    for (const bool killedWriter : {false, true}) {
        SCOPED_TRACE(killedWriter ? "after a writer was killed" : "after a clean write");
        configure({"s1"});
        ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"kept","message":{"t":"kept"}})"));
        const std::string id = sessionOf("s1");
        if (killedWriter) {
            int status = crashWriter(dir_.path());
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        }
        const std::string archive = std::filesystem::path(databasePath()).parent_path();
        auto listing = [](const std::string& directory) {
            std::vector<std::string> out;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
                out.push_back(entry.path().string());
            std::sort(out.begin(), out.end());
            return out;
        };
        const auto before = listing(dir_.path());
        const std::string journal = databasePath() + "-journal";
        const auto journalSize = killedWriter ? std::filesystem::file_size(journal) : 0;
        ASSERT_EQ(::chmod(archive.c_str(), 0500), 0);
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
        Result<protocol::Value> settings = protocol::Value(), listed = protocol::Value(), window = protocol::Value();
        std::thread reader([&] {
            ASSERT_TRUE(dropFileAccessOverride());
            settings = ArchiveSettings(ctx_, store_);
            listed = ArchiveList(ctx_, store_, {});
            window = ArchiveExport(ctx_, store_, {.archiveSessionId = id});
        });
        reader.join();
        ::chmod(dir_.path().c_str(), 0700);
        ::chmod(archive.c_str(), 0700);
        ASSERT_TRUE(settings) << settings.error().text();
        EXPECT_NE(test::encoded(*settings).find(R"("enabled":true)"), std::string::npos);
        ASSERT_TRUE(listed) << listed.error().text();
        ASSERT_EQ(listed->find("items")->array().size(), 1u);
        EXPECT_EQ(test::encoded(*listed->find("items")->array().at(0).find("messageCount")), "1");
        ASSERT_TRUE(window) << window.error().text();
        EXPECT_EQ(*window->find("messages")->array().at(0).findString("messageId"), "kept");
        EXPECT_EQ(listing(dir_.path()), before);
        if (killedWriter) {
            EXPECT_EQ(std::filesystem::file_size(journal), journalSize);
        }
        EXPECT_EQ(rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    }
}

}  // namespace
}  // namespace nimbra::native
