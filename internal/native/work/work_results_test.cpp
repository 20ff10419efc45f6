// Input normalisation of the work tools and result selection over small work
// views, one table per behaviour.
#include <gtest/gtest.h>

#include "native/work/work_contract.h"
#include "native/work/work_results.h"
#include "native/work/work_selection.h"
#include "native/work/work_values.h"

namespace nimbra::native {
namespace {

using protocol::Value;

Value json(std::string_view text) { return *protocol::Parse(text); }
std::string text(const Value& value) { return *protocol::Encode(value); }

constexpr const char* kCase = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOwner = "XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kOther = "XQID1BBBBBBBBBBBBBBBBBBBBBBBBBBB";

std::string refJSON(int version = 1) {
    return R"({"id":"22222222-2222-4222-8222-222222222222","version":)" + std::to_string(version) + "}";
}

std::string method(std::string_view capability = "code.review") {
    return R"({"title":"T","problemPattern":"P","environment":{"name":"n","version":"1"},"solutionStrategy":"S",)"
           R"("tools":[],"skills":[],"mcpRefs":[],"verificationMethod":"V","limitations":["L"],"capabilityId":")" +
           std::string(capability) + R"(","applicableScope":"A","license":"MIT"})";
}

TEST(WorkInteger, ReadsIntegersAndDecimalIntegerTexts) {
    const struct {
        const char* value;
        int64_t expected;
    } cases[] = {
        {"7", 7},     {"\"7\"", 7},   {"\"-7\"", -7}, {"\"+7\"", 7},   {"\"7.0\"", 0}, {"7.5", 0},
        {"true", 0},  {"null", 0},    {"\"\"", 0},    {"\" 7\"", 0},   {"\"+-7\"", 0}, {"[7]", 0},
        {"{}", 0},    {"\"99999999999999999999\"", 0}, {"-3", -3},
    };
    for (const auto& c : cases) EXPECT_EQ(workInteger(json(c.value)), c.expected) << c.value;
    EXPECT_EQ(workInteger(nullptr), 0);
}

