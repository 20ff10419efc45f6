// The capsule query check: each kind's members, defaults and codes.
#include "capsules/query.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/ordered.h"

namespace nimbra::capsules {
namespace {

#define U "123e4567-e89b-42d3-a456-426614174000"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

constexpr const char* kPayload = R"({"id":")" U R"(","capsuleId":")" U R"(","kind":"version","expectedRevision":0,)"
    R"("version":1,"title":"T","problemPattern":"P","environment":{"name":"n","version":"v"},"solutionStrategy":"S",)"
    R"("tools":[],"skills":[],"mcpRefs":[],"verificationMethod":"V","limitations":["L"],"capabilityId":"c",)"
    R"("applicableScope":"A","license":"MIT","contributors":[],"sourceResolution":{"caseId":")" U
    R"(","resultId":")" U R"(","resultVersion":1},"redactionConfirmed":true,"schemaVersion":2,)"
    R"("publicationClass":"formal-source-success","synthetic":true,"sourceRefs":[],"permissionRefs":[],)"
    R"("attributionRefs":[]})";

// kPayload as the check returns it: the defaulted lists written out.
constexpr const char* kCanonical = R"({"id":")" U R"(","capsuleId":")" U R"(","kind":"version","expectedRevision":0,)"
    R"("version":1,"title":"T","problemPattern":"P","environment":{"name":"n","version":"v"},"solutionStrategy":"S",)"
    R"("tools":[],"skills":[],"mcpRefs":[],"verificationMethod":"V","limitations":["L"],"capabilityId":"c",)"
    R"("applicableScope":"A","license":"MIT","contributors":[],"sourceResolution":{"caseId":")" U
    R"(","resultId":")" U R"(","resultVersion":1,"proofIds":[],"verificationRefs":[]},"redactionConfirmed":true,)"
    R"("schemaVersion":2,"publicationClass":"formal-source-success","synthetic":true,"sourceRefs":[],)"
    R"("permissionRefs":[],"attributionRefs":[],"externalReferences":[]})";

// The outcome: the result's JSON text, or the failure's code.
std::string check(std::string_view kind, std::string_view raw) {
    auto out = ParseRequestV2(kind, raw);
    return out ? *protocol::Encode(*out) : std::string(out.error().code());
}

