// Personal summary operations on this device against the service double:
// saves and their refusals, the sync choice and the queue it makes, reading a
// summary with its sources checked again, status and list.
#include <gtest/gtest.h>

#include "jstext/jstext.h"
#include "native/personal/personal_summary_test_support.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Value;
using test::encoded;
using test::json;
using test::summaryContent;
using test::uuid;

const std::string kRoom = uuid(1);
const std::string kOtherRoom = uuid(2);
const std::string kMessage = uuid(10);
const std::string kMessage2 = uuid(11);

class SummaryLocal : public test::SummaryDouble {
protected:
    std::string code(const Result<Value>& result) { return result ? "ok" : std::string(result.error().code()); }
    // Saves a new summary; its id.
    std::string created(const std::string& room = kRoom, const std::string& content = summaryContent()) {
        auto saved = save(saveInput("", room, 0, content));
        EXPECT_TRUE(saved) << saved.error().text();
        return saved ? *saved->findString("summaryId") : "";
    }
    void enable(const std::string& rooms = "null", bool includeExisting = true) {
        auto chosen = choose(R"({"enabled":true,"roomIds":)" + rooms + R"(,"includeExisting":)" +
                             (includeExisting ? "true" : "false") + "}");
        ASSERT_TRUE(chosen) << chosen.error().text();
    }
    // The states of the queue entries, as "summaryId state".
    std::vector<std::string> queue() {
        std::vector<std::string> out;
        const Value state = record();
        for (const Value& entry : state.find("queue")->array())
            out.push_back(*entry.findString("summaryId") + " " + *entry.findString("state"));
        return out;
    }
    void setQueueState(std::size_t index, const std::string& state) {
        edit([&](Value& s) { s.find("queue")->array()[index].object().insert_or_assign("state", state); });
    }
};

TEST_F(SummaryLocal, SaveRefusals) {
    const std::string existing = created();
    struct Case {
        const char* name;
        std::string input;
        std::string code;
    } cases[] = {
        {"new without id", saveInput("", kRoom, 0), "ok"},
        {"upper-case room id", saveInput("", "3F2504E0-4F89-41D3-9A0C-000000000001", 0), "invalid_summary_id"},
        {"upper-case summary id", saveInput("3F2504E0-4F89-41D3-9A0C-000000000099", kRoom, 0), "invalid_summary_id"},
        {"braced id", saveInput("{" + uuid(99) + "}", kRoom, 0), "invalid_summary_id"},
        {"id without hyphens", saveInput("3f2504e04f8941d39a0c000000000099", kRoom, 0), "invalid_summary_id"},
        {"no room", R"({"expectedLocalRevision":0,"content":)" + summaryContent() + "}", "invalid_summary_id"},
        {"content before ids", saveInput("x", kRoom, 0, R"({"generator":{}})"), "invalid_personal_summary_request"},
        {"new with revision 1", saveInput(uuid(98), kRoom, 1), "local_summary_conflict"},
        {"existing with stale revision", saveInput(existing, kRoom, 0), "local_summary_conflict"},
        {"existing under another room", saveInput(existing, kOtherRoom, 1), "summary_room_conflict"},
        {"existing with its revision", saveInput(existing, kRoom, 1), "ok"},
    };
    for (const Case& c : cases) {
        auto saved = save(c.input);
        EXPECT_EQ(code(saved), c.code) << c.name;
        if (!saved) {
            EXPECT_EQ(saved.error().status(), c.code == "invalid_personal_summary_request" ? 400 : 409);
        }
    }
    EXPECT_EQ(protocol::TruncatedInteger(record().find("summaries")->find(existing)->find("localRevision")), 2);
}

TEST_F(SummaryLocal, SaveMakesALocalRecord) {
    const int64_t now = now_;
    auto saved = save(saveInput("", kRoom, 0));
    ASSERT_TRUE(saved) << saved.error().text();
    const std::string id = *saved->findString("summaryId");
    EXPECT_TRUE(identityformat::controlUUID(Value(id)));
    EXPECT_EQ(id, [&] {
        std::string lower = id;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return lower;
    }());
    EXPECT_EQ(encoded(*saved),
              encoded(json(R"({"summaryId":")" + id + R"(","roomId":")" + kRoom + R"(","endpoint":")" +
                           double_->endpoint() + R"(","content":)" + summaryContent() + R"(,"createdAt":)" +
                           std::to_string(now) + R"(,"updatedAt":)" + std::to_string(now) +
                           R"(,"localRevision":1,"cloudRevision":0,"syncState":"local","conflicts":[]})")));
    EXPECT_TRUE(record().find("queue")->array().empty());

    // A later save keeps the first time, the cloud revision and the conflicts.
    edit([&](Value& s) {
        Value& stored = *s.find("summaries")->find(id);
        stored.object().insert_or_assign("cloudRevision", 4);
        stored.object().insert_or_assign("conflicts", json(R"([{"versionId":"c1"}])"));
        stored.object().insert_or_assign("remoteCurrent", json(R"({"versionId":"r1"})"));
        stored.object().insert_or_assign("sourceInvalidated", true);
    });
    advance(7);
    auto again = save(saveInput(id, kRoom, 1, summaryContent({}, {}, "second")));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(protocol::TruncatedInteger(again->find("createdAt")), now);
    EXPECT_EQ(protocol::TruncatedInteger(again->find("updatedAt")), now + 7);
    EXPECT_EQ(protocol::TruncatedInteger(again->find("cloudRevision")), 4);
    EXPECT_EQ(encoded(*again->find("conflicts")), R"([{"versionId":"c1"}])");
    EXPECT_EQ(encoded(*again->find("remoteCurrent")), R"({"versionId":"r1"})");
    EXPECT_FALSE(again->find("sourceInvalidated"));
}

