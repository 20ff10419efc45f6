// The material tools against the service double: each tool's method, path and
// body, the capsule read checks, exact write payloads and failure reports.
#include "native/remote/remote_materials.h"

#include <set>

#include "native/remote/remote_double_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Value;

#define U "123e4567-e89b-42d3-a456-426614174000"
#define U2 "123e4567-e89b-42d3-a456-426614174001"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

constexpr const char* kPayload = R"({"version":2,"id":")" U R"(","capsuleId":")" U R"(","kind":"version",)"
    R"("expectedRevision":0,"title":"  T  ","problemPattern":"P","environment":{"name":"n","version":"v"},)"
    R"("solutionStrategy":"S","tools":[],"skills":[],"mcpRefs":[],"verificationMethod":"V","limitations":["L"],)"
    R"("capabilityId":"c","applicableScope":"A","license":"MIT","contributors":[],"sourceResolution":{"caseId":")" U
    R"(","resultId":")" U R"(","resultVersion":1},"redactionConfirmed":true,"schemaVersion":2,)"
    R"("publicationClass":"formal-source-success","synthetic":true,"sourceRefs":[{"kind":"configuration","id":")" U
    R"(","version":1}],"permissionRefs":[],"attributionRefs":[]})";

constexpr const char* kCanonical = R"({"id":")" U R"(","capsuleId":")" U R"(","kind":"version",)"
    R"("expectedRevision":0,"version":2,"title":"T","problemPattern":"P","environment":{"name":"n","version":"v"},)"
    R"("solutionStrategy":"S","tools":[],"skills":[],"mcpRefs":[],"verificationMethod":"V","limitations":["L"],)"
    R"("capabilityId":"c","applicableScope":"A","license":"MIT","contributors":[],"sourceResolution":{"caseId":")" U
    R"(","resultId":")" U R"(","resultVersion":1,"proofIds":[],"verificationRefs":[]},"redactionConfirmed":true,)"
    R"("schemaVersion":2,"publicationClass":"formal-source-success","synthetic":true,)"
    R"("sourceRefs":[{"kind":"configuration","id":")" U R"(","version":1}],"permissionRefs":[],"attributionRefs":[],)"
    R"("externalReferences":[]})";

class RemoteMaterials : public testing::RemoteFamilyFixture {
protected:
    RemoteMaterials()
        : RemoteFamilyFixture(registerRemoteMaterialTools, {"/v2/context/", "/v2/configurations/", "/v2/capsules/"}) {}

    // The capsule sends answered without the double's consent check: these
    // tests look at what the client sends.
    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        for (const char* path : {"/v2/capsules/events", "/v2/capsules/uses"})
            double_->control("/control/answer", std::string(R"({"method":"POST","path":")") + path + R"(","json":{"ok":true}})");
    }
};

TEST_F(RemoteMaterials, EachToolSendsItsMethodPathAndBody) {
    const std::string consent = R"({"consentId":")" U R"(","payloadJson":"{ \"b\" : 1 ,\"a\":[ ] }"})";
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        const char* path;
        std::string body;  // what the service receives; "-" for no body
    } cases[] = {
        {"nimbra_context_v2_query", R"({"taskId":")" U R"("})", "POST", "/v2/context/query",
         R"({"limit":20,"taskId":")" U R"("})"},
        {"nimbra_context_v2_get", R"({"grantId":")" U R"("})", "GET", "/v2/context/" U, "-"},
        {"nimbra_context_v2_get", R"({"grantId":")" U R"(","metadataOnly":true})", "GET",
         "/v2/context/" U "/metadata", "-"},
        {"nimbra_context_v2_get", R"({"grantId":")" U R"(","metadataOnly":false})", "GET", "/v2/context/" U, "-"},
        {"nimbra_context_v2_grant", consent, "POST", "/v2/context/grants", consent},
        {"nimbra_context_v2_event", R"({"grantId":")" U2 R"(","consentId":")" U R"(","payloadJson":"{}"})", "POST",
         "/v2/context/" U2 "/events", R"({"consentId":")" U R"(","payloadJson":"{}"})"},
        {"nimbra_context_v2_receipt", R"({"grantId":")" U R"(","eventId":")" U2 R"(","payloadHash":")" HASH R"("})",
         "POST", "/v2/context/receipt", R"({"eventId":")" U2 R"(","grantId":")" U R"(","payloadHash":")" HASH R"("})"},
        {"nimbra_configuration_v2_submit", consent, "POST", "/v2/configurations/events", consent},
        {"nimbra_configuration_v2_read", R"({"id":")" U R"(","version":3})", "POST", "/v2/configurations/read",
         R"({"id":")" U R"(","version":3})"},
        {"nimbra_configuration_v2_query", "{}", "POST", "/v2/configurations/query", R"({"limit":20})"},
        {"nimbra_configuration_v2_versions", R"({"id":")" U R"("})", "POST", "/v2/configurations/versions",
         R"({"afterVersion":0,"id":")" U R"(","limit":20})"},
        {"nimbra_configuration_v2_receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"("})", "POST",
         "/v2/configurations/receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"("})"},
        {"nimbra_capsule_v2_receipt", R"({"type":"use","operationId":")" U R"(","payloadHash":")" HASH R"("})",
         "POST", "/v2/capsules/receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"(","type":"use"})"},
        {"nimbra_capsule_v2_versions", R"({"capsuleId":")" U R"(","limit":50})", "POST", "/v2/capsules/versions",
         R"({"capsuleId":")" U R"(","limit":50})"},
        {"nimbra_capsule_v2_permissions", "{}", "POST", "/v2/capsules/permissions/query",
         R"({"limit":20,"view":"owned"})"},
        {"nimbra_capsule_v2_preview", std::string(R"({"payload":)") + kPayload + "}", "POST", "/v2/capsules/preview",
         std::string(R"({"payload":)") + kCanonical + R"(,"visibility":"Public"})"},
        {"nimbra_capsule_v2_publish", consent, "POST", "/v2/capsules/events", consent},
        {"nimbra_capsule_v2_read", R"({"capsuleId":")" U R"("})", "POST", "/v2/capsules/read",
         R"({"capsuleId":")" U R"("})"},
        {"nimbra_capsule_v2_query", "{}", "POST", "/v2/capsules/query", R"({"limit":8,"query":""})"},
        {"nimbra_capsule_v2_query", R"({"query":"  flaky tests \u3000","capabilityId":"ci/x"})", "POST",
         "/v2/capsules/query", R"({"capabilityId":"ci/x","limit":8,"query":"flaky tests"})"},
        {"nimbra_capsule_v2_use", consent, "POST", "/v2/capsules/uses", consent},
        {"nimbra_capsule_v2_uses", R"({"caseId":")" U R"("})", "POST", "/v2/capsules/uses/query",
         R"({"caseId":")" U R"(","limit":8})"},
        {"nimbra_capsule_v2_permission", consent, "POST", "/v2/capsules/permissions", consent},
        {"nimbra_capsule_v2_permission_read", R"({"permissionId":")" U R"("})", "POST",
         "/v2/capsules/permissions/read", R"({"permissionId":")" U R"("})"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        clearLog();
        Value result = client_->call(c.tool, c.arguments.c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), c.method) << c.tool;
        EXPECT_EQ(calls[0].find("path")->string(), c.path) << c.tool;
        EXPECT_EQ(calls[0].find("query")->string(), "") << c.tool;
        if (c.body == "-")
            EXPECT_EQ(body(calls[0]), "") << c.tool;
        else
            EXPECT_EQ(body(calls[0]), c.body) << c.tool;
    }
    EXPECT_EQ(covered.size(), 21u);
}

TEST_F(RemoteMaterials, CapsuleReadsCarryTheCapsuleCheckCodes) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* code;
    } cases[] = {
        {"nimbra_capsule_v2_uses", R"({"versionId":")" U R"("})", "invalid_capsule_query"},
        {"nimbra_capsule_v2_uses", "{}", "invalid_capsule_query"},
        {"nimbra_capsule_v2_receipt",
         R"({"type":"use","operationId":")" U R"(","payloadHash":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})",
         "native_remote_input_invalid"},
        {"nimbra_capsule_v2_read", R"({"capsuleId":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})",
         "native_remote_input_invalid"},
        {"nimbra_capsule_v2_preview",
         std::string(R"({"payload":)") +
             std::string(kPayload).replace(std::string(kPayload).find(R"("contributors":[])"), 17,
                                           R"("contributors":["XQID0123456789ABCDEFGHIJKLMNOPQR","XQID0123456789ABCDEFGHIJKLMNOPQR"])") +
             "}",
         "invalid_capsule_v2_payload"},
        {"nimbra_capsule_v2_preview",
         std::string(R"({"payload":)") +
             std::string(kPayload).replace(std::string(kPayload).find(R"("title":"  T  ")"), 15, R"("title":"   ")") +
             "}",
         "invalid_capsule_v2_payload"},
        {"nimbra_capsule_v2_query", R"({"query":")" + std::string(201, 'q') + R"("})", "native_remote_input_invalid"},
        {"nimbra_context_v2_get", R"({"grantId":"../x"})", "native_remote_input_invalid"},
        {"nimbra_context_v2_grant", R"({"consentId":")" U R"(","payloadJson":""})", "native_remote_input_invalid"},
        {"nimbra_capsule_v2_publish", R"({"consentId":")" U R"(","payloadJson":")" + std::string(48001, 'x') + "\"}",
         "native_remote_input_invalid"},
    };
    for (const auto& c : cases) {
        Value result = client_->call(c.tool, c.arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << c.tool;
        EXPECT_EQ(result.find("structuredContent")->find("error")->string(), c.code) << c.tool << " " << c.arguments;
    }
    EXPECT_TRUE(sent().empty());

    NativeMaterials materials{runtime_};
    auto direct = materials.Call(Context::background(), "nimbra_capsule_v2_uses",
                                 Value(protocol::Object{{"versionId", U}}));
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().code(), "invalid_capsule_query");
    EXPECT_EQ(direct.error().status(), 400);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteMaterials, WritePayloadsTravelAsTheirExactText) {
    const std::string payload = R"({ \"kind\" :\"grant\",\n \"z\":1.50e0, \"a\" : [] })";
    for (const char* tool : {"nimbra_context_v2_grant", "nimbra_capsule_v2_publish", "nimbra_capsule_v2_use",
                             "nimbra_capsule_v2_permission", "nimbra_configuration_v2_submit"}) {
        clearLog();
        const std::string arguments = R"({"payloadJson":")" + payload + R"(","consentId":")" U R"("})";
        Value result = client_->call(tool, arguments.c_str());
        ASSERT_FALSE(result.find("isError")) << tool << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(body(calls[0]), R"({"consentId":")" U R"(","payloadJson":")" + payload + "\"}") << tool;
    }
}

