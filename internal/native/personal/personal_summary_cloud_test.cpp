// The safe-integer rule and the check of the service's cloud view.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <utility>

#include "jstext/jstext.h"
#include "native/personal/personal_summary_cloud.h"
#include "native/personal/personal_summary_store.h"
#include "native/personal/personal_summary_tools.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

Value json(std::string_view text) {
    return *protocol::Decode<Value>(text);
}

constexpr const char* kSummary = "3f2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";

TEST(PersonalSummarySafeInteger, TakesOnlyWholeNumbersUpTo2To53Minus1) {
    for (const char* ok : {"0", "9007199254740991", "1.0", "1e3", "-0"})
        EXPECT_TRUE(psSafeInteger(Value(protocol::Number{ok}))) << ok;
    for (const char* bad : {"9007199254740992", "-1", "1.5", "1e400"})
        EXPECT_FALSE(psSafeInteger(Value(protocol::Number{bad}))) << bad;
    EXPECT_FALSE(psSafeInteger(Value(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_FALSE(psSafeInteger(Value(std::numeric_limits<double>::infinity())));
    EXPECT_FALSE(psSafeInteger(Value("5")));
    EXPECT_FALSE(psSafeInteger(Value(true)));
    EXPECT_FALSE(psSafeInteger(Value()));
    EXPECT_FALSE(psSafeInteger(nullptr));
}

constexpr const char* kContent =
    R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"9","complete":true},)"
    R"("fragments":[{"id":"0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9","kind":"personal-note","text":"note",)"
    R"("sourceRefs":[]}],"keyMessageRefs":[]})";

Value version(std::string_view state, bool withContent = true) {
    Value out = json(std::string(R"({"summaryId":")") + kSummary +
                     R"(","versionId":"6a7b8c9d-0e1f-4a2b-9c3d-4e5f6a7b8c9d","revision":2,"state":")" +
                     std::string(state) + R"(","content":{}})");
    if (withContent) out.object().insert_or_assign("content", json(kContent));
    return out;
}

// A valid view of kSummary in a room, with one current version and one conflict.
Value base() {
    Value out = json(std::string(R"({"summaryId":")") + kSummary +
                     R"(","roomId":"1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0","revision":3,"audience":"owner-only",)"
                     R"("sharedToRoom":false,"conflicts":[],"current":null})");
    out.object().insert_or_assign("current", version("current"));
    out.object().find("conflicts")->second.array().push_back(version("conflict"));
    return out;
}

