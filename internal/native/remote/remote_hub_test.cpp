// The hub tools against the service double: paths and bodies with their
// defaults, the two rules the schemas cannot state, and failure reports.
#include "native/remote/remote_hub.h"

#include <set>

#include "native/remote/remote_double_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Value;

#define U "123e4567-e89b-42d3-a456-426614174000"
#define HASH "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

class RemoteHubs : public testing::RemoteFamilyFixture {
protected:
    RemoteHubs() : RemoteFamilyFixture(registerRemoteHubTools, {"/v2/hubs/"}) {}
};

const std::string kConsent = R"({"consentId":")" U R"(","payloadJson":"{\"kind\":\"x\"}"})";

std::string summary(const std::string& fields) {
    return R"({"agreementId":")" U R"(","hubId":")" U R"(","source":{"fields":)" + fields +
           R"(,"kind":"contribution-summary","source":{"eventVersion":1,"id":")" U
           R"(","kind":"case-event","payloadHash":")" HASH R"("}}})";
}

TEST_F(RemoteHubs, EachToolPostsItsNormalisedInputToItsPath) {
    const std::string hub = R"({"hubId":")" U R"("})";
    const std::string paged = R"({"hubId":")" U R"(","limit":10})";
    const struct {
        const char* tool;
        std::string arguments;
        const char* path;
        std::string body;  // empty: the arguments themselves
    } cases[] = {
        {"nimbra_hub_status", "{}", "/v2/hubs/status", ""},
        {"nimbra_hub_query", "{}", "/v2/hubs/query", R"({"limit":20,"view":"public"})"},
        {"nimbra_hub_read", R"({"hubId":")" U R"(","version":3})", "/v2/hubs/read", ""},
        {"nimbra_hub_events", kConsent, "/v2/hubs/events", ""},
        {"nimbra_hub_manage", hub, "/v2/hubs/manage", ""},
        {"nimbra_hub_memberships", hub, "/v2/hubs/memberships", R"({"hubId":")" U R"(","limit":20})"},
        {"nimbra_hub_intake", R"({"hubId":")" U R"(","threadId":")" U R"("})", "/v2/hubs/intake",
         R"({"hubId":")" U R"(","limit":20,"threadId":")" U R"("})"},
        {"nimbra_hub_receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"("})", "/v2/hubs/receipt", ""},
        {"nimbra_hub_peering_party", hub, "/v2/hubs/peering/party", paged},
        {"nimbra_hub_peering_connections", hub, "/v2/hubs/peering/connections", paged},
        {"nimbra_hub_peering_sources", R"({"hubId":")" U R"(","kind":"ci-proof-v2"})", "/v2/hubs/peering/sources",
         R"({"hubId":")" U R"(","kind":"ci-proof-v2","limit":10})"},
        {"nimbra_hub_peering_sources", R"({"hubId":")" U R"(","kind":"task-event","parentId":")" U R"("})",
         "/v2/hubs/peering/sources", R"({"hubId":")" U R"(","kind":"task-event","limit":10,"parentId":")" U R"("})"},
        {"nimbra_hub_peering_events", kConsent, "/v2/hubs/peering/events", ""},
        {"nimbra_hub_peering_read", R"({"agreementId":")" U R"(","hubId":")" U R"("})", "/v2/hubs/peering/read", ""},
        {"nimbra_hub_peering_list", R"({"hubId":")" U R"(","kind":"grants"})", "/v2/hubs/peering/list",
         R"({"hubId":")" U R"(","kind":"grants","limit":10})"},
        {"nimbra_hub_peering_preview", summary(R"(["eventType","actorId"])"), "/v2/hubs/peering/preview", ""},
        {"nimbra_hub_peering_preview",
         R"({"agreementId":")" U R"(","hubId":")" U R"(","source":{"id":")" U R"(","kind":"ci-proof-v2","payloadHash":")" HASH
         R"("}})",
         "/v2/hubs/peering/preview", ""},
        {"nimbra_hub_peering_query", R"({"agreementId":")" U R"(","hubId":")" U R"(","queryId":")" U R"("})",
         "/v2/hubs/peering/query",
         R"({"after":0,"agreementId":")" U R"(","hubId":")" U R"(","queryId":")" U R"(","recheck":[]})"},
        {"nimbra_hub_peering_receipt", R"({"operationId":")" U R"(","payloadHash":")" HASH R"("})",
         "/v2/hubs/peering/receipt", ""},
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
    EXPECT_EQ(covered.size(), 17u);
}

TEST_F(RemoteHubs, RulesTheSchemasCannotStateAndRefusedArguments) {
    const struct {
        const char* tool;
        std::string arguments;
    } refused[] = {
        {"nimbra_hub_peering_sources", R"({"hubId":")" U R"(","kind":"ci-proof-v2","parentId":")" U R"("})"},
        {"nimbra_hub_peering_sources", R"({"hubId":")" U R"(","kind":"case-event"})"},
        {"nimbra_hub_peering_sources", R"({"hubId":")" U R"(","kind":"task-event"})"},
        {"nimbra_hub_peering_preview", summary(R"(["actorId","role"])")},
        {"nimbra_hub_peering_preview", summary(R"(["eventType","actorId","eventType"])")},
        {"nimbra_hub_status", R"({"x":1})"},
        {"nimbra_hub_status", "[]"},
        {"nimbra_hub_query", "[1,2]"},
    };
    for (const auto& c : refused)
        EXPECT_EQ(refusal(c.tool, c.arguments), "native_remote_input_invalid") << c.tool << " " << c.arguments;
    EXPECT_TRUE(sent().empty());
    // Non-text entries count as the empty text, so two of them repeat.
    Value twoNumbers = *protocol::Parse(summary(R"(["eventType","actorId",1,2])"));
    auto r = remoteHubNormalize("nimbra_hub_peering_preview", twoNumbers);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_remote_input_invalid");
    // An empty payload passes the family's checks; the connection's upload
    // gate then refuses a payload that is not a JSON object, and nothing leaves.
    const std::string empty = R"({"consentId":")" U R"(","payloadJson":""})";
    EXPECT_TRUE(remoteHubNormalize("nimbra_hub_events", *protocol::Parse(empty)));
    EXPECT_EQ(refusal("nimbra_hub_events", empty), "local_upload_payload_invalid");
    EXPECT_TRUE(sent().empty());
    auto unknown = remoteHubNormalize("nimbra_hub_unknown", Value(protocol::Object{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "native_remote_input_invalid");
}

TEST_F(RemoteHubs, LostWritesAskForReconciliationAndReadsDoNot) {
    expectLostAnswers({
        {"nimbra_hub_events", kConsent, "/v2/hubs/events", true},
        {"nimbra_hub_peering_events", kConsent, "/v2/hubs/peering/events", true},
        {"nimbra_hub_status", "{}", "/v2/hubs/status", false},
    });
}

TEST_F(RemoteHubs, TablesAndTheMissingRuntime) {
    NativeHubs hubs;
    auto r = hubs.Call(Context::background(), "nimbra_hub_status", Value(protocol::Object{}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_runtime_unavailable");
    int writes = 0;
    for (const auto& [tool, entry] : remoteHubContract().entries()) {
        writes += entry.write;
        EXPECT_TRUE(remoteHubPaths().contains(tool)) << tool;
    }
    EXPECT_EQ(remoteHubPaths().size(), 17u);
    EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace nimbra::native
