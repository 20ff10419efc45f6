// The input check of the help tools: keyword queries, trims, defaults by
// branch, schema refusals and repeated ids.
#include "native/help/help_input.h"

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

#define U1 "123e4567-e89b-42d3-a456-426614174000"
#define U2 "223e4567-e89b-42d3-a456-426614174000"

Value decoded(const std::string& json) {
    return *jstext::DecodeJSON(json);
}

// The code of a refused input, or "" for an accepted one.
std::string refusal(std::string_view tool, const std::string& json) {
    auto checked = helpInput(tool, decoded(json));
    return checked ? "" : std::string(checked.error().code());
}

std::string repeated(std::string_view unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

std::string encoded(const Value& value) {
    return *jstext::EncodeJSON(value);
}

TEST(HelpInput, RefusesWhatTheToolsDoNotAccept) {
    const std::string search = R"({"requestId":")" U1 R"(","kind":"discovery","input":{"projectId":")" U2 R"("}})";
    const std::string offer = R"({"id":")" U1 R"(","path":"open-assistance","helpDescription":"d","userFacingReason":"r",)"
                              R"("participants":[],"interventionKinds":[],"basisKeys":[],"environmentDifferences":[],)"
                              R"("conditions":[]})";
    struct Case {
        const char* name;
        std::string_view tool;
        std::string input;
        const char* code;
    } cases[] = {
        {"200 units", "nimbra_help_query", R"({"query":")" + repeated("a", 200) + R"("})", ""},
        {"201 units", "nimbra_help_query", R"({"query":")" + repeated("a", 201) + R"("})", "help_query_input_invalid"},
        {"200 units after trimming", "nimbra_help_query", R"({"query":"\u3000 )" + repeated("a", 200) + R"( \n"})", ""},
        {"101 astral characters", "nimbra_help_query", R"({"query":")" + repeated("😀", 101) + R"("})",
         "help_query_input_invalid"},
        {"white space only", "nimbra_help_query", R"({"query":" \u2003\t"})", "help_query_input_invalid"},
        {"query with requests", "nimbra_help_query", R"({"query":"x","requests":[)" + search + "]}",
         "help_query_input_invalid"},
        {"a lone surrogate query", "nimbra_help_query", R"({"query":"\ud800"})", "help_query_input_invalid"},
        {"neither query nor requests", "nimbra_help_query", "{}", "help_query_input_invalid"},
        {"not an object", "nimbra_help_query", "[1]", "help_query_input_invalid"},
        {"explicit requests", "nimbra_help_query", R"({"requests":[)" + search + "]}", ""},
        {"repeated request ids", "nimbra_help_query", R"({"requests":[)" + search + "," + search + "]}",
         "help_operation_failed"},
        {"repeated offer ids", "nimbra_help_compose",
         R"({"sessionId":")" U2 R"(","expectedRevision":1,"offers":[)" + offer + "," + offer + "]}",
         "help_operation_failed"},
        {"repeated selected ids", "nimbra_help_select",
         R"({"sessionId":")" U2 R"(","expectedRevision":1,"offerIds":[")" U1 R"(",")" U1 R"("]})",
         "help_operation_failed"},
        {"start of white space only", "nimbra_help_start", R"({"localTaskRef":" \u00a0 "})",
         "native_remote_input_invalid"},
        {"start with another member", "nimbra_help_start", R"({"localTaskRef":"x","extra":1})",
         "native_remote_input_invalid"},
        {"pause to returned", "nimbra_help_pause", R"({"sessionId":")" U1 R"(","expectedRevision":1,"state":"returned"})",
         "native_remote_input_invalid"},
        {"revision zero", "nimbra_help_pause", R"({"sessionId":")" U1 R"(","expectedRevision":0,"state":"paused"})",
         "native_remote_input_invalid"},
        {"prepare with request and another kind", "nimbra_help_prepare_action",
         R"({"sessionId":")" U1 R"(","kind":"task-event","request":{"title":"t","summary":"","goal":"","currentSituation":""}})",
         "native_remote_input_invalid"},
        {"prepare with request and payload", "nimbra_help_prepare_action",
         R"({"sessionId":")" U1 R"(","kind":"publish-task","payloadJson":"{}",)"
         R"("request":{"title":"t","summary":"","goal":"","currentSituation":""}})",
         "native_remote_input_invalid"},
        {"prepare with neither", "nimbra_help_prepare_action", R"({"sessionId":")" U1 R"(","kind":"publish-task"})",
         "native_remote_input_invalid"},
        {"unknown tool", "nimbra_help_unknown", "{}", "native_remote_input_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.tool, c.input), c.code) << c.name;
}

TEST(HelpInput, AKeywordQueryBecomesTwoRequestsWithFreshIds) {
    Value first = *helpInput("nimbra_help_query", decoded(R"({"query":"  build fails \u2028"})"));
    Value second = *helpInput("nimbra_help_query", decoded(R"({"query":"build fails"})"));
    EXPECT_FALSE(first.find("query"));
    const auto& requests = first.find("requests")->array();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(encoded(*requests[0].find("input")), R"({"query":{"limit":5,"query":"build fails"},"type":"capsule"})");
    EXPECT_EQ(*requests[0].findString("kind"), "search-v2");
    EXPECT_EQ(encoded(*requests[1].find("input")), R"({"limit":5,"query":"build fails"})");
    EXPECT_EQ(*requests[1].findString("kind"), "participants-v2");
    const Value* third = &second.find("requests")->array()[0];
    for (const Value* request : {&requests[0], &requests[1], third})
        EXPECT_TRUE(identityformat::IsRandomUUID(*request->findString("requestId")));
    EXPECT_NE(*requests[0].findString("requestId"), *requests[1].findString("requestId"));
    EXPECT_NE(*requests[0].findString("requestId"), *second.find("requests")->array()[0].findString("requestId"));
}

TEST(HelpInput, EachRequestGetsOnlyTheDefaultsOfItsOwnBranch) {
    auto input = [](const std::string& requestInput, const char* kind = "search-v2") {
        Value checked = *helpInput("nimbra_help_query", decoded(R"({"requests":[{"requestId":")" U1 R"(","kind":")" +
                                                                 std::string(kind) + R"(","input":)" + requestInput +
                                                                 "}]}"));
        return encoded(*checked.find("requests")->array()[0].find("input"));
    };
    EXPECT_EQ(input(R"({"type":"capsule","query":{}})"), R"({"query":{"limit":8,"query":""},"type":"capsule"})");
    EXPECT_EQ(input(R"({"type":"history","query":{}})"),
              R"({"query":{"after":null,"limit":8,"query":"","timeWindow":{"kind":"all-visible"}},"type":"history"})");
    EXPECT_EQ(input(R"({"type":"task","query":{"limit":3}})"),
              R"({"query":{"limit":3,"query":"","view":"open"},"type":"task"})");
    EXPECT_EQ(input(R"({"type":"opportunity","query":{"context":{"kind":"ephemeral","title":"t","functions":[]}}})"),
              R"({"query":{"after":null,"context":{"functions":[],"kind":"ephemeral","technologies":[],"title":"t"},)"
              R"("limit":8,"purposes":["conversation"]},"type":"opportunity"})");
    EXPECT_EQ(input(R"({"projectId":")" U2 R"("})", "discovery"), R"({"limit":8,"projectId":")" U2 R"("})");
    EXPECT_EQ(input(R"({"query":"q"})", "participants-v2"), R"({"limit":20,"query":"q"})");
}

TEST(HelpInput, TrimsTextsAndKeepsLoneSurrogates) {
    Value start = *helpInput("nimbra_help_start", decoded(R"({"localTaskRef":" \ud800task\t"})"));
    ASSERT_TRUE(start.find("localTaskRef")->isUnits());
    EXPECT_EQ(encoded(start), R"({"caseId":null,"localTaskRef":"\ud800task","taskId":null})");
    Value plain = *helpInput("nimbra_help_start", decoded(R"({"localTaskRef":"\ufeff task ","caseId":")" U1 R"("})"));
    EXPECT_EQ(encoded(plain), R"({"caseId":")" U1 R"(","localTaskRef":"task","taskId":null})");

    Value prepared = *helpInput("nimbra_help_prepare_action",
                                decoded(R"({"sessionId":")" U1 R"(","kind":"publish-task",)"
                                        R"("request":{"title":"t","summary":"","goal":"","currentSituation":""}})"));
    EXPECT_EQ(*prepared.find("request")->findString("intent"), "stuck");
    EXPECT_EQ(*prepared.find("request")->findString("visibility"), "Public");
}

TEST(HelpInput, LeavesItsArgumentAlone) {
    const Value given = decoded(R"({"localTaskRef":"  x  "})");
    const std::string before = encoded(given);
    ASSERT_TRUE(helpInput("nimbra_help_start", given));
    EXPECT_EQ(encoded(given), before);
}

}  // namespace
}  // namespace nimbra::native
