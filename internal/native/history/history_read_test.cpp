// Reads of the work history and the summaries they offer: pages, views,
// summary coverage and sources, the review cursor and the learning tables.
#include "native/history/history_read.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/history/history_learning.h"
#include "native/history/history_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

class Reads : public test::HistoryFixture {
protected:
    Value list(WorkQuery q = {}) {
        auto r = WorkList(ctx_, store_, q);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Value();
    }
    Value get(WorkQuery q) {
        auto r = WorkGet(ctx_, store_, q);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Value();
    }
    // Three observations of session s1; returns its work id.
    std::string threeObservations() {
        Value r = observe(message("a", "one"));
        observe(message("b", "two"));
        observe(message("c", "three"));
        return *r.findString("workId");
    }
    Result<Value> summarize(const std::string& workId, int64_t expected, int64_t through,
                            std::vector<std::string> sources = {}) {
        return SubmitWorkSummary(ctx_, store_,
                                 {.workId = workId, .expectedRevision = expected, .throughSequence = through,
                                  .sourceObservationIds = std::move(sources), .title = "T", .summary = "S"});
    }
};

TEST(ReadsWithoutHistory, AMissingFileOrIdentityReadsAsEmpty) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    auto ctx = Context::background();
    EXPECT_EQ(encoded(*WorkList(ctx, store, {})), R"({"nimbraId":null,"items":[],"nextAfter":null})");
    EXPECT_TRUE(WorkGet(ctx, store, {.workId = "w"})->isNull());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(Reads, QueriesAreChecked) {
    struct Case {
        WorkQuery query;
        bool list;
    };
    const Case cases[] = {
        {{.limit = 101}, true},           {{.workId = "w", .limit = 201}, false}, {{.after = "-1"}, true},
        {{.after = "1a"}, true},          {{.workId = "w", .afterSequence = -1}, false},
        {{.host = "codex"}, false},       {{.sessionId = "s1"}, false},
        {{.nimbraId = std::string(513, 'x')}, true},
    };
    for (const auto& c : cases) {
        auto r = c.list ? WorkList(ctx_, store_, c.query) : WorkGet(ctx_, store_, c.query);
        EXPECT_EQ(code(r), "local_work_input_invalid") << encoded(*protocol::ToValue(c.query));
    }
    EXPECT_EQ(code(WorkList(ctx_, store_, {.nimbraId = "XQID1OTHER"})), "local_work_identity_changed");
    EXPECT_TRUE(get({.workId = "unknown"}).isNull());
    EXPECT_FALSE(std::filesystem::exists(databasePath()));  // reads create nothing
}

TEST_F(Reads, TwentyOneWorksArePagedNewestFirst) {
    for (int i = 1; i <= 21; ++i) {
        auto in = message("src", "x");
        in.sessionId = "s" + std::to_string(i);
        observe(in);
    }
    Value first = list();
    ASSERT_EQ(first.find("items")->array().size(), 20u);
    EXPECT_EQ(*first.find("items")->array()[0].findString("sessionId"), "s21");
    EXPECT_EQ(*first.findString("nextAfter"), "2");
    Value rest = list({.after = "2"});
    ASSERT_EQ(rest.find("items")->array().size(), 1u);
    EXPECT_EQ(*rest.find("items")->array()[0].findString("sessionId"), "s1");
    EXPECT_TRUE(rest.find("nextAfter")->isNull());
    EXPECT_TRUE(list({.limit = 21}).find("nextAfter")->isNull());
    EXPECT_EQ(list({.host = "other"}).find("items")->array().size(), 0u);
    // A new observation moves its session to the front.
    auto in = message("again", "y");
    in.sessionId = "s1";
    observe(in);
    EXPECT_EQ(*list().find("items")->array()[0].findString("sessionId"), "s1");
}

TEST_F(Reads, AWorkWithoutSummaryAndItsPage) {
    const std::string workId = threeObservations();
    Value work = list().find("items")->array()[0];
    EXPECT_EQ(encoded(work), R"({"workId":")" + workId + R"(","nimbraId":")" + owner_ +
                                 R"(","host":"codex","sessionId":"s1","title":"Recorded work","summary":"",)"
                                 R"("outcome":"unknown","summaryRevision":0,"summaryThroughSequence":0,)"
                                 R"("reviewedThroughSequence":0,"lastSequence":3,"startedAt":")" +
                                 *work.findString("startedAt") + R"(","updatedAt":")" +
                                 *work.findString("updatedAt") +
                                 R"(","exclusions":[],"processing":{"state":"pending","code":null},"pending":true,)"
                                 R"("environmentVersion":null,"sourceKind":"host-observations","localOnly":true})");
    Value page = get({.host = "codex", .sessionId = "s1", .limit = 2});
    EXPECT_EQ(integer(*page.find("nextAfter")), 2);  // an integer, unlike the list's
    EXPECT_EQ(encoded(*page.find("summaryInput")),
              R"({"nimbraId":")" + owner_ + R"(","workId":")" + workId +
                  R"(","expectedRevision":0,"throughSequence":2})");
    Value next = get({.workId = workId, .afterSequence = 2});
    EXPECT_TRUE(next.find("nextAfter")->isNull());
    EXPECT_TRUE(next.find("summaryInput")->isNull());  // starts after the covered point
    // Reading the page did not create the review tables.
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name LIKE 'work_review%'").empty());
}

