// The pass the private sync scheduler runs, against the service double: not
// selected, paused by the connection's permission, a session pass that covers
// only its host session, and a scheduled pass fired by a hand-moved timer.
#include "native/sync/sync_private_pass.h"
#include "native/privatesync/private_sync.h"

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/archive/archive_capture.h"
#include "native/history/history_capture.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/sync/sync_double_fixture.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/service_double.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

using test::kAccount;

// Keeps every armed step so that the test runs it by hand.
struct KeptTimers final : SyncTimerSource {
    struct Kept final : SyncTimer {
        void Stop() override {}
    };
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> steps;
    std::unique_ptr<SyncTimer> After(std::chrono::milliseconds delay, std::function<void()> step) override {
        steps.emplace_back(delay, std::move(step));
        return std::make_unique<Kept>();
    }
};

class PrivatePass : public test::SyncDoubleFixture {
protected:
    void SetUp() override {
        SyncDoubleFixture::SetUp();
        if (stopped()) return;
        PrivateSync::of(*runtime_).setTimers(timers_);
        installPrivateSyncPass(*runtime_);
        accounts(std::string(R"([{"accountId":")") + kAccount + R"(","endpoint":")" + double_->endpoint() + R"("}])");
    }
    std::string observe(const std::string& session) {
        return observeWork(session, "src-" + session, "step of " + session);
    }
    void chooseWork(std::vector<std::string> ids) {
        ASSERT_TRUE(SetUploadPrivacyReviewed(ctx_, store_, UploadPrivacySelection{.level = "work-content"}, scope()));
        auto done = WorkUpload(*runtime_).ChooseReviewed(ctx_, scope(),
                                                         WorkUploadChoice{.choiceId = *identityformat::RandomUUID(),
                                                                          .enabled = true,
                                                                          .targetAccountId = kAccount,
                                                                          .workIds = std::move(ids),
                                                                          .includeExisting = true});
        ASSERT_TRUE(done) << done.error().text();
    }
    std::string pass(const std::string& host = "", const std::string& session = "") {
        auto done = host.empty() ? privateSyncPass(*runtime_, ctx_, std::nullopt, "", "")
                                 : privateSessionComplete(*runtime_, ctx_, scope(), host, session);
        return done ? *protocol::Encode(*protocol::Decoded(*done)) : std::string(done.error().code());
    }
    std::vector<std::string> workItems(const std::string& encoded) {
        std::vector<std::string> out;
        Value v = *protocol::Parse(encoded);
        for (const Value& result : v.find("results")->array())
            for (const Value& item : result.find("items")->array())
                out.push_back(*item.findString("workId") + ":" + *item.findString("state"));
        return out;
    }

    std::shared_ptr<KeptTimers> timers_ = std::make_shared<KeptTimers>();
};

TEST_F(PrivatePass, without_a_choice_nothing_is_selected_and_the_permission_off_pauses) {
    EXPECT_EQ(pass(), R"({"networkStarted":false,"state":"not-selected"})");
    EXPECT_EQ(pass("codex", "s1"), R"({"networkStarted":false,"state":"not-selected"})");

    // The person's permission off in the selection record: paused.
    auto done = store_.With(ctx_, Access::Write, [&](const std::string& directory) -> Result<void> {
        const std::string key = "native-selection:" + double_->endpoint();
        Value record;
        TRY(readJSON(connectionRecordPath(directory, key), record));
        record.find("permission")->object().insert_or_assign("enabled", false);
        return uploadNativeRecordWithin(directory, key, record);
    });
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(pass(), R"({"networkStarted":false,"state":"paused"})");
}

TEST_F(PrivatePass, a_session_pass_covers_only_its_host_session) {
    const std::string one = observe("s1");
    const std::string two = observe("s2");
    chooseWork({one, two});
    const std::string first = pass("codex", "s1");
    EXPECT_EQ(workItems(first), std::vector<std::string>{one + ":stored"}) << first;
    EXPECT_EQ(pass("codex", "s9"), R"({"results":[],"state":"processed"})");
    auto invalid = privateSessionComplete(*runtime_, ctx_, scope(), "", "s1");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), "work_sync_input_invalid");
    // The session passes left the schedule alone.
    EXPECT_TRUE(timers_->steps.empty());

    // A pinned scope that is no longer current refuses the pass.
    ChoiceScope moved = scope();
    moved.Revision += 1;
    auto refused = privateSessionComplete(*runtime_, ctx_, moved, "codex", "s2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native_connection_selection_changed");
}

TEST_F(PrivatePass, the_first_resume_runs_a_scheduled_pass_that_stores_the_chosen_work) {
    const std::string one = observe("s1");
    chooseWork({one});
    PrivateSync::of(*runtime_).Resume(0ms);
    ASSERT_EQ(timers_->steps.size(), 1u);
    EXPECT_EQ(timers_->steps[0].first, 0ms);
    timers_->steps[0].second();
    ASSERT_EQ(timers_->steps.size(), 2u);
    EXPECT_EQ(timers_->steps[1].first, 60s);
    const Value settings = *protocol::Decoded(*WorkUpload(*runtime_).Settings(ctx_));
    ASSERT_EQ(settings.find("queue")->array().size(), 1u);
    EXPECT_EQ(*settings.find("queue")->array()[0].findString("state"), "stored");
}

TEST_F(PrivatePass, a_session_pass_uploads_the_archived_conversation_of_its_session_only) {
    NativeLocalSettingsInput input{.choiceId = *identityformat::RandomUUID(),
                                   .level = "conversation-archive",
                                   .conversationMode = "cloud",
                                   .sessions = {{"codex", "s1"}, {"codex", "s2"}},
                                   .targetAccountId = kAccount};
    auto saved = SaveLocalSettingsReviewed(*runtime_, ctx_, input, scope());
    ASSERT_TRUE(saved) << saved.error().text();
    for (const char* session : {"s1", "s2"}) {
        auto message = decodeArchiveCapture(*protocol::Encode(Value(protocol::Object{
            {"host", Value("codex")},
            {"sessionId", Value(session)},
            {"messageId", Value("m1")},
            {"message", Value(protocol::Object{{"text", Value(std::string("hello from ") + session)}})}})));
        ASSERT_TRUE(message) << message.error().text();
        ASSERT_TRUE(CaptureArchiveMessage(ctx_, store_, *message));
    }
    const std::string one = pass("codex", "s1");
    const Value done = *protocol::Parse(one);
    ASSERT_EQ(done.find("results")->array().size(), 1u) << one;
    EXPECT_EQ(pass("codex", "s9"), R"({"results":[],"state":"processed"})");
    // Only the first session's snapshot went out.
    const Value archives = *double_->controlGet("/control/state").find("accountArchives");
    EXPECT_NE(protocol::Encode(archives)->find("hello from s1"), std::string::npos) << *protocol::Encode(archives);
    EXPECT_EQ(protocol::Encode(archives)->find("hello from s2"), std::string::npos);
}

}  // namespace
}  // namespace nimbra::native
