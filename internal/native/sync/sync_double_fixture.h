// Test support for private sync against the service double over TLS: a
// seeded identity and its runtime on the double, with looks into the double's
// request log, and for archive sync two archived sessions of "codex" allowed
// in full and the identity's accounts on the double.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include "identityformat/sign.h"
#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/archive/archive_test_support.h"
#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/service_double_suite.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native::test {

using protocol::Value;
using namespace std::chrono_literals;

inline constexpr const char* kAccount = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
inline constexpr const char* kOtherAccount = "3f2504e0-4f89-41d3-9a0c-0305e82c3302";

// The double shared by a suite, an identity seeded on it, the store and a
// runtime bound to the double, with looks into the double's request log.
class SyncDoubleFixture : public ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        store_ = *NewStore(dir_.path(), double_->endpoint());
        runtime_ = newRuntime();
        owner_ = scope().Owner;
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }
    // Whether the fixture's own set-up ended the test.
    bool stopped() const { return !ready(); }

    std::shared_ptr<Runtime> newRuntime() const {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        auto made = NewRuntime(*NewStore(dir_.path(), config.endpoint), config,
                               ConnectionOptions{.HTTPClient = double_->client(5s)});
        EXPECT_TRUE(made) << made.error().text();
        return made ? *made : nullptr;
    }
    ChoiceScope scope() const { return *choiceScope(ctx_, store_); }

    // Seeds the identity's accounts on the double: list is their JSON array.
    void accounts(const std::string& list) const {
        double_->control("/control/state",
                         R"({"accountWork":{"accounts":{")" + identity_.subject + R"(":)" + list + "}}}");
    }
    // Observes one message of a codex session as local work; its work id.
    std::string observeWork(std::string sessionId, std::string sourceId, std::string excerpt) {
        WorkObservationInput input{
            .host = "codex",
            .sessionId = std::move(sessionId),
            .sourceId = std::move(sourceId),
            .kind = "message",
            .source = WorkSource{.kind = "host-event", .messageId = "m1"},
            .content = WorkContent{.excerpt = std::move(excerpt), .retained = "excerpt", .availableFromHost = true},
        };
        auto result = ObserveWork(ctx_, store_, input);
        EXPECT_TRUE(result) << result.error().text();
        return result ? *result->findString("workId") : "";
    }

    // The states of the items of a pass, joined with ",".
    static std::string states(const Value& pass) {
        std::string out;
        for (const Value& item : pass.find("items")->array()) {
            if (!out.empty()) out += ",";
            out += *item.findString("state");
        }
        return out;
    }
    // The account calls the double received since the last clear, by last path part.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (path.starts_with("/v2/account-")) out.push_back(path.substr(path.rfind('/') + 1));
        }
        return out;
    }
    // The bodies of the double's requests to path.
    std::vector<std::string> bodies(std::string_view path) const {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry.find("body")->string());
        return out;
    }
    void clearLog() const { double_->control("/control/log/clear", "{}"); }
    // One failure of the next request to path, as the members describe it.
    void fault(std::string_view path, std::string_view members) const {
        double_->fault("POST", path, std::string(members).insert(0, R"("times":1,)"));
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    SeededIdentity identity_;
    Store store_ = *NewStore(dir_.path(), "https://service.test");
    std::shared_ptr<Runtime> runtime_;
    std::string owner_;
};

class ArchiveDoubleFixture : public SyncDoubleFixture {
protected:
    void SetUp() override {
        SyncDoubleFixture::SetUp();
        if (stopped()) return;
        seedAccounts({kAccount, kOtherAccount});
        ArchiveInput input{.enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "s1"}, {"codex", "s2"}}};
        ASSERT_TRUE(configureArchive(ctx_, store_, std::nullopt, input));
        capture("s1", "m1", "hello");
        capture("s2", "m1", "other");
        for (const char* s : {"s1", "s2"})
            ids_.push_back(
                *ArchiveFindSession(ctx_, store_, {.host = "codex", .sessionId = s})->findString("archiveSessionId"));
        saveLevel({ids_[0], ids_[1]});
    }

    ArchiveUpload engine() const { return ArchiveUpload(*runtime_); }

    // Seeds accounts of the given ids on the double's endpoint.
    void seedAccounts(const std::vector<std::string>& ids) const {
        std::string list;
        for (const auto& a : ids)
            list += std::string(list.empty() ? "" : ",") + R"({"accountId":")" + a + R"(","endpoint":")" +
                    double_->endpoint() + R"("})";
        accounts("[" + list + "]");
    }
    void saveLevel(std::vector<std::string> sessions) {
        UploadPrivacySelection selection{.level = "conversation-archive"};
        if (!sessions.empty()) {
            selection.includeFullConversations = true;
            selection.sessionIds = std::move(sessions);
        } else {
            selection.level = "work-content";
        }
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, selection, scope());
        ASSERT_TRUE(saved) << saved.error().text();
    }
    void capture(const std::string& session, const std::string& messageId, const std::string& text) {
        auto input = decodeArchiveCapture(
            *protocol::Encode(Value(protocol::Object{{"host", Value("codex")},
                                                     {"sessionId", Value(session)},
                                                     {"messageId", Value(messageId)},
                                                     {"message", Value(protocol::Object{{"text", Value(text)}})}})));
        ASSERT_TRUE(input) << input.error().text();
        auto done = CaptureArchiveMessage(ctx_, store_, *input);
        ASSERT_TRUE(done) << done.error().text();
    }

    static ArchiveUploadChoice choice(std::vector<std::string> sessions, std::string target = kAccount) {
        return ArchiveUploadChoice{.ChoiceID = *identityformat::RandomUUID(),
                                   .Enabled = true,
                                   .TargetAccountID = std::move(target),
                                   .ArchiveSessionIDs = std::move(sessions)};
    }
    std::string choose(const ArchiveUploadChoice& input) {
        return test::code(engine().ChooseReviewed(ctx_, scope(), input));
    }
    void select() { ASSERT_EQ(choose(choice({ids_[0]})), "ok"); }
    Value storedChoice() { return *engine().Settings(ctx_)->find("choice"); }

    Value flush(const std::string& id = "") {
        auto done = engine().Flush(ctx_, id);
        EXPECT_TRUE(done) << done.error().text();
        return done ? *done : Value();
    }
    Value archivesState() const { return *double_->controlGet("/control/state").find("accountArchives"); }
    std::string dbPath() const { return dir_ / "conversation-archive/sync.sqlite"; }
    std::vector<std::string> jobs() const {
        return test::sqliteRows(dbPath(),
                                "SELECT state||'|'||coalesce(error_code,'')||'|'||(SELECT count(*) FROM sync_chunks "
                                "WHERE job_id=id) FROM sync_jobs ORDER BY created_at,rowid");
    }
    std::string onlyJob() const { return test::sqliteRows(dbPath(), "SELECT id FROM sync_jobs").at(0); }

    std::vector<std::string> ids_;
};

// The journal record of the archive deletion of job.
inline protocol::Value deletionRecord(const Store& store, const std::string& owner, const std::string& job) {
    protocol::Value record;
    (void)store.With(Context::background(), Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(readJSON(connectionRecordPath(directory, uploadCloudDeleteKey(store.endpoint(), owner, "archive",
                                                                          {.TargetAccountID = kAccount, .ID = job})),
                     record));
        return {};
    });
    return record;
}

}  // namespace nimbra::native::test