TEST_F(RemoteMaterials, LostWritesAskForReconciliationAndReadsDoNot) {
    const std::string consent = R"({"consentId":")" U R"(","payloadJson":"{}"})";
    expectLostAnswers({
        {"nimbra_capsule_v2_publish", consent, "/v2/capsules/events", true},
        {"nimbra_context_v2_grant", consent, "/v2/context/grants", true},
        {"nimbra_capsule_v2_read", R"({"capsuleId":")" U R"("})", "/v2/capsules/read", false},
    });
}

TEST_F(RemoteMaterials, TablesAndTheMissingRuntime) {
    NativeMaterials materials;
    auto r = materials.Call(Context::background(), "nimbra_capsule_v2_read", Value(protocol::Object{{"capsuleId", U}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_runtime_unavailable");
    EXPECT_EQ(r.error().status(), 503);
    EXPECT_EQ(remoteMaterialContract().entries().size(), 21u);
    EXPECT_EQ(remoteMaterialPaths().size(), 19u);
    EXPECT_EQ(remoteCapsuleInputKinds().size(), 8u);
    int writes = 0;
    for (const auto& [tool, entry] : remoteMaterialContract().entries()) {
        writes += entry.write;
        const bool built = tool == "nimbra_context_v2_get" || tool == "nimbra_context_v2_event";
        EXPECT_EQ(remoteMaterialPaths().contains(tool), !built) << tool;
    }
    EXPECT_EQ(writes, 6);
}

}  // namespace
}  // namespace nimbra::native
