// The pending page and the work export document: where a page starts, its
// paging and summaryInput, environments once each, the processing state, the
// export's members, and the two tools that serve them.
#include "native/history/history_pending.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/history/history_review.h"
#include "native/history/history_test_support.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

class Pending : public test::HistoryFixture {
protected:
    Value pending(WorkQuery q) {
        auto r = WorkPending(ctx_, store_, q);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Value();
    }
    std::string observations(int n, int from = 0) {
        std::string workId;
        for (int i = from; i < from + n; ++i)
            workId = *observe(message("src-" + std::to_string(i), "x")).findString("workId");
        return workId;
    }
    void environment(std::string platform, std::string sessionId = "s1") {
        protocol::OrderedObject facts;
        facts.set("platform", std::move(platform));
        ASSERT_TRUE(ObserveWorkEnvironment(
            ctx_, store_, {.host = "codex", .sessionId = std::move(sessionId), .facts = Value(facts)}));
    }
    static std::vector<int64_t> sequences(const Value& page) {
        std::vector<int64_t> out;
        for (const auto& o : page.find("observations")->array()) out.push_back(integer(*o.find("sequence")));
        return out;
    }
};

TEST_F(Pending, AFirstPageWithoutSummaryOrReview) {
    const std::string workId = observations(3);
    Value page = pending({.workId = workId});
    EXPECT_EQ(
        page.ordered().insertionOrder(),
        (std::vector<std::string>{"nimbraId", "workId", "expectedRevision", "afterSequence", "summaryThroughSequence",
                                  "reviewedThroughSequence", "throughSequence", "summaryInput", "observations",
                                  "environments", "hasMore", "processing", "previousSummary"}));
    EXPECT_EQ(*page.findString("nimbraId"), owner_);
    EXPECT_EQ(integer(*page.find("afterSequence")), 0);
    EXPECT_EQ(integer(*page.find("throughSequence")), 3);
    EXPECT_EQ(sequences(page), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(encoded(*page.find("summaryInput")), R"({"nimbraId":")" + owner_ + R"(","workId":")" + workId +
                                                       R"(","expectedRevision":0,"throughSequence":3})");
    EXPECT_EQ(encoded(*page.find("processing")), R"({"state":"pending","code":null})");
    EXPECT_TRUE(page.find("previousSummary")->isNull());
    EXPECT_FALSE(page.find("hasMore")->asBool());
}

TEST_F(Pending, PagesStartAfterTheFurtherOfSummaryAndReview) {
    const std::string workId = observations(6);
    ASSERT_TRUE(SubmitWorkSummary(
        ctx_, store_,
        {.workId = workId, .expectedRevision = 0, .throughSequence = 2, .title = "T", .summary = "password=hunter2"}));
    Value page = pending({.workId = workId, .limit = 2});
    EXPECT_EQ(integer(*page.find("afterSequence")), 2);
    EXPECT_EQ(sequences(page), (std::vector<int64_t>{3, 4}));
    EXPECT_TRUE(page.find("hasMore")->asBool());
    EXPECT_EQ(integer(*page.find("summaryInput")->find("expectedRevision")), 1);
    EXPECT_EQ(encoded(*page.find("previousSummary")),
              R"({"title":"T","summary":"password=[excluded credential]","outcome":"unknown",)"
              R"("exclusions":[{"path":"$.summary","kind":"credential"}]})");
    EXPECT_FALSE(pending({.workId = workId, .limit = 4}).find("hasMore")->asBool());  // exactly the rest

    // A review ahead of the summary moves the start, not the expected revision.
    ReviewClock clock = [] { return int64_t{1'800'000'000}; };
    auto batch = PrepareWorkReview(ctx_, store_, {.host = "codex", .sessionId = "s1"}, clock);
    ASSERT_TRUE(ApplyWorkReview(
        ctx_, store_, {.host = "codex", .sessionId = "s1", .reviewId = *batch->findString("reviewId")}, clock));
    Value after = pending({.workId = workId});
    EXPECT_EQ(integer(*after.find("afterSequence")), 6);
    EXPECT_EQ(integer(*after.find("summaryThroughSequence")), 2);
    EXPECT_EQ(integer(*after.find("reviewedThroughSequence")), 6);
    EXPECT_EQ(integer(*after.find("throughSequence")), 6);
    EXPECT_TRUE(after.find("summaryInput")->isNull());
    EXPECT_EQ(encoded(*after.find("observations")), "[]");
    EXPECT_EQ(encoded(*after.find("processing")), R"({"state":"idle","code":null})");
    // A stored state other than pending is answered as stored.
    ASSERT_TRUE(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "failed", .code = "host_model_failed"}));
    EXPECT_EQ(*pending({.workId = workId}).find("processing")->findString("code"), "host_model_failed");
}

