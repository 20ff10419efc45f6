// The comment tools in process against the service double: each tool's
// method, path and body, the trimmed query and the refused inputs.
#include "native/remote/remote_comments.h"

#include <gtest/gtest.h>

#include <set>

#include "identityformat/sign.h"
#include "native/remote/remote_double_fixture.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kId2 = "123e4567-e89b-42d3-a456-426614174001";

std::string ids(std::string text) {
    for (auto [from, to] : {std::pair{std::string("$id2"), kId2}, std::pair{std::string("$id"), kId}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    return text;
}

Value json(const std::string& text) {
    return *protocol::Parse(text);
}

TEST(RemoteCommentsSchema, OnlyTheQueryLosesItsBound) {
    const auto* entry = remoteCommentsContract().find("nimbra_comments_query");
    ASSERT_TRUE(entry);
    const Value advertised = remoteCommentsInputSchema("nimbra_comments_query", entry->schema);
    EXPECT_FALSE(advertised.find("properties")->find("query")->find("maxLength"));
    EXPECT_TRUE(entry->schema.find("properties")->find("query")->find("maxLength"));
    const auto* other = remoteCommentsContract().find("nimbra_comment_submit");
    EXPECT_EQ(remoteCommentsInputSchema("nimbra_comment_submit", other->schema), other->schema);
    EXPECT_EQ(remoteCommentsContract().entries().size(), 9u);
    int writes = 0;
    for (const auto& [name, e] : remoteCommentsContract().entries()) writes += e.write;
    EXPECT_EQ(writes, 3);
}

class RemoteComments : public testing::RemoteFamilyFixture {
protected:
    RemoteComments() : RemoteFamilyFixture(registerRemoteCommentTools, {"/v2/comment"}, {.timeout = 10s}) {}
};

TEST_F(RemoteComments, EachToolSendsItsRequest) {
    const std::string padded = std::string(30, ' ') + std::string(100, 'c') + std::string(30, ' ');
    const std::string signed_ = R"("consentId":"$id2","payloadJson":"{\"text\":\"hi\"}")";
    const std::string hash(64, 'b');
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;
        std::string body;  // empty: none
    } cases[] = {
        {"nimbra_comments_query", R"({"taskId":"$id"})", "POST", "/v2/comments/query",
         R"({"limit":20,"query":"","taskId":"$id"})"},
        {"nimbra_comments_query", R"({"taskId":"$id","query":")" + padded + R"(","limit":5.0,"after":"$id2"})", "POST",
         "/v2/comments/query",
         R"({"after":"$id2","limit":5,"query":")" + std::string(100, 'c') + R"(","taskId":"$id"})"},
        {"nimbra_comment_get", R"({"commentId":"$id"})", "GET", "/v2/comments/$id", ""},
        {"nimbra_comment_submit", "{" + signed_ + "}", "POST", "/v2/comments", "{" + signed_ + "}"},
        {"nimbra_comment_receipt", R"({"operationId":"$id","payloadHash":")" + hash + "\"}", "POST",
         "/v2/comments/receipt", R"({"operationId":"$id","payloadHash":")" + hash + "\"}"},
        {"nimbra_comment_governance_config", "{}", "GET", "/v2/comment-governance/config", ""},
        {"nimbra_comment_governance_query", "{}", "POST", "/v2/comment-governance/query", R"({"limit":10})"},
        {"nimbra_comment_report", "{" + signed_ + "}", "POST", "/v2/comment-governance/reports", "{" + signed_ + "}"},
        {"nimbra_comment_governance_event", R"({"reportId":"$id",)" + signed_ + "}", "POST",
         "/v2/comment-governance/$id/events", "{" + signed_ + "}"},
        {"nimbra_comment_governance_receipt", R"({"operationId":"$id","payloadHash":")" + hash + "\"}", "POST",
         "/v2/comment-governance/receipt", R"({"operationId":"$id","payloadHash":")" + hash + "\"}"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        double_->control("/control/log/clear", "{}");
        Value result = client_->call(c.tool, ids(c.arguments).c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), c.method) << c.tool;
        EXPECT_EQ(calls[0].find("path")->string(), ids(c.path)) << c.tool;
        if (c.body.empty()) {
            EXPECT_EQ(body(calls[0]), "") << c.tool;
        } else {
            EXPECT_EQ(json(body(calls[0])), json(ids(c.body))) << c.tool << " " << body(calls[0]);
        }
    }
    EXPECT_EQ(covered.size(), remoteCommentsContract().entries().size());
}

TEST_F(RemoteComments, RefusedInputsSendNothing) {
    const std::string refused[][2] = {
        {"nimbra_comments_query", ids(R"({"taskId":"$id","query":" )" + std::string(121, 'c') + R"( "})")},
        {"nimbra_comments_query", ids(R"({"taskId":"$id","limit":51})")},
        {"nimbra_comments_query", R"({"query":"x"})"},
        {"nimbra_comment_submit", ids(R"({"consentId":"$id","payloadJson":""})")},
        {"nimbra_comment_governance_event", ids(R"({"reportId":"x","consentId":"$id","payloadJson":"{}"})")},
        {"nimbra_comment_governance_config", R"({"x":1})"},
        {"nimbra_comment_governance_query", R"({"limit":31})"},
    };
    for (const auto& [tool, arguments] : refused) {
        Value result = client_->call(tool, arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << tool << " " << arguments;
        EXPECT_EQ(*result.find("structuredContent")->findString("error"), "native_remote_input_invalid") << arguments;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteComments, OnlyWritesWhoseOutcomeIsOpenMayNeedReconciliation) {
    for (const auto& [tool, path, write] : {std::tuple{"nimbra_comment_report", "/v2/comment-governance/reports", true},
                                            std::tuple{"nimbra_comment_receipt", "/v2/comments/receipt", false}}) {
        double_->fault("POST", path, R"("apply":true,"drop":true,"times":1)");
        const std::string arguments =
            std::string_view(tool) == "nimbra_comment_report"
                ? ids(R"({"consentId":"$id","payloadJson":"{}"})")
                : ids(R"({"operationId":"$id","payloadHash":")" + std::string(64, 'b') + "\"}");
        Value result = client_->call(tool, arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << tool;
        EXPECT_EQ(structured(result),
                  std::string(R"({"error":"native_request_transport_failed","mayNeedReceiptReconciliation":)") +
                      (write ? "true" : "false") + "}")
            << tool;
    }
}

TEST(RemoteCommentsNormalize, WorksWithoutTheServer) {
    auto normalised = remoteCommentsNormalize("nimbra_comments_query",
                                              Value(Object{{"taskId", kId}, {"query", "\u3000 a b \ufeff"}}));
    ASSERT_TRUE(normalised);
    EXPECT_EQ(normalised->find("query")->string(), "a b");
    auto unknown = remoteCommentsNormalize("nimbra_comment_delete", Value(Object{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), "native_remote_input_invalid");
    auto outside = remoteCommentsRequest("nimbra_comment_delete", Value(Object{}));
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().status(), 400);
    NativeComments comments;
    auto unavailable = comments.Call(Context::background(), "nimbra_comment_get", Value(Object{{"commentId", kId}}));
    ASSERT_FALSE(unavailable);
    EXPECT_EQ(unavailable.error().code(), "native_runtime_unavailable");
}

}  // namespace
}  // namespace nimbra::native
