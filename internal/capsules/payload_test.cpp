// The payload check: one fixture per record, a table of single changes to
// them, the canonical text of a shuffled and padded event, and the size rule.
#include "capsules/payload.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/ordered.h"

namespace nimbra::capsules {
namespace {

using protocol::Value;

#define U(n) "123e4567-e89b-42d3-a456-42661417400" #n
#define S1 "XQID0123456789ABCDEFGHIJKLMNOPQR"
#define S2 "XQIDZZZZZZZZZZZZZZZZZZZZZZZZZZZZ"

constexpr const char* kVersion = R"({"id":")" U(0) R"(","capsuleId":")" U(1) R"(","kind":"version",)"
    R"("expectedRevision":0,"version":1,"title":"Flaky test triage","problemPattern":"A test fails one run in ten",)"
    R"("environment":{"name":"linux","version":"6.8"},"solutionStrategy":"Rerun under a fixed seed",)"
    R"("tools":["ctest"],"skills":[],"mcpRefs":[],"verificationMethod":"Ten green runs","limitations":["Linux only"],)"
    R"("capabilityId":"ci/flaky-tests","applicableScope":"C++ suites","license":"MIT","contributors":[")" S1 R"("],)"
    R"("sourceResolution":{"caseId":")" U(2) R"(","resultId":")" U(3) R"(","resultVersion":1,"proofIds":[")" U(4)
    R"("],"verificationRefs":[{"id":")" U(5) R"(","version":2}]},"redactionConfirmed":true,"schemaVersion":2,)"
    R"("publicationClass":"formal-source-success","synthetic":false,)"
    R"("sourceRefs":[{"kind":"result","id":")" U(3) R"(","version":1,"caseId":")" U(2) R"("},)"
    R"({"kind":"configuration","id":")" U(6) R"(","version":3}],"permissionRefs":[")" U(7) R"("],)"
    R"("attributionRefs":[{"subjectId":")" S2 R"(","source":{"kind":"selected-message","id":")" U(8)
    R"(","version":1}}],"externalReferences":[{"url":"https://example.test/notes","description":"Notes",)"
    R"("license":null,"inclusion":"reference-only; no-imported-body"}]})";

constexpr const char* kDeprecate = R"({"schemaVersion":2,"id":")" U(0) R"(","capsuleId":")" U(1)
    R"(","expectedRevision":4,"versionId":")" U(2) R"(","summary":"Superseded","kind":"deprecate",)"
    R"("replacementVersionId":")" U(3) R"("})";

constexpr const char* kSecurity = R"({"schemaVersion":2,"id":")" U(0) R"(","capsuleId":")" U(1)
    R"(","expectedRevision":4,"versionId":")" U(2) R"(","summary":"Leaks a token","kind":"security-issue"})";

constexpr const char* kReference = R"({"schemaVersion":2,"id":")" U(0) R"(","capsuleId":")" U(1)
    R"(","versionId":")" U(2) R"(","caseId":")" U(3) R"(","attribution":")" S1
    R"(","note":"Read it first","taskId":")" U(4) R"(","kind":"reference"})";

constexpr const char* kApply = R"({"schemaVersion":2,"id":")" U(0) R"(","capsuleId":")" U(1)
    R"(","versionId":")" U(2) R"(","caseId":")" U(3) R"(","attribution":")" S1
    R"(","note":"Applied it","attemptRef":{"id":")" U(5) R"(","version":2},)"
    R"("originRef":{"kind":"attempt","id":")" U(5) R"(","version":2},"resultRef":{"id":")" U(6) R"(","version":1},)"
    R"("environment":{"name":"linux","version":"6.8"},"environmentDifference":"Newer kernel",)"
    R"("adoptedParts":["the seed"],"outcome":"succeeded","kind":"apply"})";

constexpr const char* kReverify = R"({"schemaVersion":2,"id":")" U(0) R"(","capsuleId":")" U(1)
    R"(","versionId":")" U(2) R"(","caseId":")" U(3) R"(","attribution":")" S1
    R"(","note":"Checked again","originRef":{"kind":"intervention","id":")" U(5) R"(","version":1},)"
    R"("resultRef":{"id":")" U(6) R"(","version":1},"configurationRef":{"id":")" U(7) R"(","version":1},)"
    R"("environment":{"name":"linux","version":"6.8"},"environmentDifference":"None",)"
    R"("adoptedParts":["all"],"outcome":"partial","kind":"reverify","priorUseId":")" U(8)
    R"(","verificationRefs":[{"id":")" U(9) R"(","version":1}]})";

