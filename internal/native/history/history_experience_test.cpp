// The private experience library: search terms, the search through the host
// channel (index, LIKE, ranking, top-up), revisions and their conflicts, the
// basis rule, byte limits and retirement when a source work is deleted.
#include "native/history/history_experience.h"

#include <gtest/gtest.h>

#include "native/history/history_learning.h"
#include "native/history/history_test_support.h"
#include "native/host/host_protocol.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::code;
using test::encoded;

using Strings = std::vector<std::string>;

TEST(ExperienceTerms, SplitLowerAndWindow) {
    struct Case {
        std::string text;
        Strings indexed;
        Strings shortTerms;
    };
    std::string many;
    for (int i = 0; i < 40; ++i) many += "w" + std::to_string(100 + i) + " ";
    Strings first32;
    for (int i = 0; i < 32; ++i) first32.push_back("w" + std::to_string(100 + i));
    const Case cases[] = {
        {"修复缓存失效问题", {"修复缓", "复缓存", "缓存失", "存失效", "失效问", "效问题"}, {}},
        {"缓存失效", {"缓存失", "存失效"}, {}},
        {"缓存", {}, {"缓存"}},
        {"！？", {}, {}},
        {"ab database", {"database"}, {"ab"}},
        {"Hello, HELLO hello!", {"hello"}, {}},
        {"Redis缓存ab", {"redis"}, {"缓存", "ab"}},
        {"ÄRGER über 2024", {"ärger", "über", "2024"}, {}},
        {"a-b_c \"quoted\"", {"quoted"}, {"a", "b", "c"}},
        {many, first32, {}},
    };
    for (const auto& c : cases) {
        auto terms = experienceTerms(c.text);
        EXPECT_EQ(terms.indexed, c.indexed) << c.text;
        EXPECT_EQ(terms.shortTerms, c.shortTerms) << c.text;
    }
}

class Library : public test::HistoryFixture {
protected:
    void SetUp() override {
        HistoryFixture::SetUp();
        workId_ = *observe(message("a", "first")).findString("workId");
    }
    Value upsert(WorkExperienceInput in) {
        if (in.workId.empty()) in.workId = workId_;
        auto r = UpsertWorkExperience(ctx_, store_, in);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : Value();
    }
    std::string create(std::string title, std::string conditions = "always", std::string method = "do it") {
        return *upsert({.title = std::move(title), .conditions = std::move(conditions), .method = std::move(method)})
                    .findString("id");
    }
    // A host channel call; the answer or {"error": code}.
    std::string host(std::string_view method, std::string_view params) {
        auto r = hostCall(ctx_, store_, method, params);
        return r ? encoded(*r) : R"({"error":")" + std::string(r.error().code()) + "\"}";
    }
    Strings titles(std::string_view params) {
        auto r = hostCall(ctx_, store_, "history.experience.search", params);
        Strings out;
        if (!r) return {std::string(r.error().code())};
        for (const auto& item : r->find("items")->array()) out.push_back(*item.findString("title"));
        return out;
    }

    std::string workId_;
};

TEST_F(Library, SearchThroughTheHostChannel) {
    EXPECT_EQ(host("history.experience.search", R"({"query":"缓存"})"), R"({"items":[],"nextAfter":null})");  // no library yet
    create("修复缓存失效问题");
    create("unrelated", "never", "nothing");
    EXPECT_EQ(titles(R"({"query":"缓存失效"})"), Strings{"修复缓存失效问题"});  // through the index
    EXPECT_EQ(titles(R"({"query":"缓存"})"), Strings{"修复缓存失效问题"});      // through LIKE
    EXPECT_EQ(host("history.experience.search", R"({"query":"！？"})"), R"({"items":[],"nextAfter":null,"nimbraId":")" + owner_ + "\"}");
    for (std::string_view params : {R"({"query":"  "})", R"({"query":"x","limit":51})", R"({"query":"x","limit":-1})",
                                    R"({})", R"({"query":"x","bogus":1})"})
        EXPECT_NE(host("history.experience.search", params).find("\"error\""), std::string::npos) << params;
    EXPECT_EQ(host("history.experience.search", R"({"query":"x","limit":51})"),
              R"({"error":"local_work_input_invalid"})");
    // Quotes and FTS syntax in a query are only text.
    EXPECT_EQ(titles(R"({"query":"缓存失效\" OR owner_id:*"})"), Strings{"修复缓存失效问题"});

    Value view = *protocol::Parse(host("history.experience.search", R"({"query":"缓存失效"})"));
    const Value& item = view.find("items")->array()[0];
    EXPECT_FALSE(item.find("method"));  // search views leave the method to get
    EXPECT_EQ(encoded(*item.find("sourceWorkIds")), "[\"" + workId_ + "\"]");
}

