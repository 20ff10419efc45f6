// The initialization tools through an MCP session on both kinds of server:
// the preview, the review text, the person's choice, and the service
// connection after a confirmed initialization on the full server.
#include "native/initialization/initialization_tools.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/initialization/initialization_plan.h"
#include "native/initialization/initialization_test_support.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/testing/review_page.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using test::filesOf;
using test::TempDir;

constexpr const char* kPreview = "nimbra_native_initialize_preview";
constexpr const char* kInitialize = "nimbra_native_initialize";
constexpr const char* kForm = R"({"elicitation":{"form":{}}})";

const std::string kDefaultReview =
    "身份类型：个人\n启用功能：\n· 本机澄屿身份\n· 工作记录\n· 分享与授权\n· AI宿主接入\n· AI使用指引\n"
    "联网后的分享范围选择：仅本机保存\n\n身份密钥保存在本机。已有身份会继续使用；初始化不会上传资料或调用模型。";

Value structured(const Value& result) {
    const Value* sc = result.find("structuredContent");
    return sc ? *sc : Value();
}

std::string encoded(const Value& value) {
    return *protocol::Encode(value);
}

Value planOf(const char* input) {
    return Value(*initializationPlan(true, *protocol::Decode<InitializationInput>(input)));
}

Value elicitAnswer(std::string_view action, bool confirm = true) {
    Object answer{{"action", Value(action)}};
    if (action == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", confirm}}));
    return Value(Object{{"result", Value(std::move(answer))}});
}

// A session that answers every form elicitation with action and keeps the
// messages it was shown.
struct Session {
    Session(mcp::Server& server, std::string action) : client(server, "2025-06-18", kForm) {
        client.onRequest([this, action](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked.push_back(*params.findString("message"));
            return elicitAnswer(action);
        });
    }
    native::testing::TestClient client;
    std::vector<std::string> asked;
};

class LocalInitializationTools : public ::testing::Test {
protected:
    void SetUp() override { server_ = std::move(newLocalToolServer(*NewStore(dir_.path(), "")).value()); }
    void TearDown() override { server_->Close(); }

    TempDir dir_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(LocalInitializationTools, PreviewAnswersThePlanAndWritesNothing) {
    native::testing::TestClient client(server_->server());
    for (const char* input : {"{}", R"({"modules":["remote-sync"]})", R"({"initializationPath":"nimbra-worker"})",
                              R"({"profile":"agent-workspace","subjectType":"organization"})"}) {
        Value answer = client.call(kPreview, input);
        EXPECT_FALSE(answer.find("isError")) << input;
        EXPECT_EQ(structured(answer), planOf(input)) << input;
    }
    EXPECT_TRUE(filesOf(dir_.path()).empty());
}

TEST_F(LocalInitializationTools, RefusesInvalidInputBeforeAskingThePerson) {
    Session session(server_->server(), "accept");
    struct Case {
        const char* input;
        const char* code;
    };
    const Case cases[] = {
        {R"({"profile":"everything"})", "local_initialization_input_invalid"},
        {R"({"modules":["x"]})", "local_initialization_input_invalid"},
        {R"({"modules":["a1","a2","a3","a4","a5","a6","a7","a8","a9"]})", "local_initialization_input_invalid"},
        {R"({"bogus":true})", "local_initialization_input_invalid"},
        {R"({"uploadPrivacy":{"includeFullConversations":true}})", "local_initialization_input_invalid"},
        {R"({"subjectType":"agent"})", "local_initialization_input_invalid"},
        {R"({"profile":"minimal","modules":["nimbra-id"]})", "local_initialization_input_invalid"},
        {R"({"modules":["openclaw-adapter"]})", "local_initialization_input_invalid"},
        {R"({"uploadPrivacy":{"level":"work-content","includeFullConversations":true}})",
         "upload_privacy_conversation_level_required"},
    };
    for (const auto& c : cases) {
        for (const char* tool : {kPreview, kInitialize}) {
            Value answer = session.client.call(tool, c.input);
            EXPECT_EQ(encoded(structured(answer)), std::string(R"({"error":")") + c.code + "\"}") << tool << c.input;
            EXPECT_TRUE(answer.find("isError")->asBool());
        }
    }
    EXPECT_TRUE(session.asked.empty());
    EXPECT_TRUE(filesOf(dir_.path()).empty());
}

TEST_F(LocalInitializationTools, InitializesAfterTheChoiceAndOnlyThen) {
    {
        Session declined(server_->server(), "decline");
        Value answer = declined.client.call(kInitialize, "{}");
        EXPECT_EQ(encoded(structured(answer)), R"({"sideEffect":false,"state":"declined"})");
        ASSERT_EQ(declined.asked.size(), 1u);
        EXPECT_EQ(declined.asked[0], kDefaultReview);
        EXPECT_FALSE(std::filesystem::exists(dir_ / "nimbra-id.json"));
    }
    Session session(server_->server(), "accept");
    Value answer = session.client.call(kInitialize, "{}");
    Value result = structured(answer);
    EXPECT_FALSE(answer.find("isError")) << encoded(result);
    EXPECT_EQ(encoded(*result.find("serviceAccess")), R"({"state":"local-only"})");
    EXPECT_EQ(*result.find("connectionCreated"), Value(false));
    EXPECT_EQ(*result.find("localOnly"), Value(true));
    EXPECT_EQ(*result.find("result")->find("nimbraId")->findString("note"),
              "This Nimbra ID was created locally. It has not been registered, verified, or uploaded.");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "nimbra-id.json"));

    // A planned path is shown for review and refused only after the choice.
    Value planned = session.client.call(kInitialize, R"({"initializationPath":"nimbra-hub"})");
    EXPECT_EQ(encoded(structured(planned)), R"({"error":"local_initialization_path_planned"})");
    ASSERT_EQ(session.asked.size(), 2u);
    EXPECT_TRUE(session.asked[1].starts_with("身份类型：个人\n启用功能：\n\n联网后的分享范围选择：\n\n"))
        << session.asked[1];
}