constexpr const char* kGrant = R"({"schemaVersion":2,"kind":"grant","id":")" U(0)
    R"(","sources":[{"kind":"evidence","id":")" U(1) R"(","version":1,"caseId":")" U(2) R"("}],)"
    R"("grantees":[")" S1 R"("],"license":"CC-BY-4.0","scope":"This capsule","basis":"authored-content",)"
    R"("attribution":"The team","allowPublic":true,"expiresAt":"2027-01-01T00:00:00Z"})";

constexpr const char* kRevoke = R"({"schemaVersion":2,"kind":"revoke","id":")" U(0) R"(","permissionId":")" U(1)
    R"(","reason":"Withdrawn"})";

// The fixture with the member at path (members and indices split by '/') set
// to the JSON value, or removed when json is empty.
std::string changed(const char* fixture, std::string_view path, std::string_view json) {
    Value doc = *protocol::DecodeOrdered(fixture);
    Value* at = &doc;
    while (true) {
        std::size_t slash = path.find('/');
        std::string key(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            if (at->isArray()) {
                at->array()[std::stoul(key)] = *protocol::DecodeOrdered(json);
            } else if (json.empty()) {
                at->ordered().erase(key);
            } else {
                at->ordered().set(key, *protocol::DecodeOrdered(json));
            }
            break;
        }
        at = at->isArray() ? &at->array()[std::stoul(key)] : at->find(key);
        path.remove_prefix(slash + 1);
    }
    return *protocol::EncodeJSValue(doc);
}

TEST(CapsulePayload, EachFixtureComesBackUnchanged) {
    const struct {
        const char* kind;
        const char* payload;
    } fixtures[] = {
        {"event", kVersion}, {"event", kDeprecate}, {"event", kSecurity}, {"use", kReference},
        {"use", kApply},     {"use", kReverify},    {"permission", kGrant}, {"permission", kRevoke},
    };
    for (const auto& f : fixtures) {
        auto out = ParsePayloadV2(f.kind, f.payload);
        ASSERT_TRUE(out) << f.payload;
        EXPECT_EQ(*out, f.payload);
    }
    std::string resolve = changed(kSecurity, "kind", R"("resolve-security")");
    EXPECT_EQ(*ParsePayloadV2("event", resolve), resolve);
}