TEST_F(Pending, EnvironmentsAreListedOnceInOrderOfFirstReference) {
    environment("linux");
    observations(2);
    environment("darwin");
    const std::string workId = observations(2, 2);
    Value page = pending({.workId = workId});
    const auto& environments = page.find("environments")->array();
    ASSERT_EQ(environments.size(), 2u);
    EXPECT_EQ(integer(*environments[0].find("version")), 1);
    EXPECT_EQ(integer(*environments[1].find("version")), 2);
    rows("DELETE FROM work_environments WHERE version=1");
    EXPECT_EQ(pending({.workId = workId}).find("environments")->array().size(), 1u);
}

TEST_F(Pending, TheExportHoldsTheWholeSession) {
    environment("linux");
    environment("linux", "s2");  // another host session of the same owner
    const std::string workId = observations(3);
    Value doc = *WorkExport(ctx_, store_, {.workId = workId});
    EXPECT_EQ(doc.ordered().insertionOrder(),
              (std::vector<std::string>{"format", "exportedAt", "work", "observations", "summaries", "environments",
                                        "materialScope", "completeConversation", "localOnly"}));
    EXPECT_EQ(*doc.findString("format"), "nimbra-local-work-v1");
    EXPECT_TRUE(validWorkTime(*doc.findString("exportedAt")));
    EXPECT_EQ(*doc.find("work")->findString("workId"), workId);
    EXPECT_EQ(sequences(doc), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_EQ(encoded(*doc.find("summaries")), "[]");
    EXPECT_EQ(doc.find("environments")->array().size(), 1u);
    EXPECT_EQ(*doc.findString("materialScope"), "retained-observations-and-summaries");
    EXPECT_FALSE(doc.find("completeConversation")->asBool());
    EXPECT_TRUE(doc.find("localOnly")->asBool());
}

TEST_F(Pending, RefusalsAndUnavailableWork) {
    const std::string workId = observations(1);
    struct Case {
        WorkQuery query;
        const char* code;
    };
    const Case cases[] = {
        {{}, "local_work_input_invalid"},
        {{.workId = workId, .limit = 201}, "local_work_input_invalid"},
        {{.workId = workId, .limit = -1}, "local_work_input_invalid"},
        {{.workId = std::string(513, 'w')}, "local_work_input_invalid"},
        {{.workId = "unknown"}, "local_work_unavailable"},
        {{.nimbraId = "XQID1OTHER", .workId = workId}, "local_work_identity_changed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(code(WorkPending(ctx_, store_, c.query)), c.code) << encoded(*protocol::ToValue(c.query));
        EXPECT_EQ(code(WorkExport(ctx_, store_, c.query)), c.code) << encoded(*protocol::ToValue(c.query));
    }
    EXPECT_EQ(WorkPending(ctx_, store_, {.workId = "unknown"}).error().status(), 409);
    std::filesystem::remove(databasePath());
    EXPECT_EQ(code(WorkExport(ctx_, store_, {.workId = workId})), "local_work_unavailable");
}

TEST_F(Pending, TheToolsOfBothReads) {
    const std::string workId = observations(2);
    auto server = std::move(newLocalToolServer(store_).value());
    native::testing::TestClient client(server->server());
    auto structured = [&](const char* tool, const std::string& args) {
        return encoded(*client.call(tool, args.c_str()).find("structuredContent"));
    };
    const std::string work = R"("workId":")" + workId + "\"";
    for (const std::string& args : {"{" + work + R"(,"limit":0})", "{" + work + R"(,"limit":201})", std::string("{}")})
        EXPECT_EQ(structured("nimbra_local_work_pending", args), R"({"error":"local_work_input_invalid"})") << args;
    EXPECT_EQ(structured("nimbra_local_work_export", "{" + work + R"(,"limit":5})"),
              R"({"error":"local_work_input_invalid"})");
    Value page = *protocol::Parse(structured("nimbra_local_work_pending", "{" + work + R"(,"limit":1})"));
    EXPECT_TRUE(page.find("hasMore")->asBool());
    Value doc = *protocol::Parse(structured("nimbra_local_work_export", "{" + work + "}"));
    EXPECT_EQ(doc.find("observations")->array().size(), 2u);
    EXPECT_EQ(structured("nimbra_local_work_export", R"({"workId":"unknown"})"),
              R"({"error":"local_work_unavailable"})");
}

}  // namespace
}  // namespace nimbra::native
