// The trust tools on an MCP server whose client accepts every choice, over a
// runtime connected to the service double.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"
#include "native/trust/trust_host.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

class TrustTools : public test::ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        runtime_ = *NewRuntime(*NewStore(dir_.path(), config.endpoint), config,
                               ConnectionOptions{.HTTPClient = double_->client(10s)});
        ASSERT_TRUE(runtime_->Restore(Context::background()));
        tools_ = *newToolRuntime(*NewStore(dir_.path(), config.endpoint));
        server_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
        stop_ = registerNativeTrustTools(*server_, tools_, runtime_);
        client_ = std::make_unique<testing::TestClient>(*server_, "2025-06-18", R"({"elicitation":{"form":{}}})");
        client_->onRequest([this](const std::string&, const Value&) {
            ++asked_;
            return Value(Object{
                {"result", Value(Object{{"action", "accept"}, {"content", Value(Object{{"confirm", true}})}})}});
        });
    }
    void TearDown() override {
        client_.reset();
        if (stop_) stop_();
        if (runtime_) runtime_->Close();
    }

    Value call(const char* tool, const std::string& arguments) {
        return client_->call(std::string("nimbra_trust_native_") + tool, arguments.c_str());
    }
    static const Value& content(const Value& result) { return *result.find("structuredContent"); }
    static std::string refusal(const Value& result) {
        if (!result.find("isError")) return "";
        return *content(result).findString("error");
    }
    std::string ref(int n) const {
        return R"({"endpoint":")" + double_->endpoint() + R"(","kind":"evidence","id":"00000000-0000-4000-8000-00000000000)" +
               std::to_string(n) + R"(","version":1})";
    }

    test::TempDir dir_;
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<toolRuntime> tools_;
    std::unique_ptr<mcp::Server> server_;
    stopFunction stop_;
    std::unique_ptr<testing::TestClient> client_;
    int asked_ = 0;
};

TEST_F(TrustTools, RegisteredInOrderWithTheirReadOnlyHints) {
    if (!ready()) return;
    std::vector<std::string> names, readOnly;
    const Value listed = client_->listTools();
    for (const Value& tool : listed.find("tools")->array()) {
        names.push_back(*tool.findString("name"));
        const Value* annotations = tool.find("annotations");
        const Value* hint = annotations ? annotations->find("readOnlyHint") : nullptr;
        // Every tool states the hint, a writing one as false.
        ASSERT_TRUE(hint != nullptr && hint->isBool()) << names.back();
        if (hint->asBool()) readOnly.push_back(names.back());
    }
    const std::string p = "nimbra_trust_native_";
    EXPECT_EQ(names, (std::vector<std::string>{p + "cancel_preview", p + "check_online", p + "execute", p + "import",
                                               p + "import_vc", p + "permissions", p + "prepare", p + "recover",
                                               p + "refresh_identity"}));
    EXPECT_EQ(readOnly,
              (std::vector<std::string>{p + "check_online", p + "import", p + "import_vc", p + "permissions"}));
}

TEST_F(TrustTools, InputsAreRefusedBeforeAnythingHappens) {
    if (!ready()) return;
    const std::string audience = R"("audience":{"kind":"public"})";
    EXPECT_EQ(refusal(call("prepare", R"({"action":"package",)" + audience + R"(,"expiresAt":9,"extra":1})")),
              "invalid_trust_input");
    EXPECT_EQ(refusal(call("prepare", R"({"action":"package",)" + audience + "}")), "invalid_trust_input");
    const Value blank = call("prepare", R"({"action":"package",)" + audience +
                                            R"(,"expiresAt":9,"claims":[{"id":"11111111-1111-4111-8111-111111111111","text":"   ","authority":"self-asserted","capabilityVerified":false}]})");
    EXPECT_EQ(refusal(blank), "native_remote_input_invalid");
    EXPECT_TRUE(content(blank).find("originalOperationRetained")->asBool());
    EXPECT_EQ(refusal(call("execute", R"({"operationId":"44444444-4444-4444-8444-444444444444"})")),
              "trust_preview_expired_or_identity_changed");
    EXPECT_EQ(asked_, 0);
}

TEST_F(TrustTools, APackageIsPreparedExecutedOnceAndImported) {
    if (!ready()) return;
    const Value prepared = call(
        "prepare", R"({"action":"package","audience":{"kind":"public"},"expiresAt":)" +
                       std::to_string(std::time(nullptr) + 86'400) +
                       R"(,"claims":[{"id":"11111111-1111-4111-8111-111111111111","text":"  ok  ","authority":"self-asserted","capabilityVerified":false}],"selections":[{"ref":)" +
                       ref(1) + R"(,"mode":"reference"},{"ref":)" + ref(2) + R"(,"mode":"copy"}]})");
    ASSERT_EQ(refusal(prepared), "") << protocol::Encode(prepared).value_or("");
    EXPECT_EQ(*content(prepared).findString("state"), "prepared");
    EXPECT_EQ(*content(prepared).find("preview")->findString("state"), "ready");
    const std::string id = *content(prepared).findString("operationId");
    const Value executed = call("execute", R"({"operationId":")" + id + R"("})");
    ASSERT_EQ(refusal(executed), "") << protocol::Encode(executed).value_or("");
    EXPECT_EQ(asked_, 1);
    const auto& files = content(executed).find("files")->array();
    ASSERT_EQ(files.size(), 6u);
    std::ifstream in(files[5].string(), std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), {});
    const Value imported = call("import", R"({"package":)" + package + "}");
    ASSERT_EQ(refusal(imported), "") << protocol::Encode(imported).value_or("");
    EXPECT_EQ(*content(imported).findString("packageId"), *content(executed).findString("packageId"));
    EXPECT_EQ(*content(imported).find("claims")->array()[0].findString("text"), "ok");

    const Value again = call("execute", R"({"operationId":")" + id + R"("})");
    EXPECT_EQ(*content(again).findString("state"), "completed");
    EXPECT_EQ(asked_, 1);

    const Value permissions = call("permissions", "{}");
    ASSERT_EQ(refusal(permissions), "") << protocol::Encode(permissions).value_or("");
    EXPECT_EQ(*content(permissions).findString("role"), "author");
    EXPECT_TRUE(content(permissions).find("after")->isNull());

    const Value online = call("check_online", R"({"package":)" + package + R"(,"selectedEndpoint":")" +
                                                  double_->endpoint() + R"("})");
    ASSERT_EQ(refusal(online), "") << protocol::Encode(online).value_or("");
    const auto& items = content(online).find("online")->find("items")->array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0].findString("reason"), "reference-only-no-online-source-access-granted");
    EXPECT_EQ(*items[1].findString("status"), "active");
    EXPECT_FALSE(content(online).find("uploadedPackage")->asBool());
    const Value& control = *content(online).find("online")->find("control");
    EXPECT_EQ(*control.findString("status"), "included-signer-current") << protocol::Encode(control).value_or("");

    // Another service than the store's is refused before anything is asked.
    const Value elsewhere = call("check_online", R"({"package":)" + package +
                                                     R"(,"selectedEndpoint":"https://other.test"})");
    EXPECT_EQ(refusal(elsewhere), "trust_selected_endpoint_required");
}

}  // namespace
}  // namespace nimbra::native