TEST_F(SummaryLocal, SaveWhileSyncIsEnabledRequeues) {
    const std::string id = created();
    enable();
    // Four versions of the summary in every state, and one of another summary.
    const std::string other = created(kOtherRoom);
    edit([&](Value& s) {
        Array& q = s.find("queue")->array();
        ASSERT_EQ(q.size(), 2u);
        for (const char* state : {"sending", "unknown", "conflict"}) {
            Value copy = q[0];
            copy.object().insert_or_assign("state", state);
            copy.object().insert_or_assign("versionId", std::string("v-") + state);
            q.push_back(copy);
        }
    });
    ASSERT_EQ(queue(), (std::vector<std::string>{id + " queued", other + " queued", id + " sending", id + " unknown",
                                                 id + " conflict"}));
    advance(3);
    auto saved = save(saveInput(id, kRoom, 1));
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(*saved->findString("syncState"), "queued");
    EXPECT_EQ(queue(), (std::vector<std::string>{other + " queued", id + " sending", id + " unknown", id + " queued"}));
    const Value entry = record().find("queue")->array().back();
    EXPECT_EQ(protocol::TruncatedInteger(entry.find("dueAt")), now_ + 10);
    EXPECT_EQ(protocol::TruncatedInteger(entry.find("localRevision")), 2);
    EXPECT_EQ(protocol::TruncatedInteger(entry.find("attempts")), 0);
    EXPECT_EQ(protocol::TruncatedInteger(entry.find("baseRevision")), 0);
    EXPECT_TRUE(jstext::SameJSON(*entry.find("content"), json(summaryContent())));
    EXPECT_EQ(*entry.findString("endpoint"), double_->endpoint());
    EXPECT_TRUE(identityformat::controlUUID(*entry.find("versionId")));
}

TEST_F(SummaryLocal, ChoiceStatesAndQueue) {
    auto noScope = [&] {
        auto op = begin();
        return summaries().choose(op.context(), op.lease, json(R"({"enabled":true})"), std::nullopt);
    }();
    EXPECT_EQ(code(noScope), "summary_choice_required");
    auto otherScope = [&] {
        auto op = begin();
        ChoiceScope moved = scope();
        moved.Revision += 1;
        return summaries().choose(op.context(), op.lease, json(R"({"enabled":true})"), moved);
    }();
    EXPECT_EQ(code(otherScope), "summary_choice_required");

    const std::string first = created();
    auto declined = choose(R"({"enabled":false})");
    ASSERT_TRUE(declined);
    EXPECT_EQ(*declined->find("preference")->findString("state"), "declined");
    EXPECT_EQ(encoded(*declined->find("preference")),
              encoded(json(R"({"state":"declined","endpoint":")" + double_->endpoint() +
                           R"(","roomIds":null,"includeExisting":true,"selectedAt":)" + std::to_string(now_) +
                           R"(,"cloudRevision":null,"needsPreferenceSync":true})")));
    enable();
    EXPECT_EQ(queue(), std::vector<std::string>{first + " queued"});
    // The service's revision is kept for the same endpoint.
    edit([](Value& s) { s.find("preference")->object().insert_or_assign("cloudRevision", 3); });
    edit([](Value& s) { s.object().insert_or_assign("preferenceOperation", json(R"({"state":"conflict"})")); });
    auto disabled = choose(R"({"enabled":false})");
    ASSERT_TRUE(disabled);
    EXPECT_EQ(*disabled->find("preference")->findString("state"), "disabled");
    EXPECT_EQ(protocol::TruncatedInteger(disabled->find("preference")->find("cloudRevision")), 3);
    EXPECT_FALSE(disabled->find("preferenceOperation"));
    EXPECT_TRUE(queue().empty());

    // An unknown operation stays; in-flight and conflicting entries stay.
    enable();
    setQueueState(0, "unknown");
    edit([](Value& s) { s.object().insert_or_assign("preferenceOperation", json(R"({"state":"unknown"})")); });
    const std::string second = created();
    auto again = choose(R"({"enabled":true})");
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->find("preferenceOperation"));
    EXPECT_EQ(queue(), (std::vector<std::string>{first + " unknown", second + " queued"}));
    EXPECT_EQ(*again->find("preference")->findString("state"), "enabled-pending-binding");
}

