// Identity group documents: the intent rules, the exact intent text and the
// refusals that decide whether a failed submission may be retried.
#include <gtest/gtest.h>

#include <functional>

#include "native/connection/connection.h"
#include "native/identity/identity_groups.h"
#include "protocol/json.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

const std::string kA = "XQID10" + std::string(26, 'A');
const std::string kB = "XQID10" + std::string(26, 'B');
const std::string kC = "XQID10" + std::string(26, 'C');

Value source(std::string id, std::string owner, std::string hash = std::string(64, 'a')) {
    return Value(Object{{"kind", "case-event"},
                        {"id", std::move(id)},
                        {"version", 3},
                        {"sourceHash", std::move(hash)},
                        {"originalSubjectId", std::move(owner)}});
}

Value intent() {
    return Value(Object{{"schemaVersion", 2},
                        {"operationId", "11111111-1111-4111-8111-111111111111"},
                        {"groupId", "22222222-2222-4222-8222-222222222222"},
                        {"endpoint", "https://service.test"},
                        {"expectedVersion", 0},
                        {"previousOperationId", nullptr},
                        {"issuedAt", 1000},
                        {"expiresAt", 2000},
                        {"kind", "create"},
                        {"memberIds", Value(Array{kA, kB})},
                        {"canonicalDisplayId", kA},
                        {"visibility", "Private"},
                        {"viewers", Value(Array{kA})},
                        {"sourceRefs", Value(Array{source("33333333-3333-4333-8333-333333333333", kA)})},
                        {"attributionCorrections", Value(Array{})},
                        {"purpose", "canonical-display-only"},
                        {"capabilityMerged", false},
                        {"accessGranted", false}});
}

Result<std::string> textOf(const Value& value) {
    return groupIntentText(value);
}

TEST(IdentityGroupDocuments, IntentRules) {
    struct row {
        const char* what;
        std::function<void(Object&)> change;
        bool valid;
    };
    auto set = [](std::string name, Value value) {
        return [name, value](Object& o) { o.insert_or_assign(name, value); };
    };
    const Value twoSources(Array{source("33333333-3333-4333-8333-333333333333", kA),
                                 source("33333333-3333-4333-8333-333333333333", kB, std::string(64, 'b'))});
    const row rows[] = {
        {"as built", [](Object&) {}, true},
        {"one member", set("memberIds", Value(Array{kA})), false},
        {"a member twice", set("memberIds", Value(Array{kA, kA})), false},
        {"a member who also views", set("viewers", Value(Array{kA, kB})), true},
        {"display id outside the members", set("canonicalDisplayId", kC), false},
        {"a source of a non-member", set("sourceRefs", Value(Array{source("33333333-3333-4333-8333-333333333333", kC)})),
         false},
        {"two sources of one version", set("sourceRefs", twoSources), false},
        {"expiry at issue", set("expiresAt", 1000), false},
        {"a day exactly", set("expiresAt", 1000 + 86400), true},
        {"a day and a second", set("expiresAt", 1000 + 86401), false},
        {"a port", set("endpoint", "https://service.test:8443"), true},
        {"a trailing slash", set("endpoint", "https://service.test/"), false},
        {"an upper-case host", set("endpoint", "https://Service.test"), false},
        {"the default port", set("endpoint", "https://service.test:443"), false},
        {"http", set("endpoint", "http://service.test"), false},
        {"a user", set("endpoint", "https://me@service.test"), false},
        {"access granted", set("accessGranted", true), false},
        {"a correction of a listed source in another order",
         set("attributionCorrections",
             Value(Array{Value(Object{{"source", Value(Object{{"originalSubjectId", kA},
                                                              {"sourceHash", std::string(64, 'a')},
                                                              {"version", 3},
                                                              {"id", "33333333-3333-4333-8333-333333333333"},
                                                              {"kind", "case-event"}})},
                                      {"displaySubjectId", kB},
                                      {"reason", "mine"}})})),
         true},
        {"a correction of an unlisted source",
         set("attributionCorrections",
             Value(Array{Value(Object{{"source", source("33333333-3333-4333-8333-333333333333", kA, std::string(64, 'c'))},
                                      {"displaySubjectId", kB},
                                      {"reason", "mine"}})})),
         false},
    };
    for (const row& r : rows) {
        Value changed = intent();
        r.change(changed.object());
        auto text = textOf(changed);
        EXPECT_EQ(text.has_value(), r.valid) << r.what;
        if (!text) {
            EXPECT_EQ(text.error().code(), "invalid_identity_group") << r.what;
        }
    }
}

