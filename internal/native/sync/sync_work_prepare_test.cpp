// Preparation of work upload jobs on a seeded database: coverage by the
// choice, future work, pending jobs, tokens, and a choice changed mid-way.
#include "native/sync/sync_work_prepare.h"

#include <ctime>

#include <gtest/gtest.h>

#include "identityformat/control_values.h"
#include "native/sync/sync_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;

// The time text ms milliseconds after t.
std::string shifted(const std::string& t, int64_t ms) {
    Value v(t);
    auto at = *uploadTime(&v) + std::chrono::milliseconds(ms);
    const auto millis = std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(millis % 1000));
    return text;
}

class WorkPrepare : public test::SyncFixture {
protected:
    void SetUp() override {
        test::SyncFixture::SetUp();
        workId_ = observe("o1", "first step");
        observe("o2", "second step");
        started_ = *work(workId_).findString("startedAt");
        saveLevel("work-content");
    }
    // A choice c1 on account t1 covering future work from selectedAt.
    static std::string choice(const std::string& selectedAt, const std::string& excluded = "",
                              const std::string& choiceId = "c1") {
        return R"({"choiceId":")" + choiceId +
               R"(","enabled":true,"targetAccountId":"t1","workIds":[],)"
               R"("includeExisting":false,"includeFutureWork":true,"restoreWorkIds":[],"excludedWorkIds":[)" +
               excluded + R"(],"selectedAt":")" + selectedAt + R"("})";
    }
    Value prepare(const std::string& workId) {
        auto prepared = engine().Prepare(ctx_, {}, workId);
        if (!prepared) return Value(std::string(prepared.error().code()));
        return *prepared;
    }
    std::string state(const std::string& workId) {
        Value v = prepare(workId);
        return v.isString() ? v.string() : *v.findString("state");
    }

    std::string workId_;
    std::string started_;
};

TEST_F(WorkPrepare, TheWorkIdIsBounded) {
    EXPECT_EQ(state(""), "work_sync_input_invalid");
    EXPECT_EQ(state(std::string(513, 'a')), "work_sync_input_invalid");
    EXPECT_EQ(state(std::string(512, 'a')), "not-selected");
}

TEST_F(WorkPrepare, OnlyACoveringChoiceSelects) {
    EXPECT_EQ(state(workId_), "not-selected");  // no database
    EXPECT_FALSE(std::filesystem::exists(syncPath()));
    saveChoice(choice(started_, "\"" + workId_ + "\""));
    EXPECT_EQ(state(workId_), "not-selected");
    saveChoice(choice(shifted(started_, 1)));
    EXPECT_EQ(state(workId_), "not-selected");
    saveChoice(choice(started_));
    EXPECT_EQ(state(workId_), "prepared");
    EXPECT_EQ(state("w-unknown"), "local_work_unavailable");
}

TEST_F(WorkPrepare, StoresTheBoundedDocumentAsOnePreparedJob) {
    saveChoice(choice(started_));
    Value first = prepare(workId_);
    ASSERT_TRUE(first.find("operationId")) << *protocol::Encode(first);
    EXPECT_TRUE(controlUUID(*first.find("operationId")));
    EXPECT_EQ(*first.find("targetAccountId"), Value("t1"));
    EXPECT_EQ(*first.find("revision"), Value());
    // The same material is the same operation.
    EXPECT_EQ(*prepare(workId_).find("operationId"), *first.find("operationId"));
    auto rows = syncRows("SELECT state, source_token, choice_id FROM work_sync_jobs");
    EXPECT_EQ(rows, (std::vector<std::string>{"prepared|window-v1:2:0:0:1|c1"}));
    Value data = *protocol::Parse(syncRows("SELECT data_json FROM work_sync_jobs")[0]);
    EXPECT_EQ(data.find("observations")->array().size(), 2u);
    EXPECT_FALSE(data.find("summary"));
    EXPECT_EQ(*data.find("coverage")->find("observations")->find("included"), Value(2));

    // Once stored, unchanged work is current.
    Row job = *engine().job(ctx_, *first.findString("operationId"), owner_, scope());
    ASSERT_TRUE(engine().mark(ctx_, job, scope(), "stored", std::nullopt));
    EXPECT_EQ(state(workId_), "current");
    observe("o3", "third step");
    EXPECT_EQ(state(workId_), "prepared");
}

