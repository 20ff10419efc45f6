// nimbra_command and nimbra_local_worker_identity_create through an MCP
// session on the full server: argument refusals, the menu's answer, and a
// worker identity created after the person's choice, also before the person
// has an identity.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "native/command/command_menu.h"
#include "native/initialization/initialization_worker.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kForm = R"({"elicitation":{"form":{}}})";
constexpr const char* kWorkerTool = "nimbra_local_worker_identity_create";

Value structured(const Value& result) {
    const Value* sc = result.find("structuredContent");
    return sc ? *sc : Value();
}

std::string errorOf(const Value& result) {
    const Value content = structured(result);
    const std::string* code = content.findString("error");
    return code != nullptr ? *code : "(none)";
}

class CommandTools : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = *NewStore(dir_.path(), test::kEndpoint);
        runtime_ = *NewRuntime(*store_, test::configurationFor(dir_.path()));
        server_ = std::move(*NewRuntimeToolServer(*store_, runtime_, {}));
    }
    void TearDown() override {
        server_->Close();
        runtime_->Close();
    }

    // A session that answers every form elicitation with action and keeps
    // the messages it was shown.
    std::unique_ptr<native::testing::TestClient> session(std::string action) {
        auto client = std::make_unique<native::testing::TestClient>(server_->server(), "2025-06-18", kForm);
        client->onRequest([this, action](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked_.push_back(*params.findString("message"));
            Object answer{{"action", Value(action)}};
            if (action == "accept") answer.insert_or_assign("content", Value(Object{{"confirm", true}}));
            return Value(Object{{"result", Value(std::move(answer))}});
        });
        return client;
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    std::unique_ptr<ToolServer> server_;
    std::vector<std::string> asked_;
};

TEST_F(CommandTools, TheMenuAnswersItsSurfaceAndRefusesOtherArguments) {
    auto client = session("accept");
    Value open = client->call("nimbra_command", "{}");
    EXPECT_FALSE(open.find("isError"));
    EXPECT_EQ(structured(open), *Command(Context::background(), *runtime_, "open", "", 1));
    Value english = client->call("nimbra_command", R"({"command":"setup","language":"en-US","stage":4})");
    EXPECT_EQ(structured(english), *Command(Context::background(), *runtime_, "setup", "en-US", 4));
    EXPECT_EQ(*structured(english).find("initializationContract")->find("currentStage")->findString("id"), "identity");

    for (const char* bad : {R"({"command":"HELP"})", R"({"command":"review"})", R"({"stage":0})", R"({"stage":6})",
                            R"({"stage":"2"})", R"({"language":"fr-FR"})", R"({"command":"help","extra":1})",
                            "[]"}) {
        Value refused = client->call("nimbra_command", bad);
        EXPECT_EQ(errorOf(refused), "native_command_input_invalid") << bad;
        EXPECT_TRUE(refused.find("isError")) << bad;
    }
    EXPECT_TRUE(asked_.empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nimbra-id.json"));
}

TEST_F(CommandTools, AWorkerIdentityIsCreatedAfterThePersonAcceptsEvenWithoutAnIdentity) {
    auto client = session("accept");
    for (const char* bad : {"{}", R"({"workerId":"-w"})", R"({"workerId":"w.1"})", R"({"workerId":""})",
                            R"({"workerId":"w1","extra":true})", R"({"workerId":7})"}) {
        EXPECT_EQ(errorOf(client->call(kWorkerTool, bad)), "local_worker_input_invalid") << bad;
    }
    EXPECT_EQ(errorOf(client->call(kWorkerTool, (R"({"workerId":")" + std::string(65, 'w') + "\"}").c_str())),
              "local_worker_input_invalid");
    EXPECT_TRUE(asked_.empty());

    Value made = client->call(kWorkerTool, R"({"workerId":"build-bot_1"})");
    ASSERT_FALSE(made.find("isError")) << *protocol::Encode(made);
    ASSERT_EQ(asked_.size(), 1u);
    const std::string review = "本人确认创建独立本机 Worker Agent 身份。\nWorker：build-bot_1\n目录：" +
                               (dir_ / "workers/build-bot_1") +
                               "\n保留普通客户端ID、密钥与履历。仅在该子目录创建或恢复原身份，不启动Worker、模型、"
                               "联网或云端账户。";
    EXPECT_TRUE(asked_[0].starts_with(review)) << asked_[0];
    const Value worker = structured(made);
    EXPECT_EQ(*worker.findString("workerId"), "build-bot_1");
    EXPECT_EQ(*worker.find("runtimeStarted"), Value(false));
    EXPECT_EQ(*worker.find("localOnly"), Value(true));
    EXPECT_EQ(*worker.findString("dataDir"), dir_ / "workers/build-bot_1");
    EXPECT_EQ(*worker.find("identity")->findString("subjectType"), "agent");
    EXPECT_EQ(*worker.find("identity")->findString("clientKind"), "worker");
    // The person's directory still has no identity of its own.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "nimbra-id.json"));
    EXPECT_TRUE(std::filesystem::exists(dir_ / "workers/build-bot_1/nimbra-id.json"));

    // Again: the same identity.
    Value again = client->call(kWorkerTool, R"({"workerId":"build-bot_1"})");
    EXPECT_EQ(structured(again), worker);
}

TEST_F(CommandTools, ADeclinedChoiceCreatesNothingAndABadWorkersPathIsRefused) {
    auto declining = session("decline");
    Value declined = declining->call(kWorkerTool, R"({"workerId":"w1"})");
    EXPECT_EQ(structured(declined), *protocol::Parse(R"({"state":"declined","sideEffect":false})"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "workers"));

    test::writeFile(dir_ / "workers", "not a directory");
    auto accepting = session("accept");
    Value refused = accepting->call(kWorkerTool, R"({"workerId":"w1"})");
    EXPECT_EQ(errorOf(refused), "local_worker_directory_invalid");
    EXPECT_EQ(test::readFile(dir_ / "workers"), "not a directory");
}

TEST_F(CommandTools, WorkersCreatedAtOnceEachGetTheirOwnIdentity) {
    // Each creation holds the person's directory lock with the worker's
    // lock nested inside it, so concurrent creations run one after another.
    auto scope = *choiceScope(Context::background(), *store_);
    std::vector<Result<WorkerIdentity>> results(6, fail("unset", 500));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            results[i] = InitializeWorkerIdentity(Context::background(), *store_, "w" + std::to_string(i % 3), true,
                                                  scope);
        });
    for (auto& t : threads) t.join();
    std::set<std::string> identities;
    for (std::size_t i = 0; i < results.size(); ++i) {
        ASSERT_TRUE(results[i]) << i << ": " << results[i].error().text();
        identities.insert(*results[i]->identity.findString("id"));
        EXPECT_EQ(*results[i]->identity.findString("id"), *results[i % 3]->identity.findString("id")) << i;
    }
    EXPECT_EQ(identities.size(), 3u);
}

}  // namespace
}  // namespace nimbra::native