TEST(PersonalSummaryCloudView, RefusesEveryBrokenRuleAndNothingElse) {
    using change = std::function<void(Value&)>;
    auto set = [](std::string name, Value value) -> change {
        return [name, value](Value& v) { v.object().insert_or_assign(name, value); };
    };
    auto drop = [](std::string name) -> change { return [name](Value& v) { v.object().erase(name); }; };
    auto current = [](change inner) -> change { return [inner](Value& v) { inner(*v.find("current")); }; };
    auto empty = [](Value& v) {
        v.object().insert_or_assign("current", Value());
        v.object().insert_or_assign("conflicts", Value(protocol::Array{}));
    };
    const struct {
        const char* name;
        std::vector<change> changes;
        bool valid;
    } cases[] = {
        {"current and conflict", {}, true},
        {"no current, no conflicts, no room", {empty, drop("roomId")}, true},
        {"no current, no conflicts, null room", {empty, set("roomId", Value())}, true},
        {"version with null room", {current(set("roomId", Value()))}, true},
        {"deleted current without content members", {set("current", version("deleted", false))}, true},
        {"no current member", {empty, drop("current")}, false},
        {"no sharedToRoom", {drop("sharedToRoom")}, false},
        {"shared to the room", {set("sharedToRoom", Value(true))}, false},
        {"another summary", {set("summaryId", Value("4f2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f"))}, false},
        {"revision as text", {set("revision", Value("3"))}, false},
        {"revision beyond 2^53-1", {set("revision", Value(protocol::Number{"9007199254740992"}))}, false},
        {"audience room", {set("audience", Value("room"))}, false},
        {"conflicts not a list", {set("conflicts", Value(protocol::Object{}))}, false},
        {"current without room", {drop("roomId")}, false},
        {"no-room view with a bad room", {empty, set("roomId", Value("room"))}, false},
        {"conflict in state current", {set("conflicts", Value(protocol::Array{version("current")}))}, false},
        {"current in state conflict", {set("current", version("conflict"))}, false},
        {"deleted version with content", {set("current", version("deleted"))}, false},
        {"expired version without content",
         {set("current", version("expired", false)), current(drop("content"))},
         false},
        {"unknown state", {set("current", version("draft", false))}, false},
        {"version of another room", {current(set("roomId", Value("2b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0")))}, false},
        {"version of another summary",
         {current(set("summaryId", Value("4f2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f")))},
         false},
        {"version id not a UUID", {current(set("versionId", Value("v1")))}, false},
        {"version revision negative", {current(set("revision", Value(-1)))}, false},
        {"current content invalid", {current(set("content", json(R"({"generator":{"kind":"robot"}})")))}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Value v = base();
        for (const auto& apply : c.changes) apply(v);
        auto checked = psCloudView(v, kSummary);
        EXPECT_EQ(checked.has_value(), c.valid) << *protocol::Encode(v);
        if (!checked) {
            EXPECT_EQ(checked.error().code(), "summary_cloud_response_mismatch");
            EXPECT_EQ(checked.error().status(), 409);
        }
    }
    EXPECT_FALSE(psCloudView(json("[]"), kSummary));
}

constexpr const char* kOwner = "XQID10000000000000000000000000OWNER";
constexpr const char* kRoom = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";
constexpr const char* kOther = "5a2c1d4e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kVersionA = "aaaaaaaa-0e1f-4a2b-9c3d-4e5f6a7b8c9d";
constexpr const char* kVersionB = "bbbbbbbb-0e1f-4a2b-9c3d-4e5f6a7b8c9d";

std::string encoded(const Value& value) {
    return *jstext::EncodeJSON(value);
}

// The cloud operations on a scripted connection: the record is seeded through
// a lease, the service's answers are taken from answers_ one per call.
class SummaryCloud : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir_ / "nimbra-id.json", R"({"id":")" + std::string(kOwner) + R"("})");
        connection_ = std::make_shared<test::FakeConnection>();
        connection_->live = test::makeSnapshot(kOwner, 1);
        connection_->onCall = [this](const Context&) {
            if (auto meanwhile = std::exchange(whileCalled_, nullptr)) meanwhile();
            std::lock_guard lock(connection_->mu);
            if (answers_.empty()) {
                connection_->answer = fail("unexpected_call", 500);
                return;
            }
            connection_->answer = answers_.front();
            answers_.pop_front();
        };
        runtime_ =
            *newRuntimeOn(*NewStore(dir_.path(), test::kEndpoint), test::configurationFor(dir_.path()), connection_);
    }
    void TearDown() override { runtime_->Close(); }

    personalSummaryOperation begin() {
        auto begun = NativePersonalSummaries::of(*runtime_).begin(ctx_);
        EXPECT_TRUE(begun) << begun.error().text();
        return std::move(*begun);
    }
    // Replaces members of the record (preference, summaries, queue) by the JSON given.
    void seed(std::string_view members) {
        auto op = begin();
        const Value given = *jstext::DecodeJSON(members);
        auto written = op.lease.update(ctx_, [&](Value& state) -> Result<void> {
            for (const auto& [name, value] : given.object()) state.object().insert_or_assign(name, value);
            return {};
        });
        ASSERT_TRUE(written) << written.error().text();
    }
    Value state() {
        auto op = begin();
        return *op.lease.read(ctx_);
    }
    Value summary(std::string_view id = kSummary) {
        const Value current = state();
        const Value* found = current.find("summaries")->find(id);
        return found ? *found : Value();
    }
    bool written() const {
        return std::filesystem::exists(connectionRecordPath(dir_.path(), std::string("personal-summary:") + kOwner));
    }
    static std::string content(std::string_view text = "note") {
        std::string out = kContent;
        out.replace(out.find("\"note\""), 6, "\"" + std::string(text) + "\"");
        return out;
    }
    // A local summary record of kSummary in kRoom on the test endpoint.
    static std::string local(std::string_view syncState, int revision = 2, std::string_view text = "note",
                             std::string_view conflicts = "[]") {
        return std::string(R"({"summaryId":")") + kSummary + R"(","roomId":")" + kRoom + R"(","endpoint":")" +
               std::string(test::kEndpoint) + R"(","content":)" + content(text) +
               R"(,"createdAt":100,"updatedAt":100,"localRevision":)" + std::to_string(revision) +
               R"(,"cloudRevision":1,"syncState":")" + std::string(syncState) + R"(","conflicts":)" +
               std::string(conflicts) + "}";
    }
    static std::string entry(std::string_view summaryId, std::string_view versionId, std::string_view state) {
        return std::string(R"({"summaryId":")") + std::string(summaryId) + R"(","endpoint":")" +
               std::string(test::kEndpoint) + R"(","versionId":")" + std::string(versionId) +
               R"(","localRevision":2,"baseRevision":1,"roomId":")" + kRoom + R"(","content":)" + content() +
               R"(,"state":")" + std::string(state) + R"(","dueAt":0,"attempts":0,"resolveVersionIds":[]})";
    }
    static std::string enabled() {
        return std::string(R"({"state":"enabled","endpoint":")") + std::string(test::kEndpoint) +
               R"(","roomIds":null,"includeExisting":true,"selectedAt":1,"cloudRevision":1,"needsPreferenceSync":false})";
    }
    // The service's view of kSummary whose current version has the text given.
    static Value cloud(std::string_view text, std::string_view state = "current", std::string_view extra = "") {
        Value current = version(state, state == "current");
        if (state == "current") current.object().insert_or_assign("content", json(content(text)));
        if (!extra.empty()) {
            const Value members = json(extra);
            for (const auto& [name, value] : members.object()) current.object().insert_or_assign(name, value);
        }
        Value out = base();
        out.object().insert_or_assign("current", std::move(current));
        out.object().insert_or_assign("conflicts", Value(Array{}));
        return out;
    }

    Context ctx_ = Context::background();
    test::TempDir dir_;
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
    std::deque<Result<Value>> answers_;
    std::function<void()> whileCalled_;
};