TEST_F(WorkPrepare, APendingJobIsHandedBackWhateverTheLevel) {
    saveChoice(choice(started_));
    Value first = prepare(workId_);
    Row job = *engine().job(ctx_, *first.findString("operationId"), owner_, scope());
    ASSERT_TRUE(engine().mark(ctx_, job, scope(), "unknown", "native_connection_unavailable"));
    saveLevel("local-only");
    Value again = prepare(workId_);
    EXPECT_EQ(*again.find("operationId"), *first.find("operationId"));
    EXPECT_EQ(*again.find("state"), Value("unknown"));
    EXPECT_EQ(*again.find("error"), Value("native_connection_unavailable"));
}

TEST_F(WorkPrepare, LevelsAndScopesAnswerWithoutAJob) {
    saveChoice(choice(started_));
    saveLevel("local-only");
    EXPECT_EQ(*protocol::Encode(prepare(workId_)), R"({"state":"local-only","networkStarted":false})");
    saveLevel("history-overview");
    syncRows("UPDATE work_sync_scopes SET blocked=1");
    EXPECT_EQ(*protocol::Encode(prepare(workId_)),
              R"({"state":"owner-deleted","workId":")" + workId_ + R"(","networkStarted":false})");
    // Baselines at the work's numbers: nothing new although no token is stored.
    syncRows("UPDATE work_sync_scopes SET blocked=0,baseline_sequence=2");
    EXPECT_EQ(state(workId_), "current");
    EXPECT_TRUE(syncRows("SELECT id FROM work_sync_jobs").empty());
}

TEST_F(WorkPrepare, AChoiceSavedMidwayLeavesNoJob) {
    saveChoice(choice(started_));
    static std::string path;
    path = syncPath();
    testhooks::beforeWorkJobStore = [] {
        // Another writer moves the choice to another account meanwhile.
        test::sqliteRows(path, "UPDATE work_sync_choices SET body_json=json_set(body_json,'$.targetAccountId','t2')");
    };
    EXPECT_EQ(state(workId_), "work_sync_scope_changed");
    testhooks::beforeWorkJobStore = nullptr;
    EXPECT_TRUE(syncRows("SELECT id FROM work_sync_jobs").empty());
}

TEST(WorkUploadPieces, TimesTokensAndManagedObservations) {
    const Value at("2026-01-01T00:00:00.000Z");
    const struct {
        Value value;
        bool after;
    } cases[] = {{Value("2026-01-01T00:00:00Z"), true},
                 {Value("2026-01-01T01:00:00+01:00"), true},
                 {Value("2025-12-31T23:59:59.999Z"), false},
                 {Value("2026-01-01T00:00:00.001Z"), true},
                 {Value("2026-01-01 00:00:00Z"), false},
                 {Value("2026-02-30T00:00:00Z"), false},
                 {Value(1767225600000LL), false},
                 {Value(), false}};
    for (const auto& c : cases) EXPECT_EQ(uploadAfter(&c.value, &at), c.after) << *protocol::Encode(c.value);

    UploadPrivacySettings settings;
    settings.revision = 5;
    EXPECT_EQ(workUploadToken(
                  *protocol::Parse(R"({"lastSequence":42,"summaryRevision":3,"environmentVersion":{"version":2}})"),
                  settings),
              "window-v1:42:3:2:5");
    EXPECT_EQ(workUploadToken(Value(protocol::Object{}), UploadPrivacySettings{}), "window-v1:0:0:0:0");

    const auto managed = [](std::string_view observation) {
        return *protocol::Encode(uploadManagedObservation(*protocol::Parse(observation), "https://service.test"));
    };
    EXPECT_EQ(
        managed(
            R"({"sequence":1,"source":{"kind":"host-event","locator":"nimbra:m/1"},"content":"x","details":{"a":1}})"),
        R"({"content":null,"details":{"bodyExcluded":true,"managedSourceRef":"nimbra:m/1"},"sequence":1,"source":{"kind":"host-event","locator":"nimbra:m/1"}})");
    EXPECT_EQ(managed(R"({"source":{"locator":"file:x"},"content":"x","details":{"managedSourceRef":false}})"),
              R"({"content":"x","details":{"managedSourceRef":false},"source":{"locator":"file:x"}})");
    EXPECT_EQ(
        managed(
            R"({"source":{"kind":"external-material","locator":"https://service.test/m/1"},"content":"x","details":{"managedSourceRef":{"kind":"m","id":"1","body":"b"}}})"),
        R"({"content":null,"details":{"bodyExcluded":true,"managedSourceRef":{"id":"1","kind":"m"}},"source":{"kind":"external-material","locator":"https://service.test/m/1"}})");
}

}  // namespace
}  // namespace nimbra::native