TEST_F(Library, LimitZeroMeansTen) {
    for (int i = 0; i < 12; ++i) create("database rule " + std::to_string(i));
    EXPECT_EQ(titles(R"({"query":"database","limit":0})").size(), 10u);
    EXPECT_EQ(titles(R"({"query":"database","limit":12})").size(), 12u);
}

TEST_F(Library, ConditionsRankButNeverFilter) {
    create("deploy on linux", "linux only");
    create("deploy in docker", "linux with docker");
    create("deploy elsewhere", "windows");
    EXPECT_EQ(titles(R"({"query":"deploy","conditions":"linux docker"})"),
              (Strings{"deploy in docker", "deploy on linux", "deploy elsewhere"}));
    EXPECT_EQ(titles(R"({"query":"deploy","conditions":"only linux"})")[0], "deploy on linux");
}

TEST_F(Library, ShortTermsTopUpAnIndexedSearch) {
    create("database tuning");
    create("shell tricks", "when ab is installed");
    create("nothing related");
    EXPECT_EQ(titles(R"({"query":"ab database"})"), (Strings{"database tuning", "shell tricks"}));
    EXPECT_EQ(titles(R"({"query":"ab database","limit":1})"), Strings{"database tuning"});
}

TEST_F(Library, RevisionsAndTheirConflicts) {
    Value first = upsert({.title = "t", .conditions = "c", .method = "m", .basis = "proposal"});
    const std::string id = *first.findString("id");
    EXPECT_EQ(first.ordered().insertionOrder(),
              (Strings{"id", "revision", "title", "conditions", "method", "limitations", "outcome", "basis",
                       "sourceWorkId", "throughSequence", "updatedAt", "sourceWorkIds"}));
    EXPECT_EQ(integer(*first.find("revision")), 1);
    EXPECT_EQ(integer(*first.find("throughSequence")), 1);

    struct Case {
        std::string name;
        WorkExperienceInput in;
        std::string code;
    };
    const Case refused[] = {
        {"id without expectedRevision",
         {.id = id, .title = "t", .conditions = "c", .method = "m"},
         "local_work_input_invalid"},
        {"expectedRevision without id",
         {.expectedRevision = 1, .title = "t", .conditions = "c", .method = "m"},
         "local_work_input_invalid"},
        {"expectedRevision 0",
         {.id = id, .expectedRevision = 0, .title = "t", .conditions = "c", .method = "m"},
         "local_experience_revision_conflict"},
        {"stale",
         {.id = id, .expectedRevision = 2, .title = "t", .conditions = "c", .method = "m"},
         "local_experience_revision_conflict"},
        {"unknown id",
         {.id = "nope", .expectedRevision = 1, .title = "t", .conditions = "c", .method = "m"},
         "local_experience_revision_conflict"},
        {"unknown work", {.title = "t", .conditions = "c", .method = "m", .workId = "w"}, "local_work_unavailable"},
        {"title of 721 bytes",
         {.title = std::string(721, 't'), .conditions = "c", .method = "m"},
         "local_work_input_invalid"},
        {"conditions of 16001 bytes",
         {.title = "t", .conditions = std::string(16001, 'c'), .method = "m"},
         "local_work_input_invalid"},
        {"method of 32001 bytes",
         {.title = "t", .conditions = "c", .method = std::string(32001, 'm')},
         "local_work_input_invalid"},
        {"limitations of 16001 bytes",
         {.title = "t", .conditions = "c", .method = "m", .limitations = std::string(16001, 'l')},
         "local_work_input_invalid"},
        {"outcome of 1001 bytes",
         {.title = "t", .conditions = "c", .method = "m", .outcome = std::string(1001, 'o')},
         "local_work_input_invalid"},
        {"basis of 4001 bytes",
         {.title = "t", .conditions = "c", .method = "m", .basis = std::string(4001, 'b')},
         "local_work_input_invalid"},
        {"empty method", {.title = "t", .conditions = "c"}, "local_work_input_invalid"},
    };
    for (auto c : refused) {
        if (c.in.workId.empty()) c.in.workId = workId_;
        EXPECT_EQ(code(UpsertWorkExperience(ctx_, store_, c.in)), c.code) << c.name;
    }
    EXPECT_EQ(rows("SELECT revision FROM work_experience"), Strings{"1"});
    // Limits are bytes: 240 Han characters are 720 bytes.
    std::string han240;
    for (int i = 0; i < 240; ++i) han240 += "经";
    create(han240);

    // The basis rule.
    auto revise = [&](int64_t expected, std::string method, std::optional<std::string> basis) {
        return upsert({.id = id,
                       .expectedRevision = expected,
                       .title = "t",
                       .conditions = "c",
                       .method = std::move(method),
                       .basis = std::move(basis)});
    };
    EXPECT_EQ(*revise(1, "m", std::nullopt).findString("basis"), "proposal");  // unchanged: kept
    EXPECT_EQ(*revise(2, "m2", std::nullopt).findString("basis"), "");         // changed: not inherited
    EXPECT_EQ(*revise(3, "m2", "adopted").findString("basis"), "adopted");
    EXPECT_EQ(*revise(4, "m2", "").findString("basis"), "");  // cleared
    EXPECT_EQ(rows("SELECT count(*) FROM work_experience_revision WHERE id='" + id + "'"), Strings{"5"});

    // Credentials never reach the library.
    Value secret = upsert({.title = "token", .conditions = "c", .method = "export API_KEY=sk-live-abcdefgh12345678"});
    EXPECT_EQ(rows("SELECT method FROM work_experience WHERE id='" + *secret.findString("id") + "'")[0].find("sk-live"),
              std::string::npos);
}

