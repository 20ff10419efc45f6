// Help offers, the person's choice and the review, against pages the double
// serves: every refusal leaves the session file as it was.
#include "native/help/help_flow.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "native/help/help_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Value;

constexpr const char* kOtherDigest = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

std::atomic<int64_t> gClockShift{0};

// The system clock, moved ahead by the seconds a test sets.
std::chrono::system_clock::time_point shiftedNow() {
    return std::chrono::system_clock::now() + std::chrono::seconds(gClockShift.load());
}

class HelpFlow : public testing::HelpFixture {
protected:
    HelpFlow() : HelpFixture(testing::RemoteFamilyOptions{.now = shiftedNow}) {}
    void SetUp() override {
        gClockShift = 0;
        HelpFixture::SetUp();
        if (!runtime_) return;
        session_ = started();
        seed("/v2/search/query", searchV2Page(searchV2Item("cap-1", kDigest) + "," + searchV2Item("cap-2", kDigest)),
             R"({"type":"capsule"})");
        seed("/v2/search/query", searchV2Page(searchV2Item("w-1", kDigest, "worker"), "worker"), R"({"type":"worker"})");
        ASSERT_TRUE(queryBoth());
        capsule_ = key("cap-1");
        worker_ = key("w-1");
    }

    Result<Value> queryBoth() {
        return run("nimbra_help_query",
                   R"({"sessionId":")" + session_ + R"(","requests":[)" +
                       request(1, R"({"type":"capsule","query":{"query":"flaky","limit":20}})") + "," +
                       request(2, R"({"type":"worker","query":{"query":"flaky","limit":20}})") + "]}");
    }
    static std::string request(int id, std::string_view input) {
        return R"({"requestId":")" + uuid(id) + R"(","kind":"search-v2","input":)" + std::string(input) + "}";
    }
    std::string key(std::string_view id) {
        const Value stored = decoded(read(sessionFile(session_)));
        for (const Value& record : stored.find("basis")->array())
            if (*record.findString("id") == id) return *record.findString("key");
        return "";
    }
    int64_t revision() { return std::stoll(decoded(read(sessionFile(session_))).find("revision")->number().text); }

    static std::string offer(int id, std::string_view path, const std::string& keys,
                             const std::string& participants = "[]", std::string_view conditions = "[]") {
        return R"({"id":")" + uuid(id) + R"(","path":")" + std::string(path) +
               R"(","helpDescription":" Reuse the fix ","userFacingReason":"It matches","participants":)" +
               participants + R"(,"interventionKinds":["advice"],"basisKeys":)" + keys +
               R"(,"environmentDifferences":[],"conditions":)" + std::string(conditions) + "}";
    }
    Result<Value> compose(const std::string& offers, int64_t expected = 0) {
        return run("nimbra_help_compose", R"({"sessionId":")" + session_ + R"(","expectedRevision":)" +
                                              std::to_string(expected ? expected : revision()) + R"(,"offers":[)" +
                                              offers + "]}");
    }
    Result<Value> select(const std::string& ids) {
        return run("nimbra_help_select", R"({"sessionId":")" + session_ + R"(","expectedRevision":)" +
                                             std::to_string(revision()) + R"(,"offerIds":)" + ids + "}");
    }
    Result<Value> review() { return run("nimbra_help_review", R"({"sessionId":")" + session_ + R"("})"); }
    static std::vector<std::string> offerIds(const Value& view) {
        std::vector<std::string> out;
        for (const Value& offer : view.find("offers")->array()) out.push_back(*offer.findString("id"));
        return out;
    }
    std::string keys(const std::string& k) const { return "[\"" + k + "\"]"; }
    static int64_t checkedAt(const Value& view, const std::string& id) {
        for (const Value& offer : view.find("offers")->array())
            if (*offer.findString("id") == id) return std::stoll(offer.find("checkedAt")->number().text);
        ADD_FAILURE() << "no offer " << id;
        return 0;
    }

    std::string session_;
    std::string capsule_;
    std::string worker_;
};

