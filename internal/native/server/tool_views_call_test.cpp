// A reviewed write called through nimbra_tools_call on a runtime connected
// over real TLS to the service double: the whole exchange with the person
// (input requests answered on repeated calls, and form elicitation) reaches
// the inner tool, a yes writes once, a no writes nothing, and an answer given
// for one call cannot be spent on another tool or other arguments.
#include <gtest/gtest.h>

#include <algorithm>

#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/server/tool_views.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

constexpr const char* kModern = "2026-07-28";
constexpr const char* kForm = R"({"elicitation":{"form":{}}})";
constexpr const char* kOperation = "33333333-3333-4333-8333-333333333333";

std::string encode(const Value& value) { return *protocol::Encode(value); }

std::string info(const std::string& name) {
    std::string quoted;
    protocol::appendQuoted(quoted, name);
    return R"({"name":)" + quoted + R"(,"version":"1"})";
}

// The arguments of nimbra_tools_call that create one room.
std::string createThrough(const char* room, const char* title = "Team") {
    return std::string(R"({"name":"nimbra_chat_create","arguments":{"roomId":")") + room + R"(","operationId":")" +
           kOperation + R"(","title":")" + title + R"("}})";
}

Object answered(const std::string& token, const char* action) {
    Object answer{{"action", Value(action)}};
    if (std::string_view(action) == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", Value(true)}}));
    return Object{{"requestState", Value(token)}, {"inputResponses", Value(Object{{"choice", Value(std::move(answer))}})}};
}

const Value& structured(const Value& result) {
    static const Value none;
    const Value* content = result.find("structuredContent");
    return content ? *content : none;
}

class ReviewedCallThrough : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(*store_, config, ConnectionOptions{.HTTPClient = double_->client(5s)});
        auto server = NewRuntimeToolServer(*store_, runtime_, {});
        ASSERT_TRUE(server) << server.error().text();
        server_ = std::move(*server);
    }
    void TearDown() override {
        if (server_) server_->Close();
        if (runtime_) runtime_->Close();
    }

    // The room creations the double received.
    long creates() const {
        long count = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("method")->string() == "POST" && entry.find("path")->string() == "/v2/chat/rooms/create")
                ++count;
        return count;
    }
    std::string archiveSettings(testing::TestClient& client) {
        return encode(structured(client.call("nimbra_local_archive_settings", "{}")));
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(ReviewedCallThrough, AnInputRequestAnsweredOnTheRepeatedCallReachesTheInnerToolOnce) {
    // Codex lists the start set and calls every other tool through.
    testing::TestClient client(server_->server(), kModern, kForm, info("codex-mcp-client"));
    const std::string tool(kToolsCallName);

    // A no: the inner tool answers it, and nothing is written.
    const std::string declined = createThrough("55555555-5555-4555-8555-555555555555");
    Value asked = client.call(tool, declined.c_str());
    ASSERT_EQ(*asked.findString("resultType"), "input_required") << encode(asked);
    EXPECT_EQ(*asked.find("inputRequests")->find("choice")->findString("method"), "elicitation/create");
    Value no = client.call(tool, declined.c_str(), answered(*asked.findString("requestState"), "decline"));
    EXPECT_EQ(encode(structured(no)), R"({"sideEffect":false,"state":"declined"})") << encode(no);
    EXPECT_FALSE(no.find("resultType") && *no.findString("resultType") == "input_required");
    EXPECT_EQ(creates(), 0);

    // A yes: the second round answers the inner tool's own result, written once.
    const std::string accepted = createThrough("66666666-6666-4666-8666-666666666666");
    const std::string token = *client.call(tool, accepted.c_str()).findString("requestState");
    Value done = client.call(tool, accepted.c_str(), answered(token, "accept"));
    EXPECT_EQ(encode(structured(done)), R"({"created":true,"roomId":"66666666-6666-4666-8666-666666666666","title":"Team"})")
        << encode(done);
    EXPECT_EQ(creates(), 1);
    // Repeating the answered call answers the same outcome and writes nothing more.
    EXPECT_EQ(encode(client.call(tool, accepted.c_str(), answered(token, "accept"))), encode(done));
    EXPECT_EQ(creates(), 1);
}

TEST_F(ReviewedCallThrough, AnAnswerGivenForOneCallIsRefusedForAnotherToolOrOtherArguments) {
    testing::TestClient client(server_->server(), kModern, kForm, info("codex-mcp-client"));
    const std::string tool(kToolsCallName);
    const std::string asked = createThrough("77777777-7777-4777-8777-777777777777");
    const std::string open = *client.call(tool, asked.c_str()).findString("requestState");
    const std::string before = archiveSettings(client);

    // The token of a question still open, and of one answered with a yes.
    const std::string done = createThrough("88888888-8888-4888-8888-888888888888");
    const std::string answeredToken = *client.call(tool, done.c_str()).findString("requestState");
    ASSERT_EQ(*structured(client.call(tool, done.c_str(), answered(answeredToken, "accept"))).find("created"), Value(true));
    ASSERT_EQ(creates(), 1);

    const std::string otherRoom = createThrough("99999999-9999-4999-8999-999999999999");
    const std::string otherTitle = createThrough("77777777-7777-4777-8777-777777777777", "Other");
    const std::string otherTool =
        R"({"name":"nimbra_local_archive_configure","arguments":{"enabled":true,"sessions":[{"host":"codex","sessionId":"s"}]}})";
    for (const std::string& token : {open, answeredToken}) {
        for (const std::string& redirected : {otherRoom, otherTitle, otherTool}) {
            SCOPED_TRACE(token + " " + redirected);
            Value refused = client.call(tool, redirected.c_str(), answered(token, "accept"));
            EXPECT_EQ(encode(structured(refused)), R"({"error":"native_choice_changed_or_expired"})") << encode(refused);
        }
        // Nor can the inner tool be called directly with it.
        Value direct = client.call("nimbra_local_archive_configure",
                                   R"({"enabled":true,"sessions":[{"host":"codex","sessionId":"s"}]})",
                                   answered(token, "accept"));
        EXPECT_EQ(encode(structured(direct)), R"({"error":"native_choice_changed_or_expired"})") << encode(direct);
    }
    EXPECT_EQ(creates(), 1);
    EXPECT_EQ(archiveSettings(client), before);

    // The open question is still the person's to answer, for its own call.
    Value yes = client.call(tool, asked.c_str(), answered(open, "accept"));
    EXPECT_EQ(*structured(yes).find("created"), Value(true)) << encode(yes);
    EXPECT_EQ(creates(), 2);
}

TEST_F(ReviewedCallThrough, AFormElicitationAskedForTheInnerToolDecidesItsWrite) {
    testing::TestClient client(server_->server(), "2025-06-18", kForm, info("claude-code"));
    std::vector<std::string> asked;
    std::string answer = "decline";
    client.onRequest([&](const std::string& method, const Value& params) {
        asked.push_back(method + " " + *params.findString("message"));
        Object reply{{"action", Value(answer)}};
        if (answer == "accept") reply.insert_or_assign("content", Value(Object{{"confirm", Value(true)}}));
        return Value(Object{{"result", Value(std::move(reply))}});
    });
    const std::string tool(kToolsCallName);

    Value no = client.call(tool, createThrough("55555555-5555-4555-8555-555555555555").c_str());
    EXPECT_EQ(encode(structured(no)), R"({"sideEffect":false,"state":"declined"})") << encode(no);
    EXPECT_EQ(creates(), 0);

    answer = "accept";
    Value done = client.call(tool, createThrough("66666666-6666-4666-8666-666666666666").c_str());
    EXPECT_EQ(*structured(done).find("created"), Value(true)) << encode(done);
    EXPECT_EQ(creates(), 1);
    ASSERT_EQ(asked.size(), 2u);
    for (const auto& question : asked) EXPECT_TRUE(question.starts_with("elicitation/create 创建对话\n对话：Team")) << question;
}

}  // namespace
}  // namespace nimbra::native
