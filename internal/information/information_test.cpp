// The information checks: tables of queries and watch bodies with their
// canonical bytes (plain objects in byte order, searches in their own order)
// and of refused ones.
#include "information/information.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/ordered.h"

namespace nimbra::information {
namespace {

#define U "123e4567-e89b-42d3-a456-426614174000"
#define UPPER "123E4567-E89B-42D3-A456-426614174000"
#define SUBJECT "XQID0123456789ABCDEFGHIJKLMNOPQR"
const std::string kHash(64, 'a');
const std::string kRefusedQuery = "refused invalid_information_query 400";
const std::string kRefusedWatch = "refused invalid_information_watch 400";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string bytes(const Result<protocol::Value>& result) {
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *protocol::EncodeJS(*result);
}

// A selection of a key and a source.
std::string selection(const std::string& key, const std::string& kind, const std::string& request) {
    return R"({"key":")" + key + R"(","source":{"kind":")" + kind + R"(","request":)" + request + "}}";
}
const std::string kTask = R"({"type":"task","query":{"limit":5.0,"query":"  fix it  "}})";
const std::string kTaskCanonical = R"({"type":"task","query":{"view":"open","query":"fix it","limit":5}})";
const std::string kHonor = R"({"subjectId":")" SUBJECT R"(","ruleVersion":"1.2.3","ruleId":"core.v2"})";
const std::string kHonorCanonical =
    R"({"includeSimulation":false,"limit":8,"ruleId":"core.v2","ruleVersion":"1.2.3","subjectId":")" SUBJECT R"("})";

std::string query(const std::string& sources, const std::string& purpose = "look") {
    return R"({"purpose":")" + purpose + R"(","sources":[)" + sources + "]}";
}
std::string honor(const std::string& members) {
    return query(
        selection("h", "honor", R"({"ruleId":"r","ruleVersion":"1","subjectId":")" SUBJECT R"(")" + members + "}"));
}
std::string honorResult(const std::string& members) {
    return R"({"purpose":"look","sources":[{"key":"h","source":{"kind":"honor","request":{)" + members +
           R"(,"ruleId":"r","ruleVersion":"1","subjectId":")" SUBJECT R"("}}}]})";
}

TEST(InformationQuery, AcceptedQueriesGiveTheirCanonicalBytes) {
    const std::string reference =
        R"({"search":{"type":"task","query":{}},"ref":{"version":")" + kHash + R"(","id":"r1"}})";
    const std::string referenceCanonical = R"({"search":{"type":"task","query":{"view":"open","query":"","limit":8}},)"
                                           R"("ref":{"id":"r1","version":")" +
                                           kHash + R"("}})";
    std::string eight, eightCanonical;
    for (int i = 0; i < 8; ++i) {
        const std::string key = "k" + std::to_string(i);
        eight += (i ? "," : "") + selection(key, "search", kTask);
        eightCanonical += std::string(i ? "," : "") + R"({"key":")" + key +
                          R"(","source":{"kind":"search","request":)" + kTaskCanonical + "}}";
    }
    const std::string key40 = "a" + repeat("b", 39);
    const std::string astral = repeat("\xF0\x9F\x98\x80", 300);
    const struct {
        std::string input;
        std::string canonical;
    } cases[] = {
        {R"({"queryId":")" + kHash + R"(","sources":[)" + selection("tasks", "search", kTask) + "," +
             selection("ref", "reference", reference) + "," + selection("honor_1", "honor", kHonor) +
             R"(],"purpose":" \u3000 release status \ufeff"})",
         R"({"purpose":"release status","queryId":")" + kHash +
             R"(","sources":[{"key":"tasks","source":{"kind":"search","request":)" + kTaskCanonical +
             R"(}},{"key":"ref","source":{"kind":"reference","request":)" + referenceCanonical +
             R"(}},{"key":"honor_1","source":{"kind":"honor","request":)" + kHonorCanonical + "}}]}"},
        {query(eight), R"({"purpose":"look","sources":[)" + eightCanonical + "]}"},
        {query(selection(key40, "honor", kHonor)), R"({"purpose":"look","sources":[{"key":")" + key40 +
                                                       R"(","source":{"kind":"honor","request":)" + kHonorCanonical +
                                                       "}}]}"},
        {query(selection("h", "honor", kHonor), astral),
         R"({"purpose":")" + astral + R"(","sources":[{"key":"h","source":{"kind":"honor","request":)" +
             kHonorCanonical + "}}]}"},
        {honor(R"(,"limit":2e1,"includeSimulation":true)"), honorResult(R"("includeSimulation":true,"limit":20)")},
        {honor(R"(,"limit":1.0)"), honorResult(R"("includeSimulation":false,"limit":1)")},
        {honor(R"(,"after":")" + kHash + R"(","expectedFingerprint":")" + kHash + R"(")"),
         honorResult(R"("after":")" + kHash + R"(","expectedFingerprint":")" + kHash +
                     R"(","includeSimulation":false,"limit":8)")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 200));
        EXPECT_EQ(bytes(ParseQuery(c.input)), c.canonical);
        EXPECT_EQ(bytes(ParseQuery(c.canonical)), c.canonical);  // a fixed point
    }
}