TEST_F(Reads, OlderRevisionsReadSuperseded) {
    for (const char* excerpt : {"v0", "v1", "v2"}) observe(message("same", excerpt));
    Value page = get({.host = "codex", .sessionId = "s1"});
    std::string marks;
    for (const auto& o : page.find("observations")->array())
        marks += std::to_string(integer(*o.find("revision"))) + "/" + std::to_string(integer(*o.find("latestRevision"))) +
                 (o.find("superseded")->asBool() ? "s " : " ");
    EXPECT_EQ(marks, "0/2s 1/2s 2/2 ");
}

TEST_F(Reads, SummariesCoverSourcesAndSetTheState) {
    const std::string workId = threeObservations();
    auto other = message("z", "elsewhere");
    other.sessionId = "s2";
    const std::string otherId = *observe(other).find("observation")->findString("id");  // sequence 4
    Value page = get({.workId = workId});
    std::vector<std::string> ids;
    for (const auto& o : page.find("observations")->array()) ids.push_back(*o.findString("id"));

    struct Case {
        const char* name;
        int64_t expected, through;
        std::vector<std::string> sources;
        const char* outcome;
    };
    const Case cases[] = {
        {"expected revision ahead", 1, 2, {}, "local_work_summary_revision_conflict"},
        {"through zero", 0, 0, {}, "local_work_summary_coverage_invalid"},
        {"beyond the last sequence", 0, 4, {}, "local_work_summary_coverage_invalid"},
        {"a source after the range", 0, 1, {ids[2]}, "local_work_summary_sources_invalid"},
        {"a source of another work", 0, 1, {otherId}, "local_work_summary_sources_invalid"},
        {"first summary", 0, 2, {ids[1], ids[0], ids[1]}, "ok"},
        {"the same revision again", 0, 3, {}, "local_work_summary_revision_conflict"},
        {"no new coverage", 1, 2, {}, "local_work_summary_coverage_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(summarize(workId, c.expected, c.through, c.sources)), c.outcome) << c.name;
    EXPECT_EQ(rows("SELECT revision, sources_json, model, execution_json, outcome FROM work_summaries"),
              std::vector<std::string>{"1|[\"" + ids[0] + "\",\"" + ids[1] + "\"]|NULL|NULL|unknown"});
    EXPECT_EQ(rows("SELECT state, code FROM work_summary_state"), std::vector<std::string>{"pending|NULL"});
    Value rest = get({.workId = workId});
    EXPECT_EQ(encoded(*rest.find("summaryInput")),
              R"({"nimbraId":")" + owner_ + R"(","workId":")" + workId + R"(","expectedRevision":1,"throughSequence":3})");

    auto credential = SubmitWorkSummary(ctx_, store_,
                                        {.workId = workId, .expectedRevision = 1, .throughSequence = 3,
                                         .title = "Done", .summary = "api_key=abcdef123456", .outcome = "partial"});
    ASSERT_TRUE(credential) << credential.error().text();
    EXPECT_EQ(encoded(*credential->find("exclusions")), R"([{"path":"$.summary","kind":"credential"}])");
    Value work = *get({.workId = workId}).find("work")->find("processing");
    EXPECT_EQ(encoded(work), R"({"state":"idle","code":null,"updatedAt":")" + *work.findString("updatedAt") + "\"}");
    Value done = list().find("items")->array()[1];
    EXPECT_EQ(*done.findString("title"), "Done");
    EXPECT_FALSE(done.find("pending")->asBool());
    EXPECT_EQ(*done.findString("sourceKind"), "user-model");
    EXPECT_EQ(*done.find("processing")->findString("state"), "idle");
    EXPECT_TRUE(get({.workId = workId}).find("summaryInput")->isNull());
    EXPECT_EQ(get({.workId = workId}).find("summaries")->array().size(), 2u);
    // A stored failure shows as it is.
    ASSERT_TRUE(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "failed", .code = "model_error"}));
    EXPECT_EQ(*list().find("items")->array()[1].find("processing")->findString("state"), "failed");
    // A pending state with nothing left reads as idle.
    ASSERT_TRUE(SetWorkSummaryState(ctx_, store_, {.workId = workId, .state = "pending"}));
    EXPECT_EQ(encoded(*list().find("items")->array()[1].find("processing")), R"({"state":"idle","code":null})");
}

