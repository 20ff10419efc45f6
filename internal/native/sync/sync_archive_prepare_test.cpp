// Snapshot preparation: the chunk boundaries, what decides whether a window
// may leave, the job's source revision, title and selection, and the final
// write's re-checks.
#include <gtest/gtest.h>

#include "localdata/redaction.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr const char* kT = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr const char* kScope = "5d1f3c2a-7b6e-4f80-9a1b-2c3d4e5f6a7b";

TEST(ArchiveSplit, ChunksNeverCutACharacter) {
    const std::size_t K = kArchiveChunkBytes;
    std::string fourByte = std::string(K - 2, 'a') + "\xF0\x9F\x98\x80" + "b";
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::size_t> sizes;
    } cases[] = {
        {"empty", "", {}},
        {"exactly one chunk", std::string(K, 'a'), {K}},
        {"one byte more", std::string(K + 1, 'a'), {K, 1}},
        {"a four-byte character at the boundary", fourByte, {K - 2, 5}},
        {"a two-byte character across it", std::string(K - 1, 'a') + "\xC3\xA9", {K - 1, 2}},
    };
    for (const auto& c : cases) {
        auto chunks = archiveSplitUTF8(c.bytes);
        ASSERT_TRUE(chunks) << c.name;
        std::vector<std::size_t> sizes;
        std::string joined;
        for (const auto& chunk : *chunks) {
            sizes.push_back(chunk.size());
            joined += chunk;
        }
        EXPECT_EQ(sizes, c.sizes) << c.name;
        EXPECT_EQ(joined, c.bytes) << c.name;
    }
    EXPECT_EQ(fourByte.substr(K - 2, 1), archiveSplitUTF8(fourByte)->at(1).substr(0, 1));

    std::string largest(kArchiveSnapshotMaxBytes, 'x');
    auto split = archiveSplitUTF8(largest);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->size(), kArchiveSnapshotMaxBytes / K);
    largest.push_back('x');
    EXPECT_EQ(test::code(archiveSplitUTF8(largest)), "local_archive_snapshot_too_large");
    EXPECT_EQ(test::code(archiveSplitUTF8(std::string(K + 1, '\x80'))), "local_archive_snapshot_invalid");
}

class ArchivePrepare : public test::SyncFixture {
public:
    void SetUp() override {
        test::SyncFixture::SetUp();
        ids_ = archiveSessions({"s1", "s2"});
        captureMessage("s1", "m1", "hello");
        captureMessage("s1", "m2", "world");
    }
    // The stored choice selecting sessions (a JSON list body) with kScope for s1.
    void choose(const std::string& sessions, const std::string& choiceId = "c1") {
        saveArchiveChoice(R"({"choiceId":")" + choiceId + R"(","enabled":true,"targetAccountId":")" + kT +
                          R"(","archiveSessionIds":)" + sessions + R"(,"scopeIds":{")" + ids_[0] + R"(":")" + kScope +
                          R"("},"revision":1})");
    }
    void chooseFirst() { choose("[\"" + ids_[0] + "\"]"); }
    Result<Value> prepare(const std::string& id, int64_t after = 0) {
        return archives().Prepare(ctx_, {}, id, after);
    }
    std::string state(const Result<Value>& answer) {
        if (!answer) return std::string(answer.error().code());
        const std::string* s = answer->findString("state");
        return s ? *s : "job";
    }
    std::vector<std::string> ids_;
};

TEST_F(ArchivePrepare, RefusesBadInputAndAnswersWhatIsNotSelected) {
    std::string upper = ids_[0];
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string bare = ids_[0];
    std::erase(bare, '-');
    EXPECT_EQ(state(prepare(upper)), "not-selected");
    EXPECT_EQ(state(prepare(bare)), "archive_sync_input_invalid");
    EXPECT_EQ(state(prepare(ids_[0], -1)), "archive_sync_input_invalid");
    EXPECT_EQ(state(prepare(ids_[0], 9007199254740991)), "not-selected");
    EXPECT_FALSE(std::filesystem::exists(archiveSyncPath()));

    choose("[\"" + ids_[0] + "\",1]");
    EXPECT_EQ(state(prepare(ids_[0])), "not-selected");
    choose("[\"" + ids_[0] + "\",\"" + ids_[1] + "\"]");
    // No message: empty, whatever the privacy settings say.
    EXPECT_EQ(*protocol::Encode(*prepare(ids_[1])),
              R"({"state":"empty","archiveSessionId":")" + ids_[1] + R"(","networkStarted":false})");
    EXPECT_EQ(state(prepare(ids_[0])), "upload_privacy_conversation_scope_not_allowed");
    saveLevel("conversation-archive", {ids_[1]});
    EXPECT_EQ(state(prepare(ids_[0])), "upload_privacy_conversation_scope_not_allowed");
    // A session without a canonical scope id.
    saveLevel("conversation-archive", {ids_[0], ids_[1]});
    captureMessage("s2", "m1", "x");
    EXPECT_EQ(state(prepare(ids_[1])), "archive_sync_scope_changed");
    EXPECT_TRUE(archiveRows("SELECT id FROM sync_jobs").empty());
}