TEST_F(SummaryCloud, PullTakesOverUnchangedCopiesAndKeepsLocalChangesBeside) {
    const struct {
        const char* name;
        std::string summaries;
        std::string queue;
        Value view;
        // Expected afterwards: syncState, localRevision, the local text kept.
        const char* syncState;
        int localRevision;
        const char* text;
    } cases[] = {
        {"new on this device", "{}", "[]", cloud("cloud", "current", R"({"updatedAt":"2026-12-18T01:02:03.250Z"})"),
         "synced", 1, "cloud"},
        {"equal synced content", std::string(R"({")") + kSummary + R"(":)" + local("synced", 2, "cloud") + "}", "[]",
         cloud("cloud"), "synced", 3, "cloud"},
        {"queued, even with equal content",
         std::string(R"({")") + kSummary + R"(":)" + local("queued", 2, "cloud") + "}",
         "[" + entry(kSummary, kVersionA, "queued") + "]", cloud("cloud"), "conflict", 2, "cloud"},
        {"different content", std::string(R"({")") + kSummary + R"(":)" + local("synced", 2, "mine") + "}", "[]",
         cloud("cloud"), "conflict", 2, "mine"},
        {"local edits", std::string(R"({")") + kSummary + R"(":)" + local("local", 2, "cloud") + "}", "[]",
         cloud("cloud"), "conflict", 2, "cloud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(R"({"summaries":)" + c.summaries + R"(,"queue":)" + c.queue + "}");
        answers_ = {c.view};
        auto op = begin();
        auto pulled = psPull(ctx_, op.lease, kSummary);
        ASSERT_TRUE(pulled) << pulled.error().text();
        EXPECT_EQ(encoded(*pulled), encoded(c.view));
        const Value after = summary();
        EXPECT_EQ(*after.findString("syncState"), c.syncState);
        EXPECT_EQ(protocol::TruncatedInteger(after.find("localRevision")), c.localRevision);
        EXPECT_EQ(encoded(*after.find("content")), encoded(json(content(c.text))));
        EXPECT_EQ(protocol::TruncatedInteger(after.find("cloudRevision")), 3);
        if (std::string(c.syncState) == "conflict")
            EXPECT_EQ(encoded(*after.find("remoteCurrent")), encoded(*c.view.find("current")));
        else
            EXPECT_EQ(after.find("remoteCurrent"), nullptr);
    }
    // A copy new on this device takes the cloud version's time with its milliseconds.
    seed(R"({"summaries":{},"queue":[]})");
    answers_ = {cloud("cloud", "current", R"({"updatedAt":"2026-12-18T01:02:03.250Z"})")};
    auto op = begin();
    ASSERT_TRUE(psPull(ctx_, op.lease, kSummary));
    EXPECT_DOUBLE_EQ(protocol::DoubleOrZero(summary().find("createdAt")), 1797555723.25);
}

TEST_F(SummaryCloud, PullLeavesTheRecordAloneWithoutCurrentContentOrCheckableSources) {
    const std::string before = std::string(R"({")") + kSummary + R"(":)" + local("synced", 2, "mine") + "}";
    Value unavailableConflict = cloud("cloud");
    Value conflict = version("conflict");
    conflict.object().insert_or_assign("sourcesTemporarilyUnavailable", Value(true));
    unavailableConflict.object().insert_or_assign("conflicts", Value(Array{conflict}));
    const struct {
        const char* name;
        Value view;
    } cases[] = {
        {"deleted", cloud("", "deleted")},
        {"expired", cloud("", "expired")},
        {"no current version",
         [] {
             Value v = cloud("x");
             v.object().insert_or_assign("current", Value());
             return v;
         }()},
        {"current sources unavailable", cloud("cloud", "current", R"({"sourcesTemporarilyUnavailable":true})")},
        {"a conflict's sources unavailable", unavailableConflict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        seed(R"({"summaries":)" + before + R"(,"queue":[]})");
        const std::string file = encoded(state());
        answers_ = {c.view};
        auto op = begin();
        auto pulled = psPull(ctx_, op.lease, kSummary);
        ASSERT_TRUE(pulled) << pulled.error().text();
        EXPECT_EQ(encoded(*pulled), encoded(c.view));
        EXPECT_EQ(encoded(state()), file);
    }
}

TEST_F(SummaryCloud, PullRefusesWithoutBindingOrForAnotherEndpoint) {
    std::string elsewhere = local("synced");
    elsewhere.replace(elsewhere.find(test::kEndpoint), test::kEndpoint.size(), "https://other.test");
    seed(R"({"summaries":{")" + std::string(kSummary) + R"(":)" + elsewhere + "}}");
    auto op = begin();
    auto refused = psPull(ctx_, op.lease, kSummary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "summary_target_mismatch");
    EXPECT_EQ(connection_->calls, 0);

    connection_->live.reset();
    auto unbound = begin();
    refused = psPull(ctx_, unbound.lease, kSummary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "matching_binding_required");

    connection_->live = test::makeSnapshot(kOwner, 1);
    seed(R"({"summaries":{}})");
    Value shared = cloud("cloud");
    shared.object().erase("sharedToRoom");
    answers_ = {shared};
    auto bad = begin();
    refused = psPull(ctx_, bad.lease, kSummary);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "summary_cloud_response_mismatch");
    EXPECT_FALSE(summary().isAnyObject());
}

TEST_F(SummaryCloud, ResolveQueuesTheMergeWithTheConflictsInTheirOrder) {
    const std::string conflicts =
        std::string(R"([{"versionId":")") + kVersionA + R"("},{"versionId":")" + kVersionB + R"("}])";
    seed(R"({"preference":)" + enabled() + R"(,"summaries":{")" + kSummary + R"(":)" +
         local("conflict", 2, "mine", conflicts) + R"(},"queue":[)" + entry(kSummary, kVersionA, "conflict") + "," +
         entry(kOther, kVersionB, "queued") + "]}");
    const Value input = json(R"({"summaryId":")" + std::string(kSummary) + R"(","expectedLocalRevision":2,"content":)" +
                             content("merged") + "}");
    auto op = begin();

    const struct {
        const char* name;
        std::optional<ChoiceScope> scope;
    } refusals[] = {
        {"no choice", std::nullopt},
        {"another scope", ChoiceScope{.Owner = "XQID-other"}},
    };
    for (const auto& r : refusals) {
        auto refused = psResolve(ctx_, op.lease, input, r.scope);
        ASSERT_FALSE(refused) << r.name;
        EXPECT_EQ(refused.error().code(), "summary_resolution_choice_required");
    }
    Value stale = input;
    stale.object().insert_or_assign("expectedLocalRevision", Value(1));
    EXPECT_EQ(psResolve(ctx_, op.lease, stale, op.lease.scope).error().code(), "local_summary_conflict");
    Value missing = input;
    missing.object().insert_or_assign("summaryId", Value(kOther));
    EXPECT_EQ(psResolve(ctx_, op.lease, missing, op.lease.scope).error().code(), "summary_missing");

    auto resolved = psResolve(ctx_, op.lease, input, op.lease.scope);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved->findString("syncState"), "queued");
    EXPECT_EQ(protocol::TruncatedInteger(resolved->find("localRevision")), 3);
    EXPECT_EQ(encoded(*resolved->find("conflicts")), "[]");
    EXPECT_EQ(encoded(*resolved->find("content")), encoded(json(content("merged"))));
    const Value after = state();
    const Array& queue = after.find("queue")->array();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue[0].findString("summaryId"), kOther);
    EXPECT_EQ(*queue[1].findString("state"), "queued");
    EXPECT_EQ(encoded(*queue[1].find("resolveVersionIds")),
              encoded(json(R"([")" + std::string(kVersionA) + R"(",")" + kVersionB + R"("])")));
    EXPECT_EQ(connection_->calls, 0);
}

TEST_F(SummaryCloud, ResolveWaitsForAnOpenUploadAndStaysLocalWithoutAnOptIn) {
    seed(R"({"summaries":{")" + std::string(kSummary) + R"(":)" + local("conflict") + R"(},"queue":[)" +
         entry(kSummary, kVersionA, "unknown") + "]}");
    const Value input = json(R"({"summaryId":")" + std::string(kSummary) + R"(","expectedLocalRevision":2,"content":)" +
                             content("merged") + "}");
    auto op = begin();
    EXPECT_EQ(psResolve(ctx_, op.lease, input, op.lease.scope).error().code(), "summary_original_receipt_required");
    seed(R"({"queue":[]})");
    auto resolved = psResolve(ctx_, op.lease, input, op.lease.scope);
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved->findString("syncState"), "local");
    EXPECT_TRUE(state().find("queue")->array().empty());
}

TEST_F(SummaryCloud, CloudDeleteKeepsOnlyTheReceiptsOfUploadsInFlight) {
    seed(R"({"preference":)" + enabled() + R"(,"summaries":{")" + std::string(kSummary) + R"(":)" + local("queued") +
         R"(},"queue":[)" + entry(kSummary, kVersionA, "queued") + "," + entry(kSummary, kVersionB, "sending") + "," +
         entry(kOther, "cccccccc-0e1f-4a2b-9c3d-4e5f6a7b8c9d", "queued") + "]}");
    auto op = begin();
    EXPECT_EQ(psDeleteCloud(ctx_, op.lease, kSummary, std::nullopt).error().code(), "summary_delete_choice_required");
    EXPECT_EQ(connection_->calls, 0);

    answers_ = {json(R"({"revision":4})"), fail("summary_revision_conflict", 409)};
    const std::string before = encoded(state());
    EXPECT_EQ(psDeleteCloud(ctx_, op.lease, kSummary, op.lease.scope).error().code(), "summary_revision_conflict");
    EXPECT_EQ(encoded(state()), before);

    answers_ = {json(R"({"revision":4})"), json(R"({"deleted":true,"revision":5})")};
    auto deleted = psDeleteCloud(ctx_, op.lease, kSummary, op.lease.scope);
    ASSERT_TRUE(deleted) << deleted.error().text();
    EXPECT_EQ(encoded(*deleted), R"({"deleted":true,"revision":5})");
    const Value after = state();
    const Array& queue = after.find("queue")->array();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue[0].findString("versionId"), kVersionB);
    EXPECT_TRUE(queue[0].find("receiptOnly")->asBool());
    EXPECT_EQ(queue[0].find("content"), nullptr);
    EXPECT_EQ(queue[0].find("resolveVersionIds"), nullptr);
    EXPECT_EQ(*queue[1].findString("summaryId"), kOther);
    EXPECT_NE(queue[1].find("content"), nullptr);
    EXPECT_EQ(*summary().findString("syncState"), "cloud-deleted");
    EXPECT_EQ(protocol::TruncatedInteger(summary().find("cloudRevision")), 5);
}

TEST_F(SummaryCloud, CloudDeleteNeedsAChoiceBoundToThisEndpoint) {
    seed(R"({"summaries":{")" + std::string(kSummary) + R"(":)" + local("synced") + "}}");
    auto op = begin();
    EXPECT_EQ(psDeleteCloud(ctx_, op.lease, kSummary, op.lease.scope).error().code(), "matching_binding_required");
    EXPECT_EQ(connection_->calls, 0);
}

TEST_F(SummaryCloud, BindingRefreshAdoptsOnlyAnUnsetChoice) {
    // Nothing stored on either side: nothing is written.
    answers_ = {json(R"({"revision":0,"enabled":false})")};
    auto op = begin();
    auto unset = psOnBinding(ctx_, op.lease);
    ASSERT_TRUE(unset) << unset.error().text();
    EXPECT_EQ(encoded(*unset), R"({"promptNeeded":true,"state":"unset"})");
    EXPECT_FALSE(written());

    // An enabled service choice queues every local summary it allows that has no entry yet.
    const std::string other = [&] {
        std::string s = local("local");
        s.replace(s.find(kSummary), 36, kOther);
        return s;
    }();
    seed(R"({"summaries":{")" + std::string(kSummary) + R"(":)" + local("local") + R"(,")" + kOther + R"(":)" + other +
         R"(},"queue":[)" + entry(kOther, kVersionA, "unknown") + "]}");
    answers_ = {json(R"({"revision":7,"enabled":true,"enabledSince":"2026-12-18T01:02:03.500Z","roomIds":null,)"
                     R"("includeExisting":true})")};
    auto adopt = begin();
    auto adopted = psOnBinding(ctx_, adopt.lease);
    ASSERT_TRUE(adopted) << adopted.error().text();
    EXPECT_EQ(*adopted->find("preference")->findString("state"), "enabled");
    const Value after = state();
    const Value& preference = *after.find("preference");
    EXPECT_EQ(encoded(preference), encoded(json(R"({"state":"enabled","endpoint":")" + std::string(test::kEndpoint) +
                                                R"(","roomIds":null,"includeExisting":true,"selectedAt":1797555723.5,)"
                                                R"("cloudRevision":7,"needsPreferenceSync":false})")));
    const Array& queue = after.find("queue")->array();
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(*queue[1].findString("summaryId"), kSummary);
    EXPECT_EQ(*summary().findString("syncState"), "local");
}

TEST_F(SummaryCloud, BindingRefreshAdoptsNothingWhenTheChoiceWasMadeMeanwhile) {
    const std::string disabled = R"({"state":"disabled","endpoint":")" + std::string(test::kEndpoint) +
                                 R"(","roomIds":null,"includeExisting":true,"selectedAt":5,"cloudRevision":null,)"
                                 R"("needsPreferenceSync":true})";
    answers_ = {json(R"({"revision":7,"enabled":true,"roomIds":null,"includeExisting":true})")};
    whileCalled_ = [&] { seed(R"({"preference":)" + disabled + "}"); };
    auto op = begin();
    ASSERT_TRUE(psOnBinding(ctx_, op.lease));
    EXPECT_EQ(encoded(*state().find("preference")), encoded(json(disabled)));
}