TEST(WorkPurposeNormalize, TrimsFillsAndChecksAsTheToolSays) {
    const std::string apply = std::string(R"({"action":"apply","caseId":")") + kCase + R"(","resultRef":)" +
                              refJSON() + R"(,"capsuleId":")" + kCase + R"(","versionId":")" + kCase + "\"";
    const struct {
        const char* tool;
        std::string input;
        const char* expected;  // the normalised input, or the error code
    } cases[] = {
        // a note trimmed of spaces, a line feed and U+3000; reference defaults
        {"nimbra_capsule_work_prepare",
         std::string(R"({"action":"reference","caseId":")") + kCase + R"(","capsuleId":")" + kCase +
             R"(","versionId":")" + kCase + R"(","note":"  word\n\u3000"})",
         "{\"action\":\"reference\",\"capsuleId\":\"11111111-1111-4111-8111-111111111111\",\"caseId\":"
         "\"11111111-1111-4111-8111-111111111111\",\"note\":\"word\",\"versionId\":"
         "\"11111111-1111-4111-8111-111111111111\",\"viewers\":[],\"visibility\":\"Private\"}"},
        {"nimbra_capsule_work_prepare",
         std::string(R"({"action":"reference","caseId":")") + kCase + R"(","capsuleId":")" + kCase +
             R"(","versionId":")" + kCase + R"(","note":"\u3000\u3000"})",
         "native_remote_input_invalid"},
        // U+0085 is no white space here, so the note stays
        {"nimbra_capsule_work_prepare",
         std::string(R"({"action":"reference","caseId":")") + kCase + R"(","capsuleId":")" + kCase +
             R"(","versionId":")" + kCase + R"(","note":"\u0085"})",
         "{\"action\":\"reference\",\"capsuleId\":\"11111111-1111-4111-8111-111111111111\",\"caseId\":"
         "\"11111111-1111-4111-8111-111111111111\",\"note\":\"\u0085\",\"versionId\":"
         "\"11111111-1111-4111-8111-111111111111\",\"viewers\":[],\"visibility\":\"Private\"}"},
        // publish: visibility and viewers, but no verificationRefs
        {"nimbra_capsule_work_prepare",
         std::string(R"({"action":"publish","caseId":")") + kCase + R"(","resultRef":)" + refJSON() +
             R"(,"method":)" + method() + "}",
         "{\"action\":\"publish\",\"caseId\":\"11111111-1111-4111-8111-111111111111\",\"method\":{"
         "\"applicableScope\":\"A\",\"capabilityId\":\"code.review\",\"environment\":{\"name\":\"n\",\"version\":\"1\"},"
         "\"license\":\"MIT\",\"limitations\":[\"L\"],\"mcpRefs\":[],\"problemPattern\":\"P\",\"skills\":[],"
         "\"solutionStrategy\":\"S\",\"title\":\"T\",\"tools\":[],\"verificationMethod\":\"V\"},\"resultRef\":"
         "{\"id\":\"22222222-2222-4222-8222-222222222222\",\"version\":1},\"viewers\":[],\"visibility\":\"Private\"}"},
        // apply also gets an empty verificationRefs
        {"nimbra_capsule_work_prepare", apply + "}",
         "{\"action\":\"apply\",\"capsuleId\":\"11111111-1111-4111-8111-111111111111\",\"caseId\":"
         "\"11111111-1111-4111-8111-111111111111\",\"resultRef\":{\"id\":\"22222222-2222-4222-8222-222222222222\","
         "\"version\":1},\"verificationRefs\":[],\"versionId\":\"11111111-1111-4111-8111-111111111111\",\"viewers\":[],"
         "\"visibility\":\"Private\"}"},
        // a capability id is never trimmed, so its spaces fail the pattern
        {"nimbra_capsule_work_prepare",
         std::string(R"({"action":"publish","caseId":")") + kCase + R"(","resultRef":)" + refJSON() +
             R"(,"method":)" + method(" code.review ") + "}",
         "native_remote_input_invalid"},
        // an action no branch names gets no defaults and fails
        {"nimbra_capsule_work_prepare", std::string(R"({"action":"steal","caseId":")") + kCase + "\"}",
         "native_remote_input_invalid"},
        {"nimbra_work_sources", "{}", "{}"},
        {"nimbra_work_sources", R"({"after":"c1"})", R"({"after":"c1"})"},
        {"nimbra_work_sources", R"({"after":")" + std::string(2401, 'x') + "\"}", "native_remote_input_invalid"},
        {"nimbra_work_sources", R"({"other":1})", "native_remote_input_invalid"},
        {"nimbra_work_read", R"({"caseId":"ffffffff-ffff-ffff-ffff-ffffffffffff"})",
         R"({"caseId":"ffffffff-ffff-ffff-ffff-ffffffffffff"})"},
        {"nimbra_work_read", R"({"caseId":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})", "native_remote_input_invalid"},
        {"nimbra_work_unknown", "{}", "native_remote_input_invalid"},
        {"continuationRequest", "{}", "native_remote_input_invalid"},
        {"nimbra_work_sources", "[]", "native_server_proof_invalid"},
    };
    for (const auto& c : cases) {
        auto normalized = workPurposeNormalize(c.tool, json(c.input));
        const std::string got = normalized ? text(*normalized) : std::string(normalized.error().code());
        EXPECT_EQ(got, c.expected) << c.tool << " " << c.input;
        if (!normalized) {
            EXPECT_EQ(normalized.error().status(),
                      std::string_view(c.expected) == "native_server_proof_invalid" ? 409 : 400);
        }
    }
}