TEST_F(ArchivePrepare, StoresTheJobWithItsChunksOnceAndAnswersItAgain) {
    chooseFirst();
    saveLevel("conversation-archive", {ids_[0]});
    auto first = prepare(ids_[0]);
    ASSERT_TRUE(first) << first.error().text();
    const Value& job = *first->find("job");
    EXPECT_TRUE(first->find("nextAfter")->isNull());
    EXPECT_EQ(*job.findString("state"), "prepared");
    const std::string id = *job.findString("id");
    const auto revision = archiveRows("SELECT typeof(source_revision)||'|'||source_revision FROM sync_jobs");
    ASSERT_EQ(revision.size(), 1u);
    EXPECT_TRUE(revision[0].starts_with("integer|")) << revision[0];

    // The chunks joined are the snapshot document.
    std::string joined;
    for (const std::string& chunk : archiveRows("SELECT content FROM sync_chunks ORDER BY sequence")) joined += chunk;
    Value document = *protocol::Parse(joined);
    EXPECT_EQ(*document.findString("format"), "nimbra-private-conversation-v1");
    EXPECT_EQ(*document.findString("nimbraId"), owner_);
    EXPECT_EQ(document.find("messages")->array().size(), 2u);
    EXPECT_EQ(*document.find("completeConversation"), Value(false));
    EXPECT_FALSE(document.find("localOnly"));
    EXPECT_TRUE(document.find("selectedCoverage"));

    // Title from host and date; the selection names the host's session.
    const Value session = *document.find("session");
    const std::string title = "codex \u00b7 " + session.findString("updatedAt")->substr(0, 10) + "\u7684\u5bf9\u8bdd";
    EXPECT_EQ(archiveRows("SELECT title FROM sync_jobs"), std::vector<std::string>{title});
    EXPECT_EQ(archiveRows("SELECT selection_json FROM sync_jobs"),
              std::vector<std::string>{std::string(R"({"scopeId":")") + kScope +
                                       R"(","sessionIds":["s1"],"workspaceId":"unknown"})"});

    auto again = prepare(ids_[0]);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again->find("job")->findString("id"), id);
    EXPECT_EQ(archiveRows("SELECT count(*) FROM sync_chunks"), std::vector<std::string>{"1"});

    // A later window of the same revision gets the text form.
    auto later = prepare(ids_[0], 1);
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(*later->find("job")->find("sourceRevision"), Value(std::string(
                                                                 *protocol::Encode(*session.find("revision")) +
                                                                 ":1:2:done")));
}

TEST_F(ArchivePrepare, ADeletedJobOfTheScopeStopsTheSession) {
    chooseFirst();
    saveLevel("conversation-archive", {ids_[0]});
    archiveRows("INSERT INTO sync_jobs VALUES('old','" + owner_ + "','" + std::string(test::kEndpoint) +
                "','3f2504e0-4f89-41d3-9a0c-0305e82c3309','" + ids_[0] + "',1,'" + kScope +
                "','c0','t','{}','deleted',1,'a','a',NULL)");
    EXPECT_EQ(*protocol::Encode(*prepare(ids_[0])),
              R"({"state":"owner-deleted","archiveSessionId":")" + ids_[0] + R"(","networkStarted":false})");
}

ArchivePrepare* current = nullptr;

TEST_F(ArchivePrepare, AChoiceSavedMeanwhileStoresNoJob) {
    chooseFirst();
    saveLevel("conversation-archive", {ids_[0]});
    current = this;
    testhooks::beforeArchiveJobStore = [] { current->choose("[\"" + current->ids_[0] + "\"]", "c2"); };
    auto prepared = prepare(ids_[0]);
    testhooks::beforeArchiveJobStore = nullptr;
    EXPECT_EQ(state(prepared), "archive_sync_scope_changed");
    EXPECT_TRUE(archiveRows("SELECT id FROM sync_jobs").empty());
}

TEST_F(ArchivePrepare, AWorkTitleIsCutTo240Units) {
    chooseFirst();
    saveLevel("conversation-archive", {ids_[0]});
    const std::string work = observe("o1", "x");
    // The observation's work belongs to codex session s1, as the archived session does.
    test::sqliteRows(dir_ / "work-history/history.sqlite",
                     "UPDATE work_sessions SET title='" + std::string(300, 'T') + "' WHERE id='" + work + "'");
    ASSERT_TRUE(prepare(ids_[0]));
    EXPECT_EQ(archiveRows("SELECT length(title) FROM sync_jobs"), std::vector<std::string>{"240"});
}

}  // namespace
}  // namespace nimbra::native
