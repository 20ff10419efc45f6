// The CI tools in process: a real runtime and connection on a seeded data
// directory, the MCP test client, and the service double over TLS.
#include "native/remote/remote_ci.h"

#include <strings.h>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/connection/connection_transport.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";

std::string header(const Value& entry, std::string_view name) {
    for (const Value& pair : entry.find("headers")->array())
        if (strcasecmp(pair.array()[0].string().c_str(), std::string(name).c_str()) == 0)
            return pair.array()[1].string();
    return "";
}

class RemoteCI : public testing::RemoteFamilyFixture {
protected:
    RemoteCI() : RemoteFamilyFixture(registerRemoteCITools, {"/v2/ci/"}, {}) {}
};

TEST_F(RemoteCI, EachToolPostsItsCheckedInputToItsPath) {
    const std::string id = std::string(R"({"id":")") + kId + R"("})";
    const std::string consent =
        std::string(R"({"consentId":")") + kId + R"(","payloadJson":"{\"run\":1,\"repo\":\"a/b\"}"})";
    const struct {
        const char* tool;
        std::string arguments;
        const char* path;
    } cases[] = {
        {"nimbra_ci_v2_observe", consent, "/v2/ci/requests"},
        {"nimbra_ci_v2_read", id, "/v2/ci/requests/read"},
        {"nimbra_ci_v2_stop", id, "/v2/ci/requests/revoke"},
        {"nimbra_ci_v2_receipt", std::string(R"({"id":")") + kId + R"(","type":"proof"})", "/v2/ci/receipts"},
        {"nimbra_ci_v2_proof_preview",
         std::string(R"({"id":")") + kId + R"(","requestId":"00000000-0000-0000-0000-000000000000"})",
         "/v2/ci/proofs/preview"},
        {"nimbra_ci_v2_proof_publish", consent, "/v2/ci/proofs/publish"},
        {"nimbra_ci_v2_proof_read", id, "/v2/ci/proofs/read"},
        {"nimbra_ci_v2_proof_revoke", id, "/v2/ci/proofs/revoke"},
    };
    for (const auto& c : cases) {
        double_->control("/control/log/clear", "{}");
        Value result = client_->call(c.tool, c.arguments.c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        EXPECT_EQ(structured(result), std::string(R"({"method":"POST","ok":true,"path":")") + c.path + R"("})");
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), "POST");
        EXPECT_EQ(calls[0].find("path")->string(), c.path);
        EXPECT_EQ(body(calls[0]), c.arguments) << c.tool;
        EXPECT_TRUE(header(calls[0], "Authorization").starts_with("Bearer ")) << c.tool;
    }
}

TEST_F(RemoteCI, RefusedInputsSendNothing) {
    const std::string longest(12001, 'x');
    const std::string refused[][2] = {
        {"nimbra_ci_v2_receipt", std::string(R"({"id":")") + kId + R"(","type":"x"})"},
        {"nimbra_ci_v2_observe", std::string(R"({"consentId":")") + kId + R"(","payloadJson":""})"},
        {"nimbra_ci_v2_observe", std::string(R"({"consentId":")") + kId + R"(","payloadJson":")" + longest + "\"}"},
        {"nimbra_ci_v2_read", R"({"id":"123e4567-e89b-42d3-c456-426614174000"})"},
        {"nimbra_ci_v2_read", std::string(R"({"id":")") + kId + R"(","extra":1})"},
        {"nimbra_ci_v2_stop", "{}"},
    };
    for (const auto& [tool, arguments] : refused) {
        Value result = client_->call(tool, arguments.c_str());
        EXPECT_TRUE(result.find("isError")) << tool;
        EXPECT_EQ(structured(result), R"({"error":"native_remote_input_invalid"})") << arguments;
    }
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(RemoteCI, ALongAstralPayloadIsSentAsTheSameText) {
    // The upload gate reads payloadJson as a JSON object: 8 code points of
    // object around 11,992 astral characters make the longest payload.
    std::string payload = R"({\"t\":\")";
    for (int i = 0; i < 11992; ++i) payload += "\xF0\x9F\x98\x80";  // U+1F600, one code point each
    payload += R"(\"})";
    const std::string arguments = std::string(R"({"consentId":")") + kId + R"(","payloadJson":")" + payload + "\"}";
    Value result = client_->call("nimbra_ci_v2_observe", arguments.c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(body(calls[0]), arguments);
}

TEST_F(RemoteCI, FailuresTellWhetherAWriteMayHaveHappened) {
    const std::string megabyte = std::to_string(kConnectionAnswerLimit + 1);
    const struct {
        const char* name;
        std::string fault;
        const char* code;
        bool unknown;  // the request left and its outcome is not known
    } cases[] = {
        {"applied, then dropped", R"("apply":true,"drop":true)", "native_request_transport_failed", true},
        {"service error", R"("status":503,"json":{"error":"ci_backend_unavailable"})", "ci_backend_unavailable", false},
        {"error without a known code", R"("status":500,"json":{"error":"internal_error"})",
         "native_connection_unavailable", false},
        {"past the time-out", R"("status":200,"json":{},"delay":2.5)", "request_timeout", true},
        {"answer over 1 MiB", R"("status":200,"repeat":)" + megabyte, "native_api_response_too_large", true},
    };
    const std::string id = std::string(R"({"id":")") + kId + R"("})";
    for (const auto& c : cases) {
        for (const char* tool : {"nimbra_ci_v2_read", "nimbra_ci_v2_proof_revoke"}) {
            const bool write = std::string_view(tool) == "nimbra_ci_v2_proof_revoke";
            double_->reset();
            identity_ = double_->seed(dir_.path());
            const std::string path = write ? "/v2/ci/proofs/revoke" : "/v2/ci/requests/read";
            double_->fault("POST", path, c.fault);
            Value result = client_->call(tool, id.c_str());
            ASSERT_TRUE(result.find("isError")) << c.name << " " << tool;
            const Value& answer = *result.find("structuredContent");
            if (c.code) {
                EXPECT_EQ(answer.find("error")->string(), c.code) << c.name << " " << tool;
            }
            EXPECT_EQ(answer.find("mayNeedReceiptReconciliation")->asBool(), write && c.unknown)
                << c.name << " " << tool << " " << structured(result);
            EXPECT_EQ(sent().size(), 1u) << c.name << " " << tool;  // never retried
        }
    }
}

TEST_F(RemoteCI, ASeededAnswerComesBackUnchanged) {
    double_->control("/control/answer", R"({"method":"POST","path":"/v2/ci/proofs/read","status":200,)"
                                        R"("body":"{\"big\":12345678901234567890,\"text\":\"a\u2028b\",\"f\":1.50}"})");
    Value result = client_->call("nimbra_ci_v2_proof_read", (std::string(R"({"id":")") + kId + R"("})").c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    const Value& answer = *result.find("structuredContent");
    EXPECT_EQ(answer.find("big")->number().text, "12345678901234567890");
    EXPECT_EQ(answer.find("text")->string(), "a\u2028b");
    EXPECT_EQ(answer.find("f")->number().text, "1.50");
}

TEST_F(RemoteCI, ASelectionChangedAfterTheScopeWasReadIsRefused) {
    // The connection is live first, so only the selection decides.
    NativeCI ci{runtime_};
    ASSERT_TRUE(ci.Call(Context::background(), "nimbra_ci_v2_read",
                        *protocol::Parse(std::string(R"({"id":")") + kId + R"("})")));
    auto scope = choiceScope(Context::background(), runtime_->store());
    ASSERT_TRUE(scope);
    std::string text = identity_.selection;
    text.replace(text.find(R"("revision":1)"), 12, R"("revision":2)");
    test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint()), text);
    double_->control("/control/log/clear", "{}");

    auto refused = remoteSend(Context::background(), *runtime_, "/v2/ci/requests/read",
                              *protocol::Parse(std::string(R"({"id":")") + kId + R"("})"), "POST", *scope);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "native_connection_selection_changed");
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteCI, WithoutRuntimeTheCallIsUnavailable) {
    NativeCI ci;
    auto r = ci.Call(Context::background(), "nimbra_ci_v2_read", Value(protocol::Object{{"id", kId}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "native_runtime_unavailable");
    EXPECT_EQ(r.error().status(), 503);
    EXPECT_EQ(remoteCIPaths().size(), remoteCIContract().entries().size());
    for (const auto& [tool, entry] : remoteCIContract().entries()) EXPECT_TRUE(remoteCIPaths().contains(tool)) << tool;
}

}  // namespace
}  // namespace nimbra::native
