// The receipt status tool through an MCP client, on a runtime connected over
// real TLS to the service double: invalid input is refused before anything is
// sent, a valid question answers the receipt's state.
#include <gtest/gtest.h>

#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

const std::string kSnapshot = "3f0c8a52-7d1e-4b6a-9c2f-0a1b2c3d4e5f";
const std::string kVersion = "8d2e4f60-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
const std::string kHash(64, 'a');

class ReceiptStatusTool : public test::ServiceDoubleSuite {
protected:
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // A fresh connected identity with one receipt on the service.
    void start() {
        double_->seed(dir_.path(), test::SeedOptions{.events = true});
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(*store_, config, ConnectionOptions{.HTTPClient = double_->client()});
        ASSERT_TRUE(runtime_->Restore(ctx_).has_value());
        double_->control("/control/state", R"({"receipts":{")" + kSnapshot + R"(":{"versionId":")" + kVersion +
                                               R"(","requestHash":")" + kHash + R"("}}})");
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    Context ctx_ = Context::background();
};

TEST_F(ReceiptStatusTool, ValidatesItsInputAndAnswersTheReceipt) {
    start();
    auto server = NewRuntimeToolServer(*store_, runtime_, {});
    ASSERT_TRUE(server) << server.error().text();
    {
        native::testing::TestClient client((*server)->server());
        const std::string valid = R"("snapshotId":")" + kSnapshot + R"(","versionId":")" + kVersion + R"(")";
        for (const std::string& args :
             {R"({"kind":"task",)" + valid + R"(,"requestHash":")" + kHash + R"("})",
              R"({"kind":"choice-snapshot",)" + valid + R"(,"requestHash":")" + std::string(64, 'A') + R"("})",
              R"({"kind":"choice-snapshot",)" + valid + "}",
              R"({"kind":"choice-snapshot",)" + valid + R"(,"requestHash":")" + kHash + R"(","x":1})"}) {
            Value answer = client.call("nimbra_native_receipt_status", args.c_str());
            EXPECT_EQ(*protocol::Encode(*answer.find("structuredContent")),
                      R"({"error":"receipt_status_input_invalid"})")
                << args;
        }
        const std::string args = R"({"kind":"choice-snapshot",)" + valid + R"(,"requestHash":")" + kHash + R"("})";
        Value answer = client.call("nimbra_native_receipt_status", args.c_str());
        EXPECT_EQ(answer.find("structuredContent")->find("state")->string(), "acknowledged");
    }
    (*server)->Close();
}

}  // namespace
}  // namespace nimbra::native