TEST(CapsuleQuery, EachKindAsTheServiceChecksIt) {
    const std::string preview = std::string(R"({"payload":)") + kPayload + "}";
    std::string shuffled = kPayload;
    shuffled = R"({"visibility":"Private","payload":{"attributionRefs":[],)" + shuffled.substr(1) + "}";
    std::string repeated = preview;
    repeated.replace(repeated.find(R"("contributors":[])"), 17,
                     R"("contributors":["XQID0123456789ABCDEFGHIJKLMNOPQR","XQID0123456789ABCDEFGHIJKLMNOPQR"])");
    std::string deprecate = preview;
    deprecate.replace(deprecate.find(R"("kind":"version")"), 16, R"("kind":"deprecate")");
    std::string longQuery = "  " + std::string(200, 'q') + "  ";
    const struct {
        const char* kind;
        std::string raw;
        std::string outcome;
    } cases[] = {
        {"read", R"({"capsuleId":")" U R"("})", R"({"capsuleId":")" U R"("})"},
        {"read", R"({"versionId":")" U R"("})", "invalid_capsule_query"},
        {"read", R"({"capsuleId":")" U R"(","versionId":null})", "invalid_capsule_query"},
        {"uses-query", R"({"versionId":")" U R"("})", "invalid_capsule_query"},
        {"uses-query", R"({"caseId":")" U R"("})", R"({"caseId":")" U R"(","limit":8})"},
        {"uses", R"({"capsuleId":")" U R"(","limit":20.0})", R"({"capsuleId":")" U R"(","limit":20})"},
        {"uses", R"({"capsuleId":")" U R"(","limit":21})", "invalid_capsule_query"},
        {"query", "{}", R"({"limit":8,"query":""})"},
        {"query", R"({"query":")" + longQuery + R"("})", R"({"limit":8,"query":")" + std::string(200, 'q') + R"("})"},
        {"query", R"({"query":"  )" + std::string(201, 'q') + R"(  "})", "invalid_capsule_query"},
        {"query", R"({"capabilityId":"ci/x","authorId":"XQID0123456789ABCDEFGHIJKLMNOPQR","after":")" U R"("})",
         R"({"after":")" U R"(","authorId":"XQID0123456789ABCDEFGHIJKLMNOPQR","capabilityId":"ci/x","limit":8,"query":""})"},
        {"query", R"({"authorId":"xqid0123456789abcdefghijklmnopqr"})", "invalid_capsule_query"},
        {"permissions-query", "{}", R"({"limit":20,"view":"owned"})"},
        {"permissions", R"({"view":"granted","limit":50})", R"({"limit":50,"view":"granted"})"},
        {"permissions-query", R"({"view":"Owned"})", "invalid_capsule_query"},
        {"versions", "{}", "invalid_capsule_query"},
        {"versions", R"({"capsuleId":")" U R"(","limit":50.0})", R"({"capsuleId":")" U R"(","limit":50})"},
        {"versions", R"({"capsuleId":")" U R"(","limit":51})", "invalid_capsule_query"},
        {"receipt", R"({"type":"use","operationId":")" U R"(","payloadHash":")" HASH R"("})",
         R"({"operationId":")" U R"(","payloadHash":")" HASH R"(","type":"use"})"},
        {"receipt", R"({"type":"use","operationId":")" U R"(","payloadHash":"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"})",
         "invalid_capsule_receipt"},
        {"receipt", R"({"type":"proof","operationId":")" U R"(","payloadHash":")" HASH R"("})",
         "invalid_capsule_receipt"},
        {"receipt", "[]", "invalid_capsule_receipt"},
        {"permission-read", R"({"permissionId":")" U R"("})", R"({"permissionId":")" U R"("})"},
        {"permission-read", R"({"permissionId":")" U R"(","x":1})", "invalid_capsule_query"},
        {"preview", preview, std::string(R"({"payload":)") + kCanonical + R"(,"visibility":"Public"})"},
        {"preview", repeated, "invalid_capsule_v2_payload"},
        {"preview", deprecate, "invalid_capsule_v2_payload"},
        {"preview", R"({"payload":"x"})", "invalid_capsule_v2_payload"},
        {"preview", R"({"visibility":"Public"})", "invalid_capsule_v2_payload"},
        {"preview", "[]", "invalid_capsule_v2_payload"},
        {"preview", "not json", "invalid_capsule_query"},
        {"read", "", "invalid_capsule_query"},
        {"read", R"({"capsuleId":")" U R"("} {})", "invalid_capsule_query"},
        {"event", "{}", "invalid_capsule_query"},
        {"use", "{}", "invalid_capsule_query"},
        {"Read", R"({"capsuleId":")" U R"("})", "invalid_capsule_query"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.kind, c.raw), c.outcome) << c.kind << " " << c.raw;
    auto ordered = ParseRequestV2("preview", shuffled);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->find("visibility")->string(), "Private");
    EXPECT_EQ(ordered->find("payload")->ordered().insertionOrder().front(), "id");
    EXPECT_EQ(ordered->find("payload")->ordered().insertionOrder()[20], "schemaVersion");
}

TEST(CapsuleQuery, PreviewPayloadsHaveNoSizeLimit) {
    std::string big = std::string(R"({"payload":)") + kPayload + "}";
    big.insert(1, std::string(60000, ' '));
    EXPECT_GT(big.size(), 48000u);
    EXPECT_TRUE(ParseRequestV2("preview", big));
}

}  // namespace
}  // namespace nimbra::capsules
