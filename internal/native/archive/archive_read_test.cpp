// Reading the archive back: pages, export and snapshot windows, lookups,
// cleanup and deletion with the cancellation of queued uploads.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/archive/archive_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

class ArchiveReading : public test::ArchiveFixture {
protected:
    // A stored message of archive session id with the given sequence and body.
    void storeMessage(const std::string& id, int64_t sequence, const std::string& body,
                      const std::string& capturedAt = "2026-01-01T00:00:00.000Z") {
        rows("INSERT INTO archive_messages (sequence, session_id, message_id, captured_at, body_json) VALUES (" +
             std::to_string(sequence) + ",'" + id + "','m" + std::to_string(sequence) + "','" + capturedAt + "','" +
             body + "')");
    }

    std::vector<int64_t> sequences(const Value& window) {
        std::vector<int64_t> out;
        for (const auto& m : window.find("messages")->array()) out.push_back(integer(*m.find("sequence")));
        return out;
    }
};

TEST_F(ArchiveReading, AnEmptyDirectoryListsAnEmptyPage) {
    auto page = ArchiveList(ctx_, store_, {.after = "no cursor is checked here"});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(encoded(*page), R"({"nimbraId":")" + owner_ + R"(","items":[],"nextAfter":null,"localOnly":true})");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "conversation-archive"));
    test::TempDir bare;
    EXPECT_EQ(encoded(*ArchiveList(ctx_, *NewStore(bare.path(), ""), {})),
              R"({"nimbraId":null,"items":[],"nextAfter":null,"localOnly":true})");
}

TEST_F(ArchiveReading, ThirtyOneSessionsComeInTwoPages) {
    std::vector<std::string> sessions;
    for (int i = 0; i < 31; ++i) sessions.push_back("s" + std::to_string(i));
    configure(sessions);  // one time for all: the order falls to the ids
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s7","messageId":"m1"})"));
    auto first = ArchiveList(ctx_, store_, {});
    ASSERT_TRUE(first) << first.error().text();
    const auto& items = first->find("items")->array();
    ASSERT_EQ(items.size(), 30u);
    EXPECT_EQ(*items[0].findString("sessionId"), "s7");  // updated last
    EXPECT_EQ(encoded(*items[0].find("messageCount")), "1");
    EXPECT_EQ(encoded(*items[1].find("messageCount")), "0");
    for (std::size_t i = 2; i < items.size(); ++i)
        EXPECT_LT(*items[i - 1].findString("archiveSessionId"), *items[i].findString("archiveSessionId"));
    const std::string next = *first->findString("nextAfter");
    EXPECT_EQ(next, *items[29].findString("updatedAt") + "|" + *items[29].findString("archiveSessionId"));
    auto second = ArchiveList(ctx_, store_, {.after = next});
    ASSERT_TRUE(second) << second.error().text();
    ASSERT_EQ(second->find("items")->array().size(), 1u);
    EXPECT_TRUE(second->find("nextAfter")->isNull());
    std::set<std::string> seen;
    for (const auto& item : items) seen.insert(*item.findString("archiveSessionId"));
    EXPECT_FALSE(seen.contains(*second->find("items")->array()[0].findString("archiveSessionId")));
    // A third part of a cursor is ignored.
    EXPECT_EQ(second->find("items")->array().size(),
              ArchiveList(ctx_, store_, {.after = next + "|extra"})->find("items")->array().size());

    struct Case {
        ArchiveQuery query;
        const char* code;
    } cases[] = {
        {{.after = "no bar"}, "local_archive_cursor_invalid"},
        {{.after = "|id"}, "local_archive_cursor_invalid"},
        {{.after = "time|"}, "local_archive_cursor_invalid"},
        {{.after = std::string(201, 'x')}, "local_archive_input_invalid"},
        {{.limit = 101}, "local_archive_input_invalid"},
        {{.limit = -1}, "local_archive_input_invalid"},
        {{.nimbraId = "XQID1OTHER"}, "local_archive_identity_changed"},
        {{.limit = 100}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(ArchiveList(ctx_, store_, c.query)), c.code) << c.query.after;
}