TEST_F(Reads, AReviewCursorAheadOfTheSummaryCounts) {
    const std::string workId = threeObservations();
    {
        auto db = *openSQLite(databasePath(), Access::Write);
        ASSERT_TRUE(ensureWorkLearning(ctx_, db));
        ASSERT_TRUE(db.exec("INSERT INTO work_review_cursor VALUES ('" + workId + "', 2)"));
        EXPECT_EQ(*reviewedSequenceWithin(ctx_, db, workId), 2);
        EXPECT_EQ(*reviewedSequenceWithin(ctx_, db, "other"), 0);
    }
    Value page = get({.workId = workId});
    EXPECT_EQ(integer(*page.find("work")->find("reviewedThroughSequence")), 2);
    EXPECT_TRUE(page.find("work")->find("pending")->asBool());
    EXPECT_EQ(integer(*page.find("summaryInput")->find("throughSequence")), 3);
    EXPECT_TRUE(get({.workId = workId, .afterSequence = 3}).find("summaryInput")->isNull());
}

TEST_F(Reads, AStoredTextThatIsNotJSONFailsTheRead) {
    const std::string workId = threeObservations();
    rows("UPDATE work_observations SET details_json='{broken' WHERE sequence=2");
    EXPECT_EQ(code(WorkGet(ctx_, store_, {.workId = workId})), "native_record_invalid");
    EXPECT_TRUE(WorkList(ctx_, store_, {}));  // the list reads no observation
}

TEST_F(Reads, DeletingAWorksLearningRetiresWhatDrewOnIt) {
    observe(message("a", "x"));
    auto db = *openSQLite(databasePath(), Access::Write);
    ASSERT_TRUE(deleteWorkLearningWithin(ctx_, db, owner_, "w1"));  // no learning tables: nothing created
    EXPECT_TRUE(rows("SELECT name FROM sqlite_schema WHERE name LIKE 'work_experience%'").empty());
    ASSERT_TRUE(ensureWorkLearning(ctx_, db));
    ASSERT_TRUE(db.exec(
        // e1 drew on w1 from revision 2 on; e2 never did; e3 belongs to someone else.
        "INSERT INTO work_experience VALUES ('e1','" + owner_ + "',3,'t','c','m','l','o','b','w2',5,'u');"
        "INSERT INTO work_experience VALUES ('e2','" + owner_ + "',1,'t2','c','m','l','o','b','w2',5,'u');"
        "INSERT INTO work_experience VALUES ('e3','someone',1,'t3','c','m','l','o','b','w1',5,'u');"
        "INSERT INTO work_experience_revision VALUES ('e1',1,'" + owner_ + "','w2',1,'{}','u'),"
        "('e1',2,'" + owner_ + "','w1',2,'{}','u'),('e1',3,'" + owner_ + "','w2',3,'{}','u'),"
        "('e2',1,'" + owner_ + "','w2',1,'{}','u'),('e3',1,'someone','w1',1,'{}','u');"
        "INSERT INTO work_experience_sources VALUES ('e1',1,'" + owner_ + "','w2'),('e1',2,'" + owner_ +
        "','w1'),('e1',2,'" + owner_ + "','w2'),('e1',3,'" + owner_ + "','w1'),('e1',3,'" + owner_ +
        "','w2'),('e2',1,'" + owner_ + "','w2'),('e3',1,'someone','w1');"
        "INSERT INTO work_experience_search (id, owner_id, title, conditions, method, limitations) VALUES "
        "('e1','" + owner_ + "','t','c','m','l'),('e2','" + owner_ + "','t2','c','m','l');"
        "INSERT INTO work_review_lease VALUES ('w1','r1','" + owner_ + "',0,3,0,9999999999);"
        "INSERT INTO work_review_experience VALUES ('r1','" + owner_ + "','e1',3),('r2','" + owner_ + "','e2',1);"
        "INSERT INTO work_review_cursor VALUES ('w1',3),('w2',4);"));
    ASSERT_TRUE(deleteWorkLearningWithin(ctx_, db, owner_, "w1"));
    EXPECT_EQ(rows("SELECT id FROM work_experience_retired"), std::vector<std::string>{"e1"});
    EXPECT_EQ(rows("SELECT id, revision, title, basis, source_work_id, through_sequence FROM work_experience "
                   "ORDER BY id"),
              (std::vector<std::string>{"e1|3||||0", "e2|1|t2|b|w2|5", "e3|1|t3|b|w1|5"}));
    EXPECT_EQ(rows("SELECT id || revision FROM work_experience_revision ORDER BY 1"),
              (std::vector<std::string>{"e11", "e21", "e31"}));
    EXPECT_EQ(rows("SELECT id || revision || work_id FROM work_experience_sources ORDER BY 1"),
              (std::vector<std::string>{"e11w2", "e21w2", "e31w1"}));
    EXPECT_EQ(rows("SELECT id FROM work_experience_search"), std::vector<std::string>{"e2"});
    EXPECT_EQ(rows("SELECT review_id FROM work_review_experience"), std::vector<std::string>{"r2"});
    EXPECT_EQ(rows("SELECT work_id FROM work_review_cursor"), std::vector<std::string>{"w2"});
    EXPECT_TRUE(rows("SELECT * FROM work_review_lease").empty());
}

}  // namespace
}  // namespace nimbra::native
