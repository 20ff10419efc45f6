// Test support: a data directory with a real identity, a runtime over it,
// recorded works, the saved upload level and a work sync database made
// through access with the create flag.
#pragma once

#include "native/archive/archive_test_support.h"
#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/initialization/initialization_local.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native::test {

class SyncFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = InitializeFromCommandLine(ctx_, store_);
        ASSERT_TRUE(made) << made.error().text();
        owner_ = *made->identity.findString("id");
        runtime_ = *NewRuntime(store_, configurationFor(dir_.path()));
    }
    void TearDown() override { runtime_->Close(); }

    std::string syncPath() const { return dir_ / "work-history/sync.sqlite"; }
    std::vector<std::string> syncRows(const std::string& sql) const { return sqliteRows(syncPath(), sql); }
    WorkUpload engine() const { return WorkUpload(*runtime_); }
    ChoiceScope scope() const { return *choiceScope(ctx_, store_); }

    void saveLevel(std::string level, std::vector<std::string> sessions = {}) {
        UploadPrivacySelection selection{.level = std::move(level)};
        if (!sessions.empty()) {
            selection.includeFullConversations = true;
            selection.sessionIds = std::move(sessions);
        }
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, selection, scope());
        ASSERT_TRUE(saved) << saved.error().text();
    }

    // Writes the stored work choice (creating the database) and runs sql
    // with ? bound to the owner and the endpoint as often as it names them.
    void saveChoice(const std::string& body, const std::string& sql = "") {
        auto done =
            engine().access(ctx_, std::nullopt, "", Access::Write, true,
                            [&](const Database* db, const std::string& owner) -> Result<void> {
                                TRY(rowsMaps(ctx_, *db, "INSERT OR REPLACE INTO work_sync_choices VALUES(?,?,?)",
                                             {owner, std::string(kEndpoint), body}));
                                if (!sql.empty()) TRY(db->exec(sql));
                                return {};
                            });
        ASSERT_TRUE(done) << done.error().text();
    }

    std::string archiveSyncPath() const { return dir_ / "conversation-archive/sync.sqlite"; }
    std::vector<std::string> archiveRows(const std::string& sql) const { return sqliteRows(archiveSyncPath(), sql); }
    ArchiveUpload archives() const { return ArchiveUpload(*runtime_); }

    // Writes the stored archive choice (creating the database) and runs sql.
    void saveArchiveChoice(const std::string& body, const std::string& sql = "") {
        auto done =
            archives().access(ctx_, std::nullopt, "", Access::Write, true,
                              [&](const Database* db, const std::string& owner) -> Result<void> {
                                  TRY(rowsMaps(ctx_, *db, "INSERT OR REPLACE INTO sync_choices VALUES(?,?,?)",
                                               {owner, std::string(kEndpoint), body}));
                                  if (!sql.empty()) TRY(db->exec(sql));
                                  return {};
                              });
        ASSERT_TRUE(done) << done.error().text();
    }

    // Turns the conversation archive on for the given sessions of "codex";
    // their archive session ids in order.
    std::vector<std::string> archiveSessions(const std::vector<std::string>& sessions) {
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{}};
        for (const auto& s : sessions) input.sessions->push_back({"codex", s});
        auto done = configureArchive(ctx_, store_, std::nullopt, input);
        EXPECT_TRUE(done) << done.error().text();
        std::vector<std::string> ids;
        for (const auto& s : sessions) {
            auto found = ArchiveFindSession(ctx_, store_, ArchiveQuery{.host = "codex", .sessionId = s});
            ids.push_back(found && found->isAnyObject() ? *found->findString("archiveSessionId") : "");
        }
        return ids;
    }
    // Captures one message of "codex" session s with the given text.
    void captureMessage(const std::string& s, const std::string& messageId, const std::string& text) {
        auto input = decodeArchiveCapture(*protocol::Encode(protocol::Value(protocol::Object{
            {"host", protocol::Value("codex")},
            {"sessionId", protocol::Value(s)},
            {"messageId", protocol::Value(messageId)},
            {"message", protocol::Value(protocol::Object{{"text", protocol::Value(text)}})}})));
        ASSERT_TRUE(input) << input.error().text();
        auto done = CaptureArchiveMessage(ctx_, store_, *input);
        ASSERT_TRUE(done) << done.error().text();
    }

    // One message observation of session s1 on codex; its work id.
    std::string observe(std::string sourceId, std::string excerpt, std::string occurredAt = "") {
        WorkObservationInput input{
            .host = "codex",
            .sessionId = "s1",
            .sourceId = std::move(sourceId),
            .kind = "message",
            .occurredAt = std::move(occurredAt),
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = std::move(excerpt), .retained = "excerpt", .availableFromHost = true},
        };
        auto result = ObserveWork(ctx_, store_, input);
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result->findString("workId") : "";
    }

    protocol::Value work(const std::string& workId) {
        auto got = WorkGet(ctx_, store_, WorkQuery{.workId = workId, .limit = 1});
        EXPECT_TRUE(got) << got.error().text();
        return got ? *got->find("work") : protocol::Value();
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store store_ = *NewStore(dir_.path(), kEndpoint);
    std::string owner_;
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace nimbra::native::test