TEST_F(ArchiveReading, ExportAndSnapshotWindows) {
    configure({"s1", "empty"});
    const std::string id = sessionOf("s1");
    for (int64_t s : {5, 6, 9})
        storeMessage(id, s, R"({"message":{"n":)" + std::to_string(s) + R"(},"exclusions":[]})");

    auto first = ArchiveExport(ctx_, store_, {.archiveSessionId = id, .limit = 2});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(sequences(*first), (std::vector<int64_t>{5, 6}));
    EXPECT_EQ(encoded(*first->find("nextAfter")), "6");
    EXPECT_EQ(*first->findString("coverage"), kArchiveExportCoverage);
    EXPECT_EQ(encoded(first->find("messages")->array()[0]),
              R"({"sequence":5,"messageId":"m5","capturedAt":"2026-01-01T00:00:00.000Z","exclusions":[],)"
              R"("message":{"n":5}})");
    EXPECT_EQ(encoded(*first->find("session")->find("messageCount")), "3");
    EXPECT_EQ(first->find("selectedCoverage"), nullptr);
    auto rest = ArchiveExport(ctx_, store_, {.archiveSessionId = id, .afterSequence = 6, .limit = 2});
    EXPECT_EQ(sequences(*rest), (std::vector<int64_t>{9}));
    EXPECT_TRUE(rest->find("nextAfter")->isNull());
    EXPECT_EQ(*rest->find("completeConversation"), Value(false));

    auto snapshot = ArchiveSnapshot(ctx_, store_, {.archiveSessionId = id, .afterSequence = 5});
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(sequences(*snapshot), (std::vector<int64_t>{6, 9}));
    EXPECT_EQ(*snapshot->findString("coverage"), kArchiveSnapshotCoverage);
    EXPECT_EQ(encoded(*snapshot->find("selectedCoverage")),
              R"({"afterSequence":5,"throughSequence":9,"sourceMessages":3,"hasEarlier":true,"hasLater":false})");
    auto empty = ArchiveSnapshot(ctx_, store_, {.archiveSessionId = sessionOf("empty")});
    EXPECT_EQ(encoded(*empty->find("selectedCoverage")),
              R"({"afterSequence":0,"throughSequence":0,"sourceMessages":0,"hasEarlier":false,"hasLater":false})");
    EXPECT_TRUE(empty->find("messages")->array().empty());

    struct Case {
        ArchiveQuery query;
        const char* code;
    } cases[] = {
        {{.archiveSessionId = id, .limit = 101}, "local_archive_input_invalid"},
        {{.archiveSessionId = id, .afterSequence = -1}, "local_archive_input_invalid"},
        {{.archiveSessionId = "not-a-uuid"}, "local_archive_input_invalid"},
        {{.archiveSessionId = "{" + id + "}"}, "local_archive_session_unavailable"},  // parses, finds nothing
        {{.archiveSessionId = "00000000-0000-0000-0000-000000000000"}, "local_archive_session_unavailable"},
        {{.nimbraId = "XQID1OTHER", .archiveSessionId = id}, "local_archive_identity_changed"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(code(ArchiveExport(ctx_, store_, c.query)), c.code) << c.query.archiveSessionId;
}

TEST_F(ArchiveReading, ASnapshotStopsBeforeTheByteBound) {
    configure({"s1"});
    const std::string id = sessionOf("s1");
    const std::string large(7 * 1024 * 1024, 'a');
    for (int64_t s = 1; s <= 5; ++s) storeMessage(id, s, R"({"message":{"t":")" + large + R"("},"exclusions":[]})");
    auto first = ArchiveSnapshot(ctx_, store_, {.archiveSessionId = id});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(sequences(*first), (std::vector<int64_t>{1, 2, 3, 4}));
    EXPECT_EQ(*first->find("selectedCoverage")->find("hasLater"), Value(true));
    EXPECT_EQ(encoded(*first->find("selectedCoverage")->find("throughSequence")), "4");
    auto next = ArchiveSnapshot(ctx_, store_, {.archiveSessionId = id, .afterSequence = 4});
    EXPECT_EQ(sequences(*next), (std::vector<int64_t>{5}));
    EXPECT_EQ(*next->find("selectedCoverage")->find("hasLater"), Value(false));

    // A first message over the bound on its own is still taken.
    rows("DELETE FROM archive_messages");
    storeMessage(id, 10, R"({"message":{"t":")" + std::string(33 * 1024 * 1024, 'b') + R"("},"exclusions":[]})");
    storeMessage(id, 11, R"({"message":{"t":"small"},"exclusions":[]})");
    auto alone = ArchiveSnapshot(ctx_, store_, {.archiveSessionId = id});
    EXPECT_EQ(sequences(*alone), (std::vector<int64_t>{10}));
    EXPECT_EQ(*alone->find("selectedCoverage")->find("hasLater"), Value(true));
}

TEST_F(ArchiveReading, CredentialsStayExcludedOnTheWayOut) {
    configure({"s1"});
    const std::string id = sessionOf("s1");
    ASSERT_TRUE(
        capture(R"({"host":"codex","sessionId":"s1","messageId":"m1","message":{"password":"hunter2hunter2"}})"));
    // A body stored before today's rules knew a credential form.
    const std::string old = R"({"message":{"note":"see"},"parts":[{"token":"abc123abc123abc123"}],"exclusions":[]})";
    storeMessage(id, 7, old);
    for (bool snapshot : {false, true}) {
        auto window = archiveMaterial(ctx_, store_, {.archiveSessionId = id}, snapshot);
        ASSERT_TRUE(window) << window.error().text();
        const std::string text = encoded(*window);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
        EXPECT_EQ(text.find("abc123"), std::string::npos);
        const auto& messages = window->find("messages")->array();
        EXPECT_EQ(encoded(*messages[0].find("exclusions")), R"([{"path":"$.message.password","kind":"credential"}])");
        EXPECT_EQ(encoded(*messages[1].find("exclusions")), R"([{"path":"$.parts[0].token","kind":"credential"}])");
        EXPECT_EQ(encoded(*messages[1].find("parts")), R"([{"token":"[excluded credential]"}])");
    }
    EXPECT_EQ(rows("SELECT body_json FROM archive_messages WHERE sequence=7"), std::vector<std::string>{old});
}

TEST_F(ArchiveReading, DescribeAndFind) {
    configure({"s1"});
    const std::string id = sessionOf("s1");
    auto described = ArchiveDescribe(ctx_, store_, {.archiveSessionId = id});
    ASSERT_TRUE(described) << described.error().text();
    EXPECT_EQ(*described->findString("sessionId"), "s1");
    EXPECT_EQ(*described->findString("coverage"), "captured-host-messages-only");
    EXPECT_TRUE(ArchiveDescribe(ctx_, store_, {.archiveSessionId = "6f1c1a60-0d7e-4a44-9d7a-2f0c2e7f4b11"})->isNull());
    EXPECT_EQ(code(ArchiveDescribe(ctx_, store_, {.archiveSessionId = "6f1c1a60"})), "local_archive_input_invalid");
    EXPECT_EQ(*ArchiveFindSession(ctx_, store_, {.host = "codex", .sessionId = "s1"})->findString("archiveSessionId"),
              id);
    EXPECT_TRUE(ArchiveFindSession(ctx_, store_, {.host = "codex", .sessionId = "s2"})->isNull());
    EXPECT_EQ(code(ArchiveFindSession(ctx_, store_, {.host = "codex"})), "local_archive_input_invalid");
}

TEST_F(ArchiveReading, CleanupAppliesTheChosenRetention) {
    // Without a retention nothing is written, not even the database.
    EXPECT_EQ(encoded(*ArchiveCleanup(ctx_, store_, {})),
              R"({"nimbraId":")" + owner_ + R"(","deletedMessages":0,"localOnly":true})");
    EXPECT_FALSE(std::filesystem::exists(databasePath()));
    configure({"s1"});
    const std::string id = sessionOf("s1");
    storeMessage(id, 1, R"({"exclusions":[]})", "2001-01-01T00:00:00.000Z");
    storeMessage(id, 2, R"({"exclusions":[]})", "2999-01-01T00:00:00.000Z");
    EXPECT_EQ(encoded(*ArchiveCleanup(ctx_, store_, {})),
              R"({"nimbraId":")" + owner_ + R"(","deletedMessages":0,"localOnly":true})");
    configure({"s1"}, 30);
    storeMessage(id, 3, R"({"exclusions":[]})", "2001-01-01T00:00:00.000Z");
    EXPECT_EQ(encoded(*ArchiveCleanup(ctx_, store_, {})),
              R"({"nimbraId":")" + owner_ + R"(","deletedMessages":1,"localOnly":true})");
    EXPECT_EQ(rows("SELECT group_concat(sequence) FROM archive_messages"), std::vector<std::string>{"2"});
    EXPECT_EQ(code(ArchiveCleanup(ctx_, store_, {.nimbraId = "XQID1OTHER"})), "local_archive_identity_changed");
}

class ArchiveDeletion : public ArchiveReading {
protected:
    std::string queuePath() const { return dir_ / "conversation-archive/sync.sqlite"; }

    // A queue of private sync with only the columns a cancellation touches.
    void makeQueue(bool withChunks = true) {
        test::writeFile(queuePath(), "");
        ::chmod(queuePath().c_str(), 0644);
        test::sqliteRows(queuePath(),
                         "CREATE TABLE sync_jobs (id TEXT PRIMARY KEY, owner_id TEXT, endpoint TEXT, archive_id TEXT, "
                         "state TEXT, updated_at TEXT);" +
                             std::string(withChunks ? "CREATE TABLE sync_chunks (job_id TEXT);" : ""));
    }
    void queueJob(const std::string& job, const std::string& owner, const std::string& endpoint,
                  const std::string& archiveId) {
        test::sqliteRows(queuePath(), "INSERT INTO sync_jobs VALUES ('" + job + "','" + owner + "','" + endpoint +
                                          "','" + archiveId +
                                          "','queued','2001-01-01T00:00:00.000Z');"
                                          "INSERT INTO sync_chunks VALUES ('" +
                                          job + "')");
    }
};

TEST_F(ArchiveDeletion, TheOnlySelectedSessionTurnsTheArchiveOff) {
    configure({"s1", "s2"});
    const std::string s1 = sessionOf("s1"), s2 = sessionOf("s2");
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"a"})"));
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"b"})"));
    auto first = ArchiveDelete(ctx_, store_, {.archiveSessionId = s1});
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(encoded(*first), R"({"nimbraId":")" + owner_ + R"(","archiveSessionId":")" + s1 +
                                   R"(","deletedMessages":2,"hostOriginalsChanged":false,)"
                                   R"("cloudReplicasChanged":false,"localOnly":true})");
    EXPECT_EQ(rows("SELECT settings_json FROM archive_preferences"),
              std::vector<std::string>{R"({"enabled":true,"sessions":[{"host":"codex","sessionId":"s2"}],)"
                                       R"("autoCleanAfterDays":null})"});
    EXPECT_EQ(rows("SELECT count(*) FROM archive_messages"), std::vector<std::string>{"0"});
    // The deleted session is no longer captured.
    EXPECT_EQ(*capture(R"({"host":"codex","sessionId":"s1","messageId":"c"})")->findString("reason"), "not-selected");

    ASSERT_TRUE(ArchiveDelete(ctx_, store_, {.archiveSessionId = s2}));
    EXPECT_EQ(rows("SELECT settings_json FROM archive_preferences"),
              std::vector<std::string>{R"({"enabled":false,"sessions":[],"autoCleanAfterDays":null})"});
    EXPECT_EQ(code(ArchiveDelete(ctx_, store_, {.archiveSessionId = s2})), "local_archive_session_unavailable");
    EXPECT_EQ(ArchiveDelete(ctx_, store_, {.archiveSessionId = s2}).error().status(), 404);
    EXPECT_EQ(code(ArchiveDelete(ctx_, store_, {.archiveSessionId = "x"})), "local_archive_input_invalid");
}

