// The community tools in process against the service double: requests with
// their paths, query strings, bodies and credentials; the topics answered
// locally; the account options reshaped; refused inputs.
#include "native/remote/remote_community.h"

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
constexpr const char* kSubject = "XQID10ABCDEFGHJKMNPQRSTVWXYZ0123";

std::string ids(std::string text) {
    for (auto [from, to] :
         {std::pair{std::string("$id2"), std::string(kId2)}, std::pair{std::string("$id"), std::string(kId)},
          std::pair{std::string("$xq"), std::string(kSubject)}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, from.size(), to);
    return text;
}

Value json(const std::string& text) {
    return *protocol::Parse(text);
}

std::string header(const Value& entry, std::string_view name) {
    for (const Value& pair : entry.find("headers")->array())
        if (pair.array()[0].string() == name) return pair.array()[1].string();
    return "";
}

TEST(RemoteCommunityContract, ReadOnlyAndOnlyTheQueriesLoseTheirBound) {
    EXPECT_EQ(remoteCommunityContract().entries().size(), 12u);
    for (const auto& [name, entry] : remoteCommunityContract().entries()) {
        EXPECT_FALSE(entry.write) << name;
        EXPECT_FALSE(entry.needsChoice) << name;
        const bool query = name == "nimbra_community_query" || name == "nimbra_community_owned";
        const Value advertised = remoteCommunityInputSchema(name, entry.schema);
        EXPECT_EQ(advertised == entry.schema, !query) << name;
    }
    const Value& topics = remoteCommunityTopics();
    std::vector<std::string> order;
    for (const Value& item : topics.find("items")->array()) order.push_back(item.find("id")->string());
    EXPECT_EQ(order, (std::vector<std::string>{"technology", "arts", "learning", "life", "nimbra"}));
    EXPECT_EQ(*topics.find("legacyTopic")->findString("label"), "未分类");
}

TEST(RemoteCommunityNormalize, TrimsThenBoundsTheQuery) {
    const std::string pad(20, ' ');
    auto kept =
        remoteCommunityNormalize("nimbra_community_query", Value(Object{{"query", pad + std::string(150, 'q') + pad}}));
    ASSERT_TRUE(kept);
    EXPECT_EQ(*protocol::Encode(*kept), R"({"limit":20,"query":")" + std::string(150, 'q') + "\"}");
    auto tooLong =
        remoteCommunityNormalize("nimbra_community_owned", Value(Object{{"query", " " + std::string(161, 'q')}}));
    ASSERT_FALSE(tooLong);
    EXPECT_EQ(tooLong.error().code(), "native_community_input_invalid");
    auto unknown = remoteCommunityNormalize("nimbra_community_delete", Value(Object{}));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().status(), 400);
}

class RemoteCommunity : public testing::RemoteFamilyFixture {
protected:
    RemoteCommunity() : RemoteFamilyFixture(registerRemoteCommunityTools, {"/v2/"}, {.timeout = 10s}) {}

    std::vector<Value> sent(std::string_view prefix) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string().starts_with(prefix)) out.push_back(entry);
        return out;
    }
};