TEST_F(SummaryLocal, ChoiceQueuesWhatItAllows) {
    const std::string old = created();
    advance(5);
    const std::string recent = created();
    const std::string elsewhere = created(kOtherRoom);
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> queued;
    } cases[] = {
        {"every room and existing ones", R"({"enabled":true})", {old, recent, elsewhere}},
        {"one room", R"({"enabled":true,"roomIds":[")" + kRoom + R"("]})", {old, recent}},
        {"no room", R"({"enabled":true,"roomIds":[]})", {}},
        {"only new ones", R"({"enabled":true,"includeExisting":false})", {recent, elsewhere}},
        {"disabled", R"({"enabled":false})", {}},
    };
    for (const Case& c : cases) {
        auto chosen = choose(c.input);
        ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().text();
        std::vector<std::string> queued;
        for (const Value& entry : chosen->find("queue")->array()) queued.push_back(*entry.findString("summaryId"));
        // The record's own order: the order of the saves.
        EXPECT_EQ(queued, c.queued) << c.name;
        for (const Value& entry : chosen->find("queue")->array())
            EXPECT_EQ(*chosen->find("summaries")->find(*entry.findString("summaryId"))->findString("syncState"),
                      "local");
    }
}

TEST_F(SummaryLocal, GetChecksEachSourceOnce) {
    connect();
    const std::string id = created(kRoom, summaryContent({kMessage, kMessage, kMessage2}, {kMessage2, kMessage}));
    clearLog();
    auto op = begin();
    auto got = summaries().get(op.context(), op.lease, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got->findString("sourceState"), "current");
    EXPECT_FALSE(got->find("sharedToRoom")->asBool());
    EXPECT_EQ(got->find("content")->find("fragments")->array().size(), 4u);
    EXPECT_EQ(calls(), (std::vector<std::string>{"sources", "sources"}));
    EXPECT_EQ(encoded(test::SummaryDouble::bodies("sources")[0]),
              R"({"refs":[{"messageId":")" + kMessage + R"(","revision":1}],"roomId":")" + kRoom + R"("})");

    auto none = summaries().get(op.context(), op.lease, uuid(77));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isNull());
}

TEST_F(SummaryLocal, GetWithoutBindingWithholdsCitedText) {
    const std::string id = created(kRoom, summaryContent({kMessage}, {kMessage}));
    const std::string before = test::readFile(recordPath());
    auto op = begin();
    auto got = summaries().get(op.context(), op.lease, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got->findString("sourceState"), "unverified-offline");
    EXPECT_EQ(got->find("content")->find("fragments")->array().size(), 1u);
    EXPECT_TRUE(got->find("content")->find("keyMessageRefs")->array().empty());
    EXPECT_FALSE(got->find("content")->find("coverage")->find("complete")->asBool());
    EXPECT_EQ(test::readFile(recordPath()), before);
    EXPECT_TRUE(calls().empty());
}

TEST_F(SummaryLocal, GetRecordsSourcesThatWentAway) {
    connect();
    const std::string id = created(kRoom, summaryContent({kMessage, kMessage2}, {kMessage}));
    enable();
    // One version in flight, one waiting.
    setQueueState(0, "sending");
    ASSERT_TRUE(save(saveInput(id, kRoom, 1, summaryContent({kMessage, kMessage2}, {kMessage}, "v2"))));
    ASSERT_EQ(queue(), (std::vector<std::string>{id + " sending", id + " queued"}));

    struct Case {
        const char* name;
        std::string seeded;
        std::string sourceState;
        bool stored;
    } cases[] = {
        {"temporarily unavailable",
         R"("sources":{")" + kMessage2 + R"(:1":{"available":false,"temporarilyUnavailable":true}})",
         "unverified-offline", false},
        {"withdrawn", R"("sources":{")" + kMessage2 + R"(:1":{"available":false}})", "changed", true},
    };
    for (const Case& c : cases) {
        seedService(c.seeded);
        const std::string before = test::readFile(recordPath());
        auto op = begin();
        auto got = summaries().get(op.context(), op.lease, id);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got->findString("sourceState"), c.sourceState) << c.name;
        EXPECT_EQ(got->find("content")->find("fragments")->array().size(), 2u) << c.name;
        EXPECT_EQ(got->find("content")->find("keyMessageRefs")->array().size(), 1u) << c.name;
        EXPECT_FALSE(got->find("content")->find("coverage")->find("complete")->asBool()) << c.name;
        // The answer shows the state it read.
        EXPECT_EQ(*got->findString("syncState"), "queued") << c.name;
        EXPECT_EQ(test::readFile(recordPath()) != before, c.stored) << c.name;
    }
    const Value state = record();
    const Value& stored = *state.find("summaries")->find(id);
    EXPECT_EQ(*stored.findString("syncState"), "sources-changed");
    EXPECT_TRUE(stored.find("sourceInvalidated")->asBool());
    EXPECT_EQ(stored.find("content")->find("fragments")->array().size(), 2u);
    ASSERT_EQ(state.find("queue")->array().size(), 1u);
    const Value& entry = state.find("queue")->array()[0];
    EXPECT_EQ(encoded(*entry.find("receiptOnly")), "true");
    EXPECT_FALSE(entry.find("content"));
    EXPECT_EQ(*entry.findString("state"), "sending");
}

