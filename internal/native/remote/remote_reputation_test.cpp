// The reputation tools against the service double: paths and bodies, the four
// package checks, and what a failed call reports.
#include "native/remote/remote_reputation.h"

#include <set>

#include "native/remote/remote_double_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Value;

#define U "123e4567-e89b-42d3-a456-426614174000"
#define SUBJECT "XQID0123456789ABCDEFGHIJKLMNOPQR"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

class RemoteReputation : public testing::RemoteFamilyFixture {
protected:
    RemoteReputation()
        : RemoteFamilyFixture(registerRemoteReputationTools,
                              {"/v2/qualification/", "/v2/experience/", "/v2/contributions/", "/v2/honor/",
                               "/v2/requester-history/"}) {}
};

const std::string kConsent = R"({"consentId":")" U R"(","payloadJson":"{\"kind\":\"x\"}"})";
const std::string kEventSource =
    R"({"eventVersion":1,"id":")" U R"(","kind":"task-event","payloadHash":")" HASH R"("})";

std::string preview(const std::string& fields, const std::string& purposes = R"(["honor"])") {
    return R"({"purposes":)" + purposes + R"(,"sourceRefs":[{"eventVersion":1,"fields":)" + fields +
           R"(,"id":")" U R"(","kind":"case-event","payloadHash":")" HASH R"("}]})";
}

TEST_F(RemoteReputation, EachToolPostsItsDefaultedInputToItsPath) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* path;
        std::string body;  // empty: the arguments themselves
    } cases[] = {
        {"nimbra_qualification_permission_plan",
         R"({"expiresAt":"2030-06-01T12:00:00Z","participationIds":[")" U R"("],"taskId":")" U R"("})",
         "/v2/qualification/permission-requests/plan",
         R"({"expiresAt":"2030-06-01T12:00:00Z","externalReviewRefs":[],"participationIds":[")" U
         R"("],"taskId":")" U R"("})"},
        {"nimbra_qualification_permission_request", kConsent, "/v2/qualification/permission-requests/events", ""},
        {"nimbra_qualification_permission_requests", "{}", "/v2/qualification/permission-requests/query",
         R"({"limit":12,"view":"received"})"},
        {"nimbra_qualification_permission_request_read", R"({"requestId":")" U R"("})",
         "/v2/qualification/permission-requests/read", ""},
        {"nimbra_qualification_permission_request_receipt", R"({"eventId":")" U R"(","payloadHash":")" HASH R"("})",
         "/v2/qualification/permission-requests/receipt", ""},
        {"nimbra_qualification_calculation_receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"("})",
         "/v2/qualification/calculation-receipt", ""},
        {"nimbra_qualification_calculation_owned", "{}", "/v2/qualification/calculation-owned", R"({"limit":12})"},
        {"nimbra_experience_submit", kConsent, "/v2/experience/submit", ""},
        {"nimbra_experience_read", R"({"id":")" U R"(","version":2})", "/v2/experience/read", ""},
        {"nimbra_qualification_v2_evaluate", R"({"subjectId":")" SUBJECT R"(","taskId":")" U R"("})",
         "/v2/qualification/evaluate",
         R"({"evidence":{"assistanceIds":[],"capsuleUseIds":[],"externalReviewRefs":[],"participationIds":[],)"
         R"("proofIds":[]},"includeSimulation":false,"subjectId":")" SUBJECT R"(","taskId":")" U R"("})"},
        {"nimbra_qualification_v2_evaluate",
         R"({"evidence":{"proofIds":[")" U R"("]},"policyId":"p","subjectId":")" SUBJECT R"(","taskId":")" U R"("})",
         "/v2/qualification/evaluate",
         R"({"evidence":{"assistanceIds":[],"capsuleUseIds":[],"externalReviewRefs":[],"participationIds":[],)"
         R"("proofIds":[")" U R"("]},"includeSimulation":false,"policyId":"p","subjectId":")" SUBJECT
         R"(","taskId":")" U R"("})"},
        {"nimbra_qualification_v2_candidates", R"({"kind":"proof","taskId":")" U R"("})",
         "/v2/qualification/candidates", R"({"kind":"proof","limit":12,"taskId":")" U R"("})"},
        {"nimbra_qualification_calculation_permission", kConsent, "/v2/qualification/calculation-permissions", ""},
        {"nimbra_contribution_status", R"({"publicationId":")" U R"("})", "/v2/contributions/status", ""},
        {"nimbra_contribution_sources", R"({"kind":"case-event","parentId":")" U R"("})", "/v2/contributions/sources",
         R"({"kind":"case-event","limit":30,"parentId":")" U R"("})"},
        {"nimbra_contribution_preview", preview(R"(["eventType","actorId"])"), "/v2/contributions/preview", ""},
        {"nimbra_contribution_publish", kConsent, "/v2/contributions/publish", ""},
        {"nimbra_contribution_read", R"({"purpose":"honor","source":)" + kEventSource + "}", "/v2/contributions/read",
         ""},
        {"nimbra_contribution_read", R"({"publicationId":")" U R"(","purpose":"requester-history","sourceKey":")" HASH
         R"("})",
         "/v2/contributions/read", ""},
        {"nimbra_honor_v2_query", R"({"ruleId":"core.v2","ruleVersion":"1.2.3","subjectId":")" SUBJECT R"("})",
         "/v2/honor/query",
         R"({"includeSimulation":false,"limit":8,"ruleId":"core.v2","ruleVersion":"1.2.3","subjectId":")" SUBJECT
         R"("})"},
        {"nimbra_honor_v2_ranking", R"({"ruleId":"core","ruleVersion":"2"})", "/v2/honor/ranking", ""},
        {"nimbra_requester_history_v2_query", "{}", "/v2/requester-history/query", R"({"limit":8})"},
        {"nimbra_requester_history_v2_facts", R"({"rootEventId":")" U R"("})", "/v2/requester-history/facts",
         R"({"limit":8,"rootEventId":")" U R"("})"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        clearLog();
        Value result = client_->call(c.tool, c.arguments.c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), "POST");
        EXPECT_EQ(calls[0].find("path")->string(), c.path);
        EXPECT_EQ(body(calls[0]), c.body.empty() ? c.arguments : c.body) << c.tool;
    }
    EXPECT_EQ(covered.size(), 21u);
}