TEST_F(SummaryCloud, BindingRefreshBindsADeclinedChoiceAndAdoptsADisabledOneAsDeclined) {
    answers_ = {json(R"({"revision":3,"enabled":false,"roomIds":null,"includeExisting":true})")};
    auto op = begin();
    ASSERT_TRUE(psOnBinding(ctx_, op.lease));
    Value preference = *state().find("preference");
    EXPECT_EQ(*preference.findString("state"), "declined");
    EXPECT_EQ(*preference.findString("endpoint"), test::kEndpoint);
    EXPECT_TRUE(preference.find("selectedAt")->isNull());
    EXPECT_TRUE(state().find("queue")->array().empty());

    seed(R"({"preference":{"state":"declined","endpoint":null,"roomIds":null,"includeExisting":true,)"
         R"("selectedAt":5,"cloudRevision":null,"needsPreferenceSync":false}})");
    auto bind = begin();
    (void)psOnBinding(ctx_, bind.lease);  // the sync pass that follows sends the save
    preference = *state().find("preference");
    EXPECT_EQ(*preference.findString("state"), "declined");
    EXPECT_EQ(*preference.findString("endpoint"), test::kEndpoint);

    connection_->live.reset();
    auto local = begin();
    EXPECT_EQ(encoded(*psOnBinding(ctx_, local.lease)), R"({"state":"local"})");
}