TEST_F(LocalInitializationTools, ARetryOfAnAllowedInitializationAnswersItsOutcome) {
    // The initialization creates the identity the choice was asked without;
    // the host's retry of the same call gets what was recorded.
    native::testing::TestClient plain(server_->server(), "2025-06-18", "{}");
    Value page = structured(plain.call(kInitialize, "{}"));
    ASSERT_EQ(*page.findString("state"), "user-choice-needs-browser") << encoded(page);
    EXPECT_EQ(native::testing::pressOnReviewPage(*page.findString("url")), 303);
    Value done = native::testing::retryUntilDecided([&] { return structured(plain.call(kInitialize, "{}")); });
    ASSERT_TRUE(done.find("result")) << encoded(done);
    EXPECT_EQ(*done.find("initialized"), Value(true)) << encoded(done);
    EXPECT_EQ(encoded(structured(plain.call(kInitialize, "{}"))), encoded(done));

    // Under 2026-07-28 the accepted token replayed answers the same outcome.
    native::testing::TestClient modern(server_->server(), "2026-07-28", kForm);
    const char* input = R"({"profile":"minimal"})";
    Value asking = modern.call(kInitialize, input);
    ASSERT_TRUE(asking.findString("requestState")) << encoded(asking);
    const Object accepted{{"requestState", Value(*asking.findString("requestState"))},
                          {"inputResponses", Value(Object{{"choice", *elicitAnswer("accept").find("result")}})}};
    Value first = modern.call(kInitialize, input, accepted);
    EXPECT_FALSE(first.find("isError")) << encoded(first);
    EXPECT_EQ(encoded(modern.call(kInitialize, input, accepted)), encoded(first));
}

TEST(InitializationReview, NamesTheSubjectTheModulesAndTheSharingChoice) {
    EXPECT_EQ(initializationReviewMessage(planOf("{}")), kDefaultReview);
    EXPECT_EQ(initializationReviewMessage(
                  planOf(R"({"subjectType":"organization","modules":["remote-sync"],"uploadPrivacy":{"level":)"
                         R"("conversation-archive","includeFullConversations":true,"sessionIds":["s1"]}})")),
              "身份类型：组织\n启用功能：\n· 本机澄屿身份\n· 工作记录\n· 分享与授权\n· Remote sync\n"
              "联网后的分享范围选择：所选会话原件，包含所选完整会话\n\n"
              "身份密钥保存在本机。已有身份会继续使用；初始化不会上传资料或调用模型。");
    Value plan = planOf(R"({"uploadPrivacy":{"level":"history-overview"}})");
    EXPECT_NE(initializationReviewMessage(plan).find("联网后的分享范围选择：工作概览\n"), std::string::npos);
    plan.object().at("uploadPrivacy").object().insert_or_assign("level", Value("other"));
    EXPECT_NE(initializationReviewMessage(plan).find("联网后的分享范围选择：\n"), std::string::npos);
}

class FullInitializationTools : public ::testing::Test {
protected:
    void SetUp() override {
        connection_ = std::make_shared<test::FakeConnection>();
        store_ = *NewStore(dir_.path(), test::kEndpoint);
        runtime_ = *newRuntimeOn(*store_, test::configurationFor(dir_.path()), connection_);
        server_ = std::move(NewRuntimeToolServer(*store_, runtime_, {}).value());
    }
    void TearDown() override {
        server_->Close();
        runtime_->Close();
    }
    // A saved, enabled connection choice, so that connecting restores it
    // through the scripted connection.
    void enableSavedConnection(std::function<Result<ConnectionSnapshot>(const Context&)> connect) {
        connection_->current = test::makeSelection("fingerprint-a", "XQID1SUBJECT", true, 1);
        connection_->onConnect = std::move(connect);
    }

    TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
};