TEST(InformationQuery, RefusesEveryMalformedQuery) {
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + selection("k" + std::to_string(i), "honor", kHonor);
    const std::string one = selection("h", "honor", kHonor);
    const std::string cases[] = {
        "null",
        "[]",
        R"("look")",
        "{}",
        R"({"purpose":"look"})",
        R"({"sources":[)" + one + "]}",
        query(""),
        query(nine),
        query(one + "," + one),
        query(one, " \u3000\ufeff "),
        query(one, repeat("x", 301)),
        R"({"purpose":5,"sources":[)" + one + "]}",
        R"({"purpose":"look","sources":[)" + one + R"(],"extra":1})",
        R"({"purpose":"look","sources":[)" + one + R"(],"queryId":")" + std::string(63, 'a') + R"(A"})",
        R"({"purpose":"look","sources":)" + one + "}",
        query(selection("a" + repeat("b", 40), "honor", kHonor)),
        query(selection("1a", "honor", kHonor)),
        query(selection("Ab", "honor", kHonor)),
        query(R"({"key":"h","source":{"kind":"honor","request":)" + kHonor + R"(},"x":1})"),
        query(R"({"key":"h","source":{"kind":"honor","request":)" + kHonor + R"(,"x":1}})"),
        query(R"({"key":"h"})"),
        query(selection("h", "web", kHonor)),
        query(R"({"key":"h","source":{"kind":1,"request":{}}})"),
        // refused by the search check, reported with this package's code
        query(selection("h", "search", R"({"type":"task","query":{"limit":0}})")),
        query(selection("h", "search", R"({"type":"weather","query":{}})")),
        query(selection("h", "reference", R"({"search":{"type":"task","query":{}},"ref":{"id":"r"}})")),
        query(selection("h", "honor", "[]")),
        honor(R"(,"limit":0)"),
        honor(R"(,"limit":21)"),
        honor(R"(,"limit":"8")"),
        honor(R"(,"includeSimulation":"false")"),
        honor(R"(,"after":")" + std::string(63, 'a') + R"(A")"),
        honor(R"(,"extra":1)"),
        query(selection("h", "honor", R"({"ruleId":"Core","ruleVersion":"1","subjectId":")" SUBJECT R"("})")),
        query(selection("h", "honor", R"({"ruleId":"core","ruleVersion":"1.2.3.4","subjectId":")" SUBJECT R"("})")),
        query(selection("h", "honor", R"({"ruleId":"core","ruleVersion":"1","subjectId":"XQID0"})")),
        query(selection("h", "honor", R"({"ruleId":"core","subjectId":")" SUBJECT R"("})")),
    };
    for (const std::string& c : cases) EXPECT_EQ(bytes(ParseQuery(c)), kRefusedQuery) << c.substr(0, 200);
}

std::string plan(const std::string& members) {
    return R"({"purpose":" p ","sources":[)" + selection("h", "honor", kHonor) + R"(],"expiresAt":1900000000)" +
           members + "}";
}
std::string command(const std::string& action, const std::string& rest, const std::string& revision = "0") {
    return R"({"operationId":")" UPPER R"(","watchId":")" U R"(","expectedRevision":)" + revision + R"(,"action":")" +
           action + R"(")" + rest + "}";
}
std::string planResult(const std::string& report) {
    return R"({"expiresAt":1900000000,"purpose":"p","report":)" + report +
           R"(,"sources":[{"key":"h","source":{"kind":"honor","request":)" + kHonorCanonical + "}}]}";
}
std::string commandResult(const std::string& action, const std::string& plan, const std::string& revision = "0") {
    return R"({"action":")" + action + R"(","expectedRevision":)" + revision + R"(,"operationId":")" UPPER R"(",)" +
           (plan.empty() ? "" : R"("plan":)" + plan + ",") + R"("watchId":")" U R"("})";
}