TEST(WorkPurposeNormalize, LeavesTheCallersValueAlone) {
    const Value input = json(R"({"after":"c1"})");
    ASSERT_TRUE(workPurposeNormalize("nimbra_work_sources", input).has_value());
    EXPECT_EQ(text(input), R"({"after":"c1"})");
}

// Versions of results named by id and version, in the order given.
std::string ids(const std::vector<Value>& rows) {
    std::string out;
    for (const Value& row : rows) out += *row.findString("id") + std::to_string(workInteger(row.find("version"))) + " ";
    return out;
}

TEST(WorkLatest, KeepsTheLatestVisibleVersionOfEachId) {
    const struct {
        const char* values;
        const char* expected;
    } cases[] = {
        {R"([{"id":"A","version":1},{"id":"A","version":2,"supersededInVisibleHistory":true}])", "A1 "},
        {R"([{"id":"A","version":3},{"id":"A","version":1},{"id":"B","version":2}])", "A3 B2 "},
        {R"([{"id":"B","version":"2"},{"id":"A","version":1},{"id":"B","version":2,"note":"last"}])", "A1 B2 "},
        {R"([7,null,"x",{"id":"A","version":1,"supersededInVisibleHistory":"true"}])", "A1 "},
        {R"({"id":"A"})", ""},
    };
    for (const auto& c : cases) {
        const Value values = json(c.values);
        EXPECT_EQ(ids(workLatest(&values)), c.expected) << c.values;
    }
    const Value equal = json(R"([{"id":"B","version":2,"n":1},{"id":"B","version":2,"n":2}])");
    EXPECT_EQ(text(*workLatest(&equal)[0].find("n")), "2");
    EXPECT_TRUE(workLatest(nullptr).empty());
}

// A view with one result per row: id, outcome, actor of the result and of its
// origin attempt.
Value view(std::initializer_list<std::tuple<const char*, const char*, const char*, const char*>> rows) {
    protocol::Array results, attempts;
    int n = 0;
    for (const auto& [id, outcome, actor, originActor] : rows) {
        const std::string attempt = "at" + std::to_string(++n);
        results.push_back(json(std::string(R"({"id":")") + id + R"(","version":1,"provenance":"native-v2",)" +
                               R"("reportedOutcome":")" + outcome + R"(","actorId":")" + actor +
                               R"(","origin":{"kind":"attempt","id":")" + attempt + R"(","version":"1"}})"));
        attempts.push_back(
            json(std::string(R"({"id":")") + attempt + R"(","version":1,"actorId":")" + originActor + "\"}"));
    }
    return Value(protocol::Object{{"results", Value(results)}, {"attempts", Value(attempts)}});
}

TEST(WorkResults, KeepsWhatTheActionMayUse) {
    const Value work = view({{"r1", "succeeded", kOther, kOther},
                             {"r2", "partial", kOwner, kOwner},
                             {"r3", "failed", kOwner, kOther},
                             {"r4", "succeeded", kOwner, kOwner}});
    EXPECT_EQ(ids(workResults(work, kOwner, "publish")), "r11 r41 ");
    EXPECT_EQ(ids(workResults(work, kOwner, "apply")), "r21 r41 ");
    EXPECT_EQ(ids(workResults(work, kOwner, "reverify")), "r21 r41 ");

    Value foreign = view({{"r1", "succeeded", kOwner, kOwner}});
    foreign.object().find("results")->second.array()[0].object().insert_or_assign("provenance", Value("import"));
    EXPECT_TRUE(workResults(foreign, kOwner, "publish").empty());

    EXPECT_TRUE(workResult(work, kOwner, "apply", json(R"({"id":"r2","version":1})")).has_value());
    EXPECT_FALSE(workResult(work, kOwner, "apply", json(R"({"id":"r2","version":2})")).has_value());
    EXPECT_FALSE(workResult(work, kOwner, "apply", json(R"({"id":"r1","version":1})")).has_value());
}