TEST_F(RemoteCommunity, EachReadSendsItsRequest) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;  // with its query string
        std::string body;  // empty: none
        bool session;
    } cases[] = {
        {"nimbra_community_query", "{}", "POST", "/v2/community/posts/query", R"({"limit":20,"query":""})", false},
        {"nimbra_community_query",
         R"({"topic":"unclassified","order":"id","accountId":"$id","query":"  rust ","limit":5})", "POST",
         "/v2/community/posts/query", R"({"limit":5,"order":"id","query":"rust","topic":"unclassified"})", false},
        {"nimbra_community_owned", R"({"sectionId":"$id","after":"c1"})", "POST", "/v2/community/posts/owned",
         R"({"after":"c1","limit":20,"query":"","sectionId":"$id"})", true},
        {"nimbra_community_read", R"({"postId":"$id","accountId":"$id2"})", "GET", "/v2/community/posts/$id", "",
         false},
        {"nimbra_community_read", R"({"postId":"$id","versionId":"$id2"})", "GET",
         "/v2/community/posts/$id/versions/$id2", "", false},
        {"nimbra_community_replies", R"({"postId":"$id","postVersionId":"$id2","accountId":"$id"})", "POST",
         "/v2/community/replies/query", R"({"limit":20,"postId":"$id","postVersionId":"$id2"})", false},
        {"nimbra_community_versions", R"({"postId":"$id","afterVersion":3})", "POST",
         "/v2/community/posts/$id/versions", R"({"afterVersion":3,"limit":20})", false},
        {"nimbra_account_public_profile", R"({"accountId":"$id"})", "GET", "/v1/account/public/$id", "", false},
        {"nimbra_account_public_ids", R"({"accountId":"$id","after":"$xq","limit":7})", "GET",
         "/v1/account/public/$id/ids?after=$xq&limit=7", "", false},
        {"nimbra_account_public_credentials", R"({"accountId":"$id","after":"$id2"})", "GET",
         "/v1/account/public/$id/credentials?after=$id2&limit=20", "", false},
        {"nimbra_account_public_posts", R"({"accountId":"$id"})", "GET", "/v1/account/public/$id/posts?limit=20", "",
         false},
        {"nimbra_account_public_posts", R"({"accountId":"$id","after":"fp1.a_b-C","limit":20.0})", "GET",
         "/v1/account/public/$id/posts?after=fp1.a_b-C&limit=20", "", false},
        {"nimbra_account_public_by_id", R"({"subjectId":"$xq"})", "GET", "/v1/account/public/by-id/$xq?limit=20", "",
         false},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        double_->control("/control/log/clear", "{}");
        Value result = client_->call(c.tool, ids(c.arguments).c_str());
        ASSERT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent(std::string_view(c.path).substr(0, 12));
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), c.method) << c.tool;
        EXPECT_EQ(calls[0].find("path")->string(), ids(c.path)) << c.tool;
        EXPECT_EQ(!header(calls[0], "Authorization").empty(), c.session) << c.tool;
        EXPECT_EQ(header(calls[0], "X-Nimbra-Account-ID"), "") << c.tool;
        if (c.body.empty())
            EXPECT_EQ(body(calls[0]), "") << c.tool;
        else
            EXPECT_EQ(json(body(calls[0])), json(ids(c.body))) << c.tool << " " << body(calls[0]);
    }
    EXPECT_EQ(covered.size(), 10u);
}

TEST_F(RemoteCommunity, RefusedInputsSendNothing) {
    const std::string refused[][3] = {
        {"nimbra_community_query", R"({"query":")" + std::string(161, 'q') + " \"}", "native_community_input_invalid"},
        {"nimbra_community_query", R"({"topic":"sports"})", "native_community_input_invalid"},
        {"nimbra_community_query", R"({"limit":51})", "native_community_input_invalid"},
        {"nimbra_community_read", R"({"postId":"not-a-uuid"})", "native_community_input_invalid"},
        {"nimbra_account_public_posts", ids(R"({"accountId":"$id","after":"fp2.x"})"),
         "native_community_input_invalid"},
        {"nimbra_account_public_by_id", R"({"subjectId":"XQID16ABCDEFGHJKMNPQRSTVWXYZ0123"})",
         "native_community_input_invalid"},
        {"nimbra_community_topics", R"({"x":1})", "native_community_input_invalid"},
    };
    double_->control("/control/log/clear", "{}");
    for (const auto& [tool, arguments, code] : refused) {
        Value result = client_->call(tool.c_str(), arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << tool << " " << arguments;
        EXPECT_EQ(structured(result), R"({"error":")" + code + "\"}") << arguments;
    }
    EXPECT_TRUE(sent("/v").empty());
}