TEST(IdentityGroupDocuments, IntentTextHasOneOrderAndKeepsLoneSurrogates) {
    auto text = textOf(intent());
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_TRUE(text->starts_with(R"({"schemaVersion":2,"operationId":"11111111-1111-4111-8111-111111111111","groupId")"))
        << *text;
    EXPECT_TRUE(text->ends_with(R"("purpose":"canonical-display-only","capabilityMerged":false,"accessGranted":false})"))
        << *text;
    EXPECT_NE(text->find(R"("sourceRefs":[{"kind":"case-event","id":)"), std::string::npos) << *text;

    const std::string revoke =
        R"({"reason":"bye \ud800","kind":"revoke","expiresAt":2000,"issuedAt":1000,"previousOperationId":null,)"
        R"("expectedVersion":4,"endpoint":"https://service.test","groupId":"22222222-2222-4222-8222-222222222222",)"
        R"("operationId":"11111111-1111-4111-8111-111111111111","schemaVersion":2})";
    auto parsed = identitygroups::parse("identityGroupIntentSchema", revoke);
    ASSERT_TRUE(parsed) << parsed.error().text();
    auto revokeText = groupIntentText(*parsed);
    ASSERT_TRUE(revokeText) << revokeText.error().text();
    EXPECT_TRUE(revokeText->starts_with(R"({"schemaVersion":2,"operationId")")) << *revokeText;
    EXPECT_TRUE(revokeText->ends_with(R"("kind":"revoke","reason":"bye \ud800"})")) << *revokeText;
}

TEST(IdentityGroupDocuments, QueryDefaultsAreFilled) {
    auto query = identitygroups::parse("identityGroupQuerySchema", "{}");
    ASSERT_TRUE(query);
    EXPECT_EQ(groupInt(query->find("limit")), 20);
    EXPECT_EQ(groupInt(query->find("proposalLimit")), 20);
    EXPECT_EQ(*query->findString("proposalDirection"), "all");
    EXPECT_FALSE(identitygroups::parse("identityGroupNoSuchSchema", "{}"));
    EXPECT_FALSE(identitygroups::parse("identityGroupQuerySchema", "[]"));
}

TEST(IdentityGroupDocuments, OnlyABusinessRefusalBlocksRetrying) {
    auto refusal = [](int status, std::string code, std::string outcome = std::string(kOutcomeRejected)) {
        return ConnectionHTTPError(ConnectionHTTPFailure{.Code = std::move(code), .Status = status, .Outcome = outcome});
    };
    EXPECT_TRUE(groupBusinessRejected(refusal(409, "identity_group_version_conflict")));
    EXPECT_TRUE(groupBusinessRejected(refusal(400, "identity_group_invalid")));
    for (int status : {401, 408, 429, 500, 503})
        EXPECT_FALSE(groupBusinessRejected(refusal(status, "whatever"))) << status;
    for (const char* code : {"unauthorized", "binding_revoked", "binding_unavailable", "invalid_session",
                             "session_expired", "access_denied", "connection_required", "browser_origin_not_enabled",
                             "browser_preflight_denied", "identity_group_control_changed", "identity_control_stale"})
        EXPECT_FALSE(groupBusinessRejected(refusal(409, code))) << code;
    EXPECT_FALSE(groupBusinessRejected(refusal(409, "identity_group_version_conflict", "unknown")));
    EXPECT_FALSE(groupBusinessRejected(fault::Error("native_connection_unavailable", 503)));
}

}  // namespace
}  // namespace nimbra::native