TEST_F(RemoteReputation, PackageChecksRefuseWhatTheSchemasLetThrough) {
    const struct {
        const char* tool;
        std::string arguments;
    } refused[] = {
        // a plan without lists: both default to empty, and a plan needs one item
        {"nimbra_qualification_permission_plan", R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00:00Z"})"},
        {"nimbra_qualification_permission_plan", R"({"taskId":")" U R"(","expiresAt":"2030-02-29T12:00:00Z",)"
                                                 R"("participationIds":[")" U R"("]})"},
        {"nimbra_qualification_permission_plan", R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00Z",)"
                                                 R"("participationIds":[")" U R"("]})"},
        {"nimbra_contribution_preview", preview(R"(["eventType","role"])")},
        {"nimbra_contribution_preview", preview(R"(["actorId","role"])")},
        {"nimbra_contribution_preview", preview(R"(["eventType","actorId","actorId"])")},
        {"nimbra_contribution_preview", preview(R"(["eventType","actorId"])", R"(["honor","honor"])")},
        {"nimbra_experience_read", R"({"id":")" U R"(","version":0})"},
        {"nimbra_qualification_v2_evaluate", R"({"subjectId":")" SUBJECT R"(","taskId":")" U R"(","evidence":{"proofIds":[)" +
                                                 std::string(R"(")" U R"(",)") + R"("x"]}})"},
        {"nimbra_contribution_read", R"({"purpose":"honor","publicationId":")" U R"(","source":)" + kEventSource + "}"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(refusal(c.tool, c.arguments), "native_remote_input_invalid") << c.tool << " " << c.arguments;
    EXPECT_TRUE(sent().empty());
    // The package check alone: the validators' own codes stay inside.
    auto plan = remoteReputationInput(remoteReputationContract(), "nimbra_qualification_permission_plan",
                                      *protocol::Parse(R"({"taskId":")" U R"(","expiresAt":"2030-06-01T12:00:00Z"})"));
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().code(), "native_remote_input_invalid");
    EXPECT_EQ(plan.error().status(), 400);
}

TEST_F(RemoteReputation, LostWritesAskForReconciliationAndReadsDoNot) {
    expectLostAnswers({
        {"nimbra_experience_submit", kConsent, "/v2/experience/submit", true},
        {"nimbra_contribution_publish", kConsent, "/v2/contributions/publish", true},
        {"nimbra_contribution_status", R"({"publicationId":")" U R"("})", "/v2/contributions/status", false},
    });
}

TEST_F(RemoteReputation, TablesAndTheMissingRuntime) {
    NativeReputation reputation;
    auto r = reputation.Call(Context::background(), "nimbra_contribution_status",
                             Value(protocol::Object{{"publicationId", U}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_runtime_unavailable");
    EXPECT_EQ(r.error().status(), 503);
    int writes = 0;
    for (const auto& [tool, entry] : remoteReputationContract().entries()) {
        writes += entry.write;
        EXPECT_TRUE(remoteReputationPaths().contains(tool)) << tool;
    }
    EXPECT_EQ(remoteReputationPaths().size(), 21u);
    EXPECT_EQ(writes, 4);
}

}  // namespace
}  // namespace nimbra::native