TEST(WorkOrigin, NeedsTheSameEntryAndActor) {
    const Value work = json(R"({"attempts":[{"id":"a","version":1,"actorId":"X"},{"id":"a","version":2}],
        "interventions":[{"id":"a","version":1,"actorId":"X"}]})");
    const struct {
        const char* result;
        bool found;
    } cases[] = {
        {R"({"actorId":"X","origin":{"kind":"attempt","id":"a","version":1}})", true},
        {R"({"actorId":"X","origin":{"kind":"intervention","id":"a","version":"1"}})", true},
        {R"({"actorId":"Y","origin":{"kind":"attempt","id":"a","version":1}})", false},
        {R"({"origin":{"kind":"attempt","id":"a","version":2}})", false},
        {R"({"actorId":"X","origin":{"kind":"attempt","id":"a","version":3}})", false},
        {R"({"actorId":"X","origin":{"kind":"attempt","version":1}})", false},
        {R"({"actorId":"X","origin":"a"})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(workOrigin(work, json(c.result)).has_value(), c.found) << c.result;
}

TEST(WorkVerificationRefs, ListsTheRecordsOfExactlyThisResult) {
    const Value work = json(R"({"verificationRecords":[
        {"id":"v1","version":1,"type":"verification","record":{"target":{"type":"result","id":"r","version":2}}},
        {"id":"v2","version":1,"type":"verification","referenceStatus":"unavailable",
         "record":{"target":{"type":"result","id":"r","version":2}}},
        {"id":"v3","version":1,"type":"verification","record":{"target":{"type":"result","id":"r","version":1}}},
        {"id":"v4","version":1,"type":"comment","record":{"target":{"type":"result","id":"r","version":2}}},
        {"id":"v5","version":1,"type":"verification","record":{"target":{"type":"attempt","id":"r","version":2}}},
        {"id":"v6","version":3,"type":"verification","referenceStatus":"current","extra":1,
         "record":{"target":{"type":"result","id":"r","version":"2"}}}]})");
    std::string got;
    for (const Value& ref : workVerificationRefs(work, json(R"({"id":"r","version":2})"))) got += text(ref);
    EXPECT_EQ(got, R"({"id":"v1","version":1}{"id":"v6","version":3})");
}

TEST(WorkSelectableAttempts, KeepsTheOwnersLatestAttemptsOfTheScope) {
    const std::string attempts = std::string(R"("attempts":[
        {"id":"a","version":1,"provenance":"native-v2","actorId":")") + kOwner + R"("},
        {"id":"a","version":2,"provenance":"native-v2","actorId":")" + kOwner + R"(","scopeVersion":2},
        {"id":"b","version":1,"provenance":"native-v2","actorId":")" + kOwner + R"(","scopeVersion":"3"},
        {"id":"c","version":1,"provenance":"native-v2","actorId":")" + kOther + R"("},
        {"id":"d","version":1,"provenance":"import","actorId":")" + kOwner + R"("},
        {"id":"e","version":1,"provenance":"native-v2","actorId":")" + kOwner + R"(","scopeVersion":null},
        {"id":"f","version":1,"provenance":"native-v2","actorId":")" + kOwner + R"(","supersededInVisibleHistory":true}])";
    const struct {
        std::string scope;
        const char* expected;
    } cases[] = {
        {"", "a2 b1 e1 "},
        {R"("scopeVersion":null,)", "e1 "},
        {R"("scopeVersion":2,)", "a2 "},
        {R"("scopeVersion":"3",)", "b1 "},
        {R"("scopeVersion":4,)", ""},
    };
    for (const auto& c : cases) {
        const protocol::Array kept = workSelectableAttempts(json("{" + c.scope + attempts + "}"), kOwner);
        EXPECT_EQ(ids(std::vector<Value>(kept.begin(), kept.end())), c.expected) << c.scope;
    }
}

}  // namespace
}  // namespace nimbra::native