TEST(CapsulePayload, SingleChanges) {
    const struct {
        const char* kind;
        const char* fixture;
        const char* path;
        std::string json;  // empty: the member removed
        bool accepted;
    } cases[] = {
        {"event", kVersion, "expectedRevision", "0", true},
        {"event", kVersion, "redactionConfirmed", "false", false},
        {"event", kVersion, "schemaVersion", "1", false},
        {"event", kVersion, "schemaVersion", "2.0", true},
        {"event", kVersion, "version", "101", false},
        {"event", kVersion, "limitations", "[]", false},
        {"event", kVersion, "contributors", R"([")" S1 R"(",")" S1 R"("])", false},
        {"event", kVersion, "sourceResolution/proofIds", R"([")" U(4) R"(",")" U(4) R"("])", false},
        {"event", kVersion, "sourceRefs/1", R"({"kind":"result","id":")" U(3) R"(","version":1,"caseId":")" U(2) R"("})",
         true},
        {"event", kVersion, "extra", "1", false},
        {"event", kVersion, "license", "null", false},
        {"event", kVersion, "title", R"("   ")", false},
        {"event", kVersion, "capabilityId", R"("_x")", false},
        {"event", kVersion, "publicationClass", R"("formal")", false},
        {"event", kVersion, "synthetic", R"("false")", false},
        {"event", kVersion, "externalReferences", "", true},
        {"event", kVersion, "sourceRefs/1/caseId", R"(")" U(2) R"(")", false},
        {"event", kVersion, "sourceRefs/0/caseId", "", false},
        {"event", kVersion, "sourceRefs/0/kind", R"("note")", false},
        {"event", kVersion, "externalReferences/0/license", R"("")", true},
        {"event", kVersion, "externalReferences/0/url", R"("example.test/notes")", false},
        {"event", kVersion, "externalReferences/0/url", R"("  https://example.test/\n")", true},
        {"event", kVersion, "externalReferences/0/description", "null", false},
        {"event", kVersion, "externalReferences/0/inclusion", R"("reference-only")", false},
        {"event", kVersion, "environment/name", R"("")", false},
        {"event", kVersion, "kind", R"("Version")", false},
        {"event", kDeprecate, "replacementVersionId", "", true},
        {"event", kDeprecate, "expectedRevision", "0", false},
        {"event", kSecurity, "replacementVersionId", R"(")" U(3) R"(")", false},
        {"event", kSecurity, "kind", R"("retire")", false},
        {"event", kSecurity, "summary", R"("")", false},
        {"use", kReference, "outcome", R"("succeeded")", false},
        {"use", kReference, "resultRef", R"({"id":")" U(6) R"(","version":1})", false},
        {"use", kReference, "environment", R"({"name":"a","version":"b"})", false},
        {"use", kReference, "kind", R"("cite")", false},
        {"use", kApply, "resultRef", "", false},
        {"use", kApply, "environment", "", false},
        {"use", kApply, "environmentDifference", "", false},
        {"use", kApply, "adoptedParts", "", false},
        {"use", kApply, "outcome", "", false},
        {"use", kApply, "outcome", R"("won")", false},
        {"use", kApply, "originRef", "", true},
        {"use", kApply, "attemptRef", "", true},
        {"use", kApply, "attemptRef/version", "3", false},
        {"use", kApply, "attemptRef/id", R"(")" U(9) R"(")", false},
        {"use", kApply, "originRef/kind", R"("intervention")", false},
        {"use", kApply, "configurationRef", R"({"id":")" U(7) R"(","version":1})", false},
        {"use", kApply, "priorUseId", R"(")" U(8) R"(")", false},
        {"use", kApply, "environment/name", R"(" linux")", true},
        {"use", kApply, "environment/name", "\" " + std::string(159, 'a') + "\"", true},
        {"use", kApply, "environment/name", "\" " + std::string(160, 'a') + "\"", false},
        {"use", kReverify, "priorUseId", "", false},
        {"use", kReverify, "verificationRefs", "[]", false},
        {"use", kReverify, "originRef", "", false},
        {"permission", kGrant, "basis", R"("documented-covering-license")", false},
        {"permission", kGrant, "licenseReference", R"("LICENSE.md")", true},
        {"permission", kGrant, "expiresAt", R"("2027-01-01T00:00:00+00:00")", false},
        {"permission", kGrant, "expiresAt", "", true},
        {"permission", kGrant, "sources", "[]", false},
        {"permission", kGrant, "grantees", "[]", false},
        {"permission", kGrant, "kind", R"("Grant")", false},
        {"permission", kRevoke, "sources", R"([{"kind":"evidence","id":")" U(1) R"(","version":1,"caseId":")" U(2)
         R"("}])", false},
        {"permission", kRevoke, "reason", R"("  ")", false},
    };
    for (const auto& c : cases) {
        std::string payload = changed(c.fixture, c.path, c.json);
        auto out = ParsePayloadV2(c.kind, payload);
        EXPECT_EQ(out.has_value(), c.accepted) << c.path << " = " << c.json;
        if (!out) {
            EXPECT_EQ(out.error().code(), "invalid_capsule_v2_payload");
        }
    }
    std::string documented = changed(kGrant, "basis", R"("documented-covering-license")");
    EXPECT_TRUE(ParsePayloadV2("permission", changed(documented.c_str(), "licenseReference", R"("LICENSE")")));
}

TEST(CapsulePayload, KindsAndTexts) {
    for (std::string_view kind : {"Event", "uses", "version", "", "permissions"})
        EXPECT_EQ(ParsePayloadV2(kind, kRevoke).error().code(), "invalid_capsule_v2_payload") << kind;
    for (std::string_view text : {"", "{", R"({"a":1} x)", "[]", "null", "\xff"})
        EXPECT_EQ(ParsePayloadV2("permission", text).error().code(), "invalid_capsule_v2_payload") << text;
    EXPECT_FALSE(ParsePayloadV2("event", kGrant));
    EXPECT_FALSE(ParsePayloadV2("use", kVersion));
}