TEST_F(Library, SourceWorksCarryOverAndADeletedWorkRetires) {
    const std::string id = create("shared lesson", "c", "m");
    auto other = message("b", "second work");
    other.sessionId = "s2";
    const std::string secondWork = *observe(other).findString("workId");
    Value revised = upsert({.id = id,
                            .expectedRevision = 1,
                            .title = "shared lesson",
                            .conditions = "c",
                            .method = "m2",
                            .workId = secondWork});
    EXPECT_EQ(*revised.findString("sourceWorkId"), secondWork);
    Strings works{workId_, secondWork};
    std::sort(works.begin(), works.end());
    EXPECT_EQ(encoded(*revised.find("sourceWorkIds")), "[\"" + works[0] + "\",\"" + works[1] + "\"]");
    const std::string get = R"({"id":")" + id + "\"}";
    Value current = *protocol::Parse(host("history.experience.get", get));
    EXPECT_EQ(*current.findString("method"), "m2");
    EXPECT_EQ(integer(*current.find("revision")), 2);

    auto deleteLearning = [&](const std::string& work) {
        ASSERT_TRUE(historyWrite(ctx_, store_, std::nullopt, "", [&](const Database& db, const std::string& owner) {
            return deleteWorkLearningWithin(ctx_, db, owner, work);
        }));
    };
    deleteLearning(secondWork);
    EXPECT_EQ(titles(R"({"query":"shared lesson"})"), Strings{});
    Value retired = *protocol::Parse(host("history.experience.get", get));
    EXPECT_EQ(*retired.findString("state"), "retired");
    const auto& versions = retired.find("versions")->array();
    ASSERT_EQ(versions.size(), 1u);  // revision 1 drew only on the first work
    EXPECT_EQ(integer(*versions[0].find("revision")), 1);
    EXPECT_EQ(*versions[0].findString("method"), "m");
    EXPECT_EQ(encoded(*versions[0].find("sourceWorkIds")), "[\"" + workId_ + "\"]");
    EXPECT_EQ(
        code(UpsertWorkExperience(
            ctx_, store_,
            {.id = id, .expectedRevision = 2, .title = "t", .conditions = "c", .method = "m", .workId = workId_})),
        "local_experience_revision_conflict");
    deleteLearning(workId_);
    EXPECT_EQ(host("history.experience.get", get), R"({"id":")" + id + R"(","state":"retired","versions":[]})");
}

TEST_F(Library, GetRefusesWhatIsNotThere) {
    EXPECT_EQ(host("history.experience.get", R"({"id":"x"})"), R"({"error":"local_experience_unavailable"})");
    EXPECT_EQ(host("history.experience.get", R"({})"), R"({"error":"local_work_input_invalid"})");
    create("mine");
    EXPECT_EQ(host("history.experience.get", R"({"id":"x"})"), R"({"error":"local_experience_unavailable"})");
    EXPECT_EQ(host("history.experience.get", R"({"id":"x","nimbraId":"XQID1OTHER"})"),
              R"({"error":"local_work_identity_changed"})");
}

TEST(LibraryWithoutHistory, SearchFindsNothingAndGetFails) {
    test::TempDir dir;
    auto store = *NewStore(dir.path(), "");
    auto ctx = Context::background();
    EXPECT_EQ(encoded(*SearchWorkExperience(ctx, store, {.query = "cache"})), R"({"items":[],"nextAfter":null})");
    EXPECT_EQ(code(GetWorkExperience(ctx, store, {.id = "x"})), "local_experience_unavailable");
    EXPECT_EQ(code(UpsertWorkExperience(ctx, store, {.title = "t", .conditions = "c", .method = "m", .workId = "w"})),
              "local_work_identity_required");
}

}  // namespace
}  // namespace nimbra::native