TEST(InformationWatch, EachKindChecksItsBody) {
    std::string fivePlan = R"({"purpose":"p","expiresAt":1,"sources":[)";
    for (int i = 0; i < 5; ++i) fivePlan += (i ? "," : "") + selection("k" + std::to_string(i), "honor", kHonor);
    fivePlan += "]}";
    const struct {
        const char* kind;
        std::string input;
        std::string result;  // or kRefusedWatch
    } cases[] = {
        {"list", "{}", R"({"activeOnly":false,"limit":10})"},
        {"events", "{}", R"({"activeOnly":false,"limit":10})"},
        {"list", R"({"activeOnly":true,"watchId":")" UPPER R"(","after":")" U R"(","limit":2e1})",
         R"({"activeOnly":true,"after":")" U R"(","limit":20,"watchId":")" UPPER R"("})"},
        {"list", R"({"limit":0})", kRefusedWatch},
        {"list", R"({"limit":21})", kRefusedWatch},
        {"list", R"({"activeOnly":"true"})", kRefusedWatch},
        {"list", R"({"after":"x"})", kRefusedWatch},
        {"list", R"({"cursor":null})", kRefusedWatch},
        {"check", R"({"watchId":")" U R"(","expectedRevision":1})", R"({"expectedRevision":1,"watchId":")" U R"("})"},
        {"check", R"({"watchId":")" U R"(","expectedRevision":0})", kRefusedWatch},
        {"check", R"({"watchId":")" U R"(","expectedRevision":9007199254740992})", kRefusedWatch},
        {"check", R"({"watchId":")" U R"("})", kRefusedWatch},
        {"receipt", R"({"operationId":")" UPPER R"(","requestHash":")" + kHash + R"("})",
         R"({"operationId":")" UPPER R"(","requestHash":")" + kHash + R"("})"},
        {"receipt", R"({"operationId":")" U R"(","requestHash":")" + std::string(63, 'a') + R"(A"})", kRefusedWatch},
        {"receipt", R"({"operationId":")" U R"(","requestHash":")" + kHash + R"(","x":1})", kRefusedWatch},
        {"command", command("pause", ""), commandResult("pause", "")},
        {"stop", command("end", "", "7"), commandResult("end", "", "7")},
        {"command", command("resume", "", "-1"), kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan("")),
         commandResult("start", planResult(R"({"mode":"changes"})"))},
        {"command", command("revise", R"(,"plan":)" + plan(R"(,"report":{"mode":"daily","utcMinute":0})"), "3"),
         commandResult("revise", planResult(R"({"mode":"daily","utcMinute":0})"), "3")},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"utcMinute":1439,"mode":"daily"})")),
         commandResult("start", planResult(R"({"mode":"daily","utcMinute":1439})"))},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"mode":"changes"})")),
         commandResult("start", planResult(R"({"mode":"changes"})"))},
        {"command", command("pause", R"(,"plan":)" + plan("")), kRefusedWatch},
        {"command", command("end", R"(,"plan":null)"), kRefusedWatch},
        {"command", command("start", ""), kRefusedWatch},
        {"command", command("revise", R"(,"plan":null)"), kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"mode":"changes","utcMinute":5})")),
         kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"mode":"daily"})")), kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"mode":"daily","utcMinute":1440})")),
         kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"report":{"mode":"weekly"})")), kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + fivePlan), kRefusedWatch},
        {"command", command("start", R"(,"plan":{"purpose":"p","sources":[)" + selection("h", "honor", kHonor) + "]}"),
         kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan(R"(,"extra":1)")), kRefusedWatch},
        {"command", command("start", R"(,"plan":)" + plan("").replace(plan("").find("1900000000"), 10, "0")),
         kRefusedWatch},
        {"command", command("stop", ""), kRefusedWatch},
        {"command", R"({"operationId":")" U R"(","watchId":")" U R"(","action":"pause"})", kRefusedWatch},
        {"status", R"({"anything":[1,2]})", R"({"anything":[1,2]})"},
        {"list", "null", kRefusedWatch},
        {"check", "[]", kRefusedWatch},
        {"status", R"("text")", kRefusedWatch},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes(parseWatch(c.input, c.kind)), c.result) << c.kind << " " << c.input.substr(0, 200);
}

TEST(InformationWatch, APlanSourceRefusedCountsAsAWatchFailure) {
    const std::string bad = R"({"purpose":"p","expiresAt":1,"sources":[)" +
                            selection("h", "search", R"({"type":"task","query":{"limit":0}})") + "]}";
    auto result = parseWatch(command("start", R"(,"plan":)" + bad), "command");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), kInvalidWatch);
    EXPECT_EQ(result.error().status(), 400);
}

}  // namespace
}  // namespace nimbra::information