TEST_F(RemoteCommunity, TopicsAreAnsweredLocallyUntilTheRuntimeCloses) {
    ASSERT_TRUE(runtime_->Disconnect(Context::background()));
    double_->control("/control/log/clear", "{}");
    Value result = client_->call("nimbra_community_topics", "{}");
    ASSERT_FALSE(result.find("isError")) << structured(result);
    EXPECT_EQ(*result.find("structuredContent"), remoteCommunityTopics());
    // Anonymous reads still run while the person has stopped the connection.
    Value read = client_->call("nimbra_account_public_profile", ids(R"({"accountId":"$id"})").c_str());
    EXPECT_FALSE(read.find("isError")) << structured(read);
    Value owned = client_->call("nimbra_community_owned", "{}");
    EXPECT_EQ(structured(owned), R"({"error":"native_connection_choice_required"})");
    EXPECT_EQ(sent("/v1/account/").size(), 1u);
    runtime_->Close();
    Value closed = client_->call("nimbra_community_topics", "{}");
    EXPECT_EQ(structured(closed), R"({"error":"native_runtime_closed"})");
}

TEST_F(RemoteCommunity, AccountOptionsAreReshapedOrRefusedWhole) {
    // The service's own answer: the identity's accounts with their endpoints.
    const std::string here = double_->endpoint();
    const struct {
        std::string accounts;
        std::string expected;
    } seeded[] = {
        {"[]", R"({"items":[],"selectionRequired":false})"},
        {R"([{"accountId":"$id","endpoint":"HERE","displayName":"Own","uid":"own-1"}])",
         R"({"items":[{"id":"$id"}],"selectionRequired":false})"},
        {R"([{"accountId":"$id","endpoint":"HERE"},{"accountId":"$id2","endpoint":"HERE"}])",
         R"({"items":[{"id":"$id"},{"id":"$id2"}],"selectionRequired":true})"},
        // An account of another service cannot be a target here.
        {R"([{"accountId":"$id2","endpoint":"https://elsewhere.test"},{"accountId":"$id","endpoint":"HERE"}])",
         R"({"items":[{"id":"$id"}],"selectionRequired":false})"},
        {R"([{"accountId":"$id","endpoint":"HERE"},{"accountId":"1234","endpoint":"HERE"}])",
         R"({"error":"native_account_options_unavailable"})"},
        {R"([{"accountId":"$id"}])", R"({"error":"native_account_options_unavailable"})"},
        {R"([{"id":"$id","endpoint":"HERE"}])", R"({"error":"native_account_options_unavailable"})"},
    };
    for (const auto& c : seeded) {
        std::string list = ids(c.accounts);
        for (auto at = list.find("HERE"); at != std::string::npos; at = list.find("HERE", at))
            list.replace(at, 4, here);
        double_->control("/control/state",
                         R"({"accountWork":{"accounts":{")" + identity_.subject + R"(":)" + list + "}}}");
        clearLog();
        Value result = client_->call("nimbra_community_account_options", "{}");
        EXPECT_EQ(structured(result), ids(c.expected)) << c.accounts;
        const auto calls = sent("/v2/account-archives/accounts");
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].find("body")->string(), "{}");
        EXPECT_TRUE(header(calls[0], "Authorization").starts_with("Bearer "));
    }
    double_->fault("POST", "/v2/account-archives/accounts", R"("through":true,"times":1,"mutate":{"accounts":{}})");
    EXPECT_EQ(structured(client_->call("nimbra_community_account_options", "{}")),
              R"({"error":"native_account_options_unavailable"})");
    double_->control(
        "/control/answer",
        ids(R"({"method":"GET","path":"/v1/account/public/$id","status":404,"json":{"error":"account_not_found"}})"));
    Value missing = client_->call("nimbra_account_public_profile", ids(R"({"accountId":"$id"})").c_str());
    EXPECT_EQ(structured(missing), R"({"error":"account_not_found"})");
}

}  // namespace
}  // namespace nimbra::native