// The same version event shuffled, padded and with an integer written 3.0
// comes back as one exact text.
TEST(CapsulePayload, CanonicalTextOfAShuffledPaddedEvent) {
    Value doc = *protocol::DecodeOrdered(kVersion);
    protocol::OrderedObject shuffled;
    const auto& order = doc.ordered().insertionOrder();
    for (auto it = order.rbegin(); it != order.rend(); ++it) shuffled.set(*it, *doc.ordered().find(*it));
    shuffled.set("version", Value(protocol::Number{"3.0"}));
    shuffled.set("title", Value("  \u3000Flaky test triage\t"));
    shuffled.set("tools", *protocol::DecodeOrdered(R"([" ctest "])"));
    shuffled.set("environment", *protocol::DecodeOrdered(R"({"version":" 6.8 ","name":"linux\n"})"));
    shuffled.erase("externalReferences");
    shuffled.set("sourceResolution",
                 *protocol::DecodeOrdered(R"({"resultVersion":1e0,"resultId":")" U(3) R"(","caseId":")" U(2) R"("})"));
    std::string text = "  \n" + *protocol::EncodeJSValue(Value(shuffled)) + " \t";
    auto out = ParsePayloadV2("event", text);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out,
              R"({"id":"123e4567-e89b-42d3-a456-426614174000","capsuleId":"123e4567-e89b-42d3-a456-426614174001",)"
              R"("kind":"version","expectedRevision":0,"version":3,"title":"Flaky test triage",)"
              R"("problemPattern":"A test fails one run in ten","environment":{"name":"linux","version":"6.8"},)"
              R"("solutionStrategy":"Rerun under a fixed seed","tools":["ctest"],"skills":[],"mcpRefs":[],)"
              R"("verificationMethod":"Ten green runs","limitations":["Linux only"],"capabilityId":"ci/flaky-tests",)"
              R"("applicableScope":"C++ suites","license":"MIT","contributors":["XQID0123456789ABCDEFGHIJKLMNOPQR"],)"
              R"("sourceResolution":{"caseId":"123e4567-e89b-42d3-a456-426614174002",)"
              R"("resultId":"123e4567-e89b-42d3-a456-426614174003","resultVersion":1,"proofIds":[],)"
              R"("verificationRefs":[]},"redactionConfirmed":true,"schemaVersion":2,)"
              R"("publicationClass":"formal-source-success","synthetic":false,)"
              R"("sourceRefs":[{"kind":"result","id":"123e4567-e89b-42d3-a456-426614174003","version":1,)"
              R"("caseId":"123e4567-e89b-42d3-a456-426614174002"},{"kind":"configuration",)"
              R"("id":"123e4567-e89b-42d3-a456-426614174006","version":3}],)"
              R"("permissionRefs":["123e4567-e89b-42d3-a456-426614174007"],)"
              R"("attributionRefs":[{"subjectId":"XQIDZZZZZZZZZZZZZZZZZZZZZZZZZZZZ","source":{"kind":"selected-message",)"
              R"("id":"123e4567-e89b-42d3-a456-426614174008","version":1}}],"externalReferences":[]})");
}

TEST(CapsulePayload, SizeIsCountedInBytesBeforeDecoding) {
    std::string base = kRevoke;
    auto padded = [&](std::size_t total) { return base + std::string(total - base.size(), ' '); };
    EXPECT_TRUE(ParsePayloadV2("permission", padded(48000)));
    EXPECT_FALSE(ParsePayloadV2("permission", padded(48001)));
    // Beyond the limit nothing is decoded: even malformed text gets the same answer.
    EXPECT_EQ(ParsePayloadV2("permission", std::string(10'000'000, '{')).error().code(), "invalid_capsule_v2_payload");
    std::string chinese;
    for (int i = 0; i < 16000; ++i) chinese += "\u6587";
    EXPECT_EQ(chinese.size(), 48000u);
    std::string reason = changed(kRevoke, "reason", "\"" + chinese + "\"");
    EXPECT_GT(reason.size(), 48000u);
    EXPECT_FALSE(ParsePayloadV2("permission", reason));
    // The same reason within the limit is refused only by its own length rule.
    std::string shortReason = changed(kRevoke, "reason", "\"" + chinese.substr(0, 1600 * 3) + "\"");
    EXPECT_TRUE(ParsePayloadV2("permission", shortReason));
}

}  // namespace
}  // namespace nimbra::capsules