TEST_F(SummaryCloud, TheServiceFacingToolsHoldTheSyncLockWhileTheyCallTheService) {
    seed(R"({"preference":)" + enabled() + R"(,"summaries":{")" + std::string(kSummary) + R"(":)" + local("synced") +
         "}}");
    const Value summary = json(R"({"summaryId":")" + std::string(kSummary) + R"("})");
    const struct {
        const char* tool;
        std::deque<Result<Value>> answers;
    } cases[] = {
        {"nimbra_summary_sync_pull", {cloud("", "deleted")}},
        {"nimbra_summary_cloud_delete", {json(R"({"revision":4})"), json(R"({"revision":5})")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        answers_ = c.answers;
        bool held = false;
        whileCalled_ = [&] {
            std::unique_lock probe(NativePersonalSummaries::of(*runtime_).syncMu, std::try_to_lock);
            held = !probe.owns_lock();
        };
        auto op = begin();
        auto done = psLocalCall(ctx_, op.lease, c.tool, summary, op.lease.scope);
        ASSERT_TRUE(done) << done.error().text();
        EXPECT_TRUE(held);
    }
    // The local tools leave it free; a name without a local operation is refused.
    std::unique_lock held(NativePersonalSummaries::of(*runtime_).syncMu);
    auto op = begin();
    EXPECT_TRUE(psLocalCall(ctx_, op.lease, "nimbra_summary_local_status", Value(Object{}), std::nullopt));
    EXPECT_TRUE(psLocalCall(ctx_, op.lease, "nimbra_summary_local_list", Value(Object{}), std::nullopt));
    held.unlock();
    EXPECT_EQ(psLocalCall(ctx_, op.lease, "nimbra_summary_nothing", Value(Object{}), std::nullopt).error().code(),
              "invalid_personal_summary_request");
}

}  // namespace
}  // namespace nimbra::native