TEST_F(ArchiveDeletion, CancelsTheQueuedUploadsOfTheSessionOnly) {
    configure({"s1", "s2"});
    const std::string s1 = sessionOf("s1"), s2 = sessionOf("s2");
    makeQueue();
    queueJob("j1", owner_, "", s1);
    queueJob("j2", owner_, "", s2);
    queueJob("j3", "XQID1OTHER", "", s1);
    queueJob("j4", owner_, "https://elsewhere.example", s1);
    ASSERT_TRUE(ArchiveDelete(ctx_, store_, {.archiveSessionId = s1}));
    auto jobs = test::sqliteRows(queuePath(), "SELECT id, state, updated_at > '2002' FROM sync_jobs ORDER BY id");
    EXPECT_EQ(jobs, (std::vector<std::string>{"j1|local-deleted|1", "j2|queued|0", "j3|queued|0", "j4|queued|0"}));
    EXPECT_EQ(test::sqliteRows(queuePath(),
                               "SELECT group_concat(job_id) FROM (SELECT job_id FROM sync_chunks ORDER BY job_id)"),
              std::vector<std::string>{"j2,j3,j4"});
    struct stat st {};
    ASSERT_EQ(::stat(queuePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ArchiveDeletion, AFailedCancellationLeavesTheArchiveAsItWas) {
    configure({"s1"});
    const std::string s1 = sessionOf("s1");
    ASSERT_TRUE(capture(R"({"host":"codex","sessionId":"s1","messageId":"a"})"));
    makeQueue(false);  // no sync_chunks table
    auto refused = ArchiveDelete(ctx_, store_, {.archiveSessionId = s1});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_archive_queue_cancel_failed");
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_EQ(refused.error().text().rfind("local_archive_queue_cancel_failed: ", 0), 0u) << refused.error().text();
    EXPECT_EQ(rows("SELECT count(*) FROM archive_sessions"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT count(*) FROM archive_messages"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT json_extract(settings_json,'$.enabled') FROM archive_preferences"),
              std::vector<std::string>{"1"});
}

TEST_F(ArchiveDeletion, AChangedBindingRefusesTheChosenDeletion) {
    configure({"s1"});
    ChoiceScope stale{.Owner = "XQID1SOMEONEELSE"};
    EXPECT_EQ(code(archiveDelete(ctx_, store_, stale, {.archiveSessionId = sessionOf("s1")})),
              "native_choice_binding_changed");
    EXPECT_EQ(rows("SELECT count(*) FROM archive_sessions"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace nimbra::native