TEST_F(FullInitializationTools, PreviewsWhatConfirmationWillConnect) {
    native::testing::TestClient client(server_->server());
    for (const char* input : {R"({"initializationPath":"personal-nimbra"})", R"({"modules":["nimbra-id"]})"}) {
        Value plan = structured(client.call(kPreview, input));
        Value expected = planOf(input);
        expected.object().insert_or_assign("localOnly", false);
        expected.object().insert_or_assign("onConfirmation", Value("initialize-local-and-connect-service"));
        expected.object().insert_or_assign(
            "notes", Value(protocol::Array{Value("This preview has no side effects. Confirmation initializes locally "
                                                 "and connects the selected service, including device registration "
                                                 "when needed.")}));
        EXPECT_EQ(plan, expected) << input;
    }
    const char* planned = R"({"initializationPath":"nimbra-worker"})";
    EXPECT_EQ(structured(client.call(kPreview, planned)), planOf(planned));
}

TEST_F(FullInitializationTools, AFailedConnectionLeavesTheInitializationDone) {
    enableSavedConnection([](const Context&) -> Result<ConnectionSnapshot> { return failPlain("socket closed"); });
    Session session(server_->server(), "accept");
    Value answer = session.client.call(kInitialize, "{}");
    Value result = structured(answer);
    EXPECT_FALSE(answer.find("isError")) << encoded(result);
    ASSERT_EQ(session.asked.size(), 1u);
    EXPECT_EQ(session.asked[0], kDefaultReview + std::string(kInitializationConnectSentence));
    EXPECT_EQ(encoded(*result.find("serviceAccess")),
              R"({"error":"native_connection_unavailable","state":"disconnected"})");
    EXPECT_EQ(*result.find("remoteEffects"), Value("unknown"));
    EXPECT_EQ(*result.find("localOnly"), Value(false));
    EXPECT_FALSE(result.find("connectionCreated"));
    const Value& inner = *result.find("result");
    EXPECT_FALSE(inner.find("localOnly"));
    for (const char* gone : {"localOnly", "remoteEffects", "notes"}) EXPECT_FALSE(inner.find("plan")->find(gone));
    for (const char* gone : {"localOnly", "remoteEffects"}) EXPECT_FALSE(inner.find("integration")->find(gone));
    for (const char* gone : {"localOnly", "transport", "note"}) EXPECT_FALSE(inner.find("nimbraId")->find(gone));
    // What was written keeps the local-only wording.
    Value saved = *protocol::Parse(test::readFile(dir_ / "nimbra-id.json"));
    EXPECT_EQ(*saved.find("transport"), Value("none"));
}

TEST_F(FullInitializationTools, AConnectionAnswersItsSnapshot) {
    enableSavedConnection(
        [](const Context&) -> Result<ConnectionSnapshot> { return test::makeSnapshot("XQID1SUBJECT", 3); });
    Session session(server_->server(), "accept");
    Value result = structured(session.client.call(kInitialize, R"({"profile":"minimal"})"));
    EXPECT_EQ(encoded(*result.find("serviceAccess")),
              R"({"connection":{"bindingId":"binding-1","control":{},"endpoint":"https://service.test",)"
              R"("expiresAt":4102444800,"generation":3,"scopes":["binding"],"subjectId":"XQID1SUBJECT"},)"
              R"("state":"ready"})");
    EXPECT_EQ(*result.find("remoteEffects"), Value("service-connected"));
    EXPECT_EQ(*result.find("result")->find("integration")->find("profile"), Value("minimal"));
}

TEST_F(FullInitializationTools, AKeptOtherIdentityAnswersItsPlanWithoutLocalWording) {
    enableSavedConnection([](const Context&) -> Result<ConnectionSnapshot> { return fail("native_offline", 503); });
    test::writeFile(dir_ / "nimbra-id.json", R"({"id":"XQID1LOCAL"})");
    ASSERT_TRUE(store_->With(Context::background(), Access::Write, [&](const std::string& directory) -> Result<void> {
        Object selection{{"version", 1},
                         {"revision", 1},
                         {"active", Value(Object{{"subjectId", "XQID1SUBJECT"}, {"deviceId", "device-1"}})},
                         {"permission", Value(nullptr)}};
        return uploadNativeRecordWithin(directory, "native-selection:" + std::string(test::kEndpoint), selection);
    }));
    Session session(server_->server(), "accept");
    Value result = structured(session.client.call(kInitialize, R"({"modules":[]})"));
    EXPECT_EQ(*result.find("existingIdentityPreserved"), Value(true));
    EXPECT_EQ(*result.find("identity"), Value("XQID1SUBJECT"));
    EXPECT_EQ(encoded(*result.find("serviceAccess")), R"({"error":"native_offline","state":"disconnected"})");
    const Value& plan = *result.find("result");
    EXPECT_EQ(*plan.find("operation"), Value("module-change"));
    for (const char* gone : {"localOnly", "remoteEffects", "notes"}) EXPECT_FALSE(plan.find(gone)) << gone;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nimbra-local-state.json"));
}

}  // namespace
}  // namespace nimbra::native