TEST_F(SummaryLocal, GetLeavesASummaryChangedMeanwhile) {
    connect();
    const std::string id = created(kRoom, summaryContent({kMessage}));
    seedService(R"("sources":{")" + kMessage + R"(:1":{"available":false}})");
    connection_->beforeCall = [&](std::string_view path) {
        if (path != "/v2/personal-summaries/sources") return;
        // The person saves the summary while its sources are checked.
        auto saved = save(saveInput(id, kRoom, 1, summaryContent({kMessage}, {}, "v2")));
        EXPECT_TRUE(saved) << saved.error().text();
        connection_->beforeCall = [](std::string_view) {};
    };
    auto op = begin();
    auto got = summaries().get(op.context(), op.lease, id);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got->findString("sourceState"), "changed");
    const Value stored = *record().find("summaries")->find(id);
    EXPECT_EQ(protocol::TruncatedInteger(stored.find("localRevision")), 2);
    EXPECT_EQ(*stored.findString("syncState"), "local");
    EXPECT_FALSE(stored.find("sourceInvalidated"));
    EXPECT_EQ(stored.find("content")->find("fragments")->array().size(), 2u);
}

TEST_F(SummaryLocal, StatusAndList) {
    auto op = begin();
    auto fresh = summaries().status(op.context(), op.lease);
    ASSERT_TRUE(fresh) << fresh.error().text();
    EXPECT_EQ(
        encoded(*fresh),
        encoded(json(
            R"({"subjectId":")" + identity_.subject + R"(","preference":)" +
            encoded(*psDefaultState(identity_.subject).find("preference")) +
            R"(,"preferenceOperation":null,"promptNeeded":true,"connected":false,"syncTargetMatches":false,"queued":0,"pendingOperations":[],"summaryCount":0,"modelRunning":false})")));

    connect();
    const std::string a = created();
    const std::string b = created(kOtherRoom);
    advance(1);
    const std::string c = created();
    enable();
    setQueueState(1, "unknown");
    edit([](Value& s) {
        s.object().insert_or_assign("preferenceOperation",
                                    json(R"({"state":"unknown","input":{"endpoint":"e","expectedRevision":4}})"));
    });
    auto bound = begin();
    auto status = summaries().status(bound.context(), bound.lease);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_TRUE(status->find("connected")->asBool());
    EXPECT_TRUE(status->find("syncTargetMatches")->asBool());
    EXPECT_FALSE(status->find("promptNeeded")->asBool());
    EXPECT_EQ(protocol::TruncatedInteger(status->find("queued")), 3);
    EXPECT_EQ(protocol::TruncatedInteger(status->find("summaryCount")), 3);
    EXPECT_EQ(encoded(*status->find("preferenceOperation")),
              R"({"endpoint":"e","expectedRevision":4,"state":"unknown"})");
    const Value pending = record().find("queue")->array()[1];
    EXPECT_EQ(
        encoded(*status->find("pendingOperations")),
        encoded(json(R"([{"summaryId":")" + b + R"(","versionId":")" + *pending.findString("versionId") +
                     R"(","endpoint":")" + double_->endpoint() + R"(","state":"unknown","receiptOnly":false}])")));

    auto listed = summaries().list(bound.context(), bound.lease);
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const Value& item : listed->array()) ids.push_back(*item.findString("summaryId"));
    // Newest first; a and b of the same second keep their record order.
    EXPECT_EQ(ids, (std::vector<std::string>{c, a, b}));
    EXPECT_EQ(
        encoded(listed->array()[0]),
        encoded(json(R"({"summaryId":")" + c + R"(","roomId":")" + kRoom + R"(","endpoint":")" + double_->endpoint() +
                     R"(","updatedAt":)" + std::to_string(now_) + R"(,"localRevision":1,"syncState":"local"})")));
}

}  // namespace
}  // namespace nimbra::native