TEST_F(HelpFlow, ComposesOffersOnObservedRecordsAndNamesOnlyTheirParticipants) {
    auto composed = compose(offer(1, "capsule-or-history", keys(capsule_)) + "," + offer(2, "continue-current-ai", "[]") +
                            "," +
                            offer(3, "bounty-or-expert", keys(worker_),
                                  R"([{"id":"w-1","kind":"person","basisKey":")" + worker_ + R"("}])"));
    ASSERT_TRUE(composed) << code(composed);
    const Array& offers = composed->find("offers")->array();
    ASSERT_EQ(offers.size(), 3u);
    EXPECT_EQ(*offers[0].findString("kind"), "source-backed-option");
    EXPECT_EQ(*offers[0].findString("helpDescription"), "Reuse the fix");
    EXPECT_EQ(*offers[0].find("basisRefs")->array()[0].findString("key"), capsule_);
    EXPECT_EQ(*offers[1].findString("kind"), "guidance");
    EXPECT_EQ(encoded(*offers[1].find("basisRefs")), "[]");
    EXPECT_EQ(*offers[0].findString("sourceStatus"), "last-query-reference");

    const std::string before = read(sessionFile(session_));
    const struct {
        const char* name;
        std::string offers;
        int64_t expected;
        const char* code;
    } refusals[] = {
        {"an unobserved key", offer(4, "open-assistance", keys(kOtherDigest)), 0, "help_basis_not_observed"},
        {"no reuse source", offer(4, "capsule-or-history", keys(worker_)), 0, "help_reuse_source_required"},
        {"a participant of another offer's key", offer(4, "open-assistance", "[]", R"([{"id":")" + subject(1) + R"(","kind":"person","basisKey":")" + capsule_ + R"("}])"), 0, "help_participant_not_observed"},
        {"a capsule's own id as participant", offer(4, "open-assistance", keys(capsule_), R"([{"id":"cap-1","kind":"tool","basisKey":")" + capsule_ + R"("}])"), 0, "help_participant_not_observed"},
        {"repeated ids", offer(4, "open-assistance", "[]") + "," + offer(4, "open-assistance", "[]"), 0, "help_operation_failed"},
        {"a stale revision before any rule", offer(4, "open-assistance", keys(kOtherDigest)), 1, "help_session_changed"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(code(compose(r.offers, r.expected)), r.code) << r.name;
        EXPECT_EQ(read(sessionFile(session_)), before) << r.name;
    }
    // A capsule author named by the record passes.
    EXPECT_TRUE(compose(offer(4, "open-assistance", keys(capsule_),
                              R"([{"id":")" + subject(1) + R"(","kind":"team","basisKey":")" + capsule_ + R"("}])")));
}

TEST_F(HelpFlow, SelectedOffersStayFirstAndCannotBeEdited) {
    ASSERT_TRUE(compose(offer(1, "capsule-or-history", keys(capsule_)) + "," + offer(2, "open-assistance", "[]") + "," +
                        offer(3, "open-assistance", "[]")));
    ASSERT_TRUE(select("[\"" + uuid(3) + "\",\"" + uuid(1) + "\"]"));
    const int64_t composedAt = helpNow(help());
    gClockShift = 100;
    auto merged = compose(offer(5, "open-assistance", "[]"));
    ASSERT_TRUE(merged) << code(merged);
    EXPECT_EQ(offerIds(*merged), (std::vector<std::string>{uuid(1), uuid(3), uuid(5)}));
    EXPECT_NEAR(checkedAt(*merged, uuid(1)), composedAt, 2) << "a kept offer is not checked again";
    gClockShift = 200;
    auto again = compose(offer(1, "capsule-or-history", keys(capsule_)) + "," + offer(6, "open-assistance", "[]"));
    ASSERT_TRUE(again) << code(again);
    EXPECT_EQ(offerIds(*again), (std::vector<std::string>{uuid(3), uuid(1), uuid(6)}));
    EXPECT_NEAR(checkedAt(*again, uuid(1)), composedAt + 200, 2) << "a selected offer sent again is checked anew";
    EXPECT_NEAR(checkedAt(*again, uuid(3)), composedAt, 2);

    const std::string before = read(sessionFile(session_));
    EXPECT_EQ(code(compose(offer(1, "capsule-or-history", keys(capsule_), "[]", R"(["only on weekdays"])"))),
              "help_selected_offer_immutable");
    std::string many;
    for (int i = 10; i < 41; ++i) many += (i > 10 ? "," : "") + offer(i, "open-assistance", "[]");
    EXPECT_EQ(code(compose(many)), "help_operation_failed") << "two kept and 31 new";
    EXPECT_EQ(code(select("[\"" + uuid(99) + "\"]")), "help_selection_refresh_required");
    EXPECT_EQ(read(sessionFile(session_)), before);
    auto cleared = select("[]");
    ASSERT_TRUE(cleared);
    EXPECT_EQ(encoded(*cleared->find("selectedHelpIds")), "[]");
}

TEST_F(HelpFlow, AKeyWhoseOnlyQueryFailedIsNoLongerObserved) {
    ASSERT_TRUE(compose(offer(1, "capsule-or-history", keys(capsule_))));
    double_->fault("POST", "/v2/search/query", R"("status":503,"json":{"error":"unavailable"},"times":1)");
    ASSERT_TRUE(queryBoth());
    const std::string before = read(sessionFile(session_));
    EXPECT_EQ(code(select("[\"" + uuid(1) + "\"]")), "help_selection_refresh_required");
    EXPECT_EQ(code(compose(offer(2, "capsule-or-history", keys(capsule_)))), "help_basis_not_observed");
    EXPECT_EQ(read(sessionFile(session_)), before);
    // The offer itself stays, marked for a refresh.
    auto view = run("nimbra_help_get", R"({"sessionId":")" + session_ + R"("})");
    EXPECT_EQ(*view->find("offers")->array()[0].findString("sourceStatus"), "refresh-required");
}

TEST_F(HelpFlow, ReviewRereadsEachCitedQueryOnceAndWritesNothing) {
    ASSERT_TRUE(compose(offer(1, "capsule-or-history", keys(capsule_)) + "," +
                        offer(2, "capsule-or-history", "[\"" + key("cap-2") + "\",\"" + capsule_ + "\"]") + "," +
                        offer(3, "open-assistance", keys(worker_)) + "," + offer(4, "continue-current-ai", "[]")));
    const std::string before = read(sessionFile(session_));
    clearLog();
    auto current = review();
    ASSERT_TRUE(current) << code(current);
    std::size_t reads = 0;
    const Value log = double_->log();
    for (const Value& entry : log.array()) reads += *entry.findString("path") == "/v2/search/query";
    EXPECT_EQ(reads, 2u) << "one re-read per query";
    for (const Value& entry : current->find("offers")->array()) {
        EXPECT_EQ(*entry.findString("state"), "current");
        EXPECT_EQ(*entry.find("offer")->findString("sourceStatus"), "current-readable");
    }
    EXPECT_FALSE(current->find("session")->find("offers") || current->find("session")->find("basis"));
    EXPECT_EQ(encoded(*current->find("sourceBodiesPersisted")), "false");

    // cap-1 at another version, cap-2 gone, the worker source failing.
    seed("/v2/search/query", searchV2Page(searchV2Item("cap-1", kOtherDigest)), R"({"type":"capsule"})");
    double_->fault("POST", "/v2/search/query", R"("status":503,"json":{"error":"unavailable"},"skip":1,"times":1)");
    auto changed = review();
    ASSERT_TRUE(changed) << code(changed);
    const Array& entries = changed->find("offers")->array();
    EXPECT_EQ(*entries[0].findString("state"), "changed");
    EXPECT_FALSE(entries[0].find("offer"));
    EXPECT_EQ(*entries[1].findString("state"), "unavailable");
    EXPECT_EQ(*entries[1].find("basisStatuses")->array()[0].findString("state"), "unavailable");
    EXPECT_EQ(*entries[1].find("basisStatuses")->array()[1].findString("state"), "changed");
    EXPECT_EQ(*entries[2].findString("state"), "unavailable");
    EXPECT_EQ(*entries[3].findString("state"), "current");
    EXPECT_EQ(read(sessionFile(session_)), before);
}

TEST_F(HelpFlow, AComposeDuringAReviewMakesItStale) {
    ASSERT_TRUE(compose(offer(1, "capsule-or-history", keys(capsule_))));
    double_->fault("POST", "/v2/search/query", R"("pass":true,"delay":0.6,"times":1)");
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(compose(offer(2, "open-assistance", "[]")));
    });
    auto stale = review();
    writer.join();
    EXPECT_EQ(code(stale), "help_session_changed");
}

TEST(HelpFind, ReturnsTheElementItself) {
    Value rows = *jstext::DecodeJSON(R"([{"id":1},{"id":"a","n":1},{"id":"a","n":2},"x"])");
    Value* found = helpFind(&rows, "id", "a");
    ASSERT_NE(found, nullptr);
    found->object().insert_or_assign("n", Value(7));
    EXPECT_EQ(*jstext::EncodeJSON(rows), R"([{"id":1},{"id":"a","n":7},{"id":"a","n":2},"x"])");
    EXPECT_EQ(helpFind(&rows, "id", "1"), nullptr) << "a number is not its text";
    Value notRows(protocol::Object{});
    EXPECT_EQ(helpFind(&notRows, "id", "a"), nullptr);
}

}  // namespace
}  // namespace nimbra::native
