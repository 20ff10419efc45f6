// A test fixture for one remote family: a real runtime and connection on a
// seeded data directory, the family registered on an MCP server with the test
// client, and the service double over TLS, shared by the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "identityformat/sign.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"

namespace nimbra::native::testing {

// How a suite's family is served: the HTTP time limit, whether the family
// gets a tool runtime (families that ask the person do), and the test
// client's protocol version and capabilities.
struct RemoteFamilyOptions {
    std::chrono::seconds timeout{2};
    bool toolRuntime = false;
    std::string protocolVersion = "2025-06-18";
    std::string capabilities = "{}";
    // The connection's clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> now;
};

class RemoteFamilyFixture : public test::ServiceDoubleSuite {
protected:
    using registration = std::function<void(mcp::Server&, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime>)>;

    RemoteFamilyFixture(registration family, std::initializer_list<std::string_view> prefixes,
                        RemoteFamilyOptions options = {})
        : family_(std::move(family)), prefixes_(prefixes), options_(std::move(options)) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        auto store = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(store, config,
                               ConnectionOptions{.HTTPClient = double_->client(options_.timeout), .Now = options_.now});
        if (options_.toolRuntime) tools_ = *newToolRuntime(store);
        family_(server_, tools_, runtime_);
        client_ = std::make_unique<TestClient>(server_, options_.protocolVersion, options_.capabilities);
    }
    void TearDown() override {
        client_.reset();
        if (runtime_) runtime_->Close();
    }

    // The family's calls the double received, oldest first.
    std::vector<protocol::Value> sent() {
        std::vector<protocol::Value> out;
        const protocol::Value log = double_->log();
        for (const protocol::Value& entry : log.array())
            for (std::string_view prefix : prefixes_)
                if (entry.find("path")->string().starts_with(prefix)) {
                    out.push_back(entry);
                    break;
                }
        return out;
    }
    static std::string body(const protocol::Value& entry) {
        return *identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string());
    }
    static std::string structured(const protocol::Value& result) {
        return *protocol::Encode(*result.find("structuredContent"));
    }
    // The error code of a refused call, or "" when the call succeeded.
    std::string refusal(const char* tool, const std::string& arguments) {
        protocol::Value result = client_->call(tool, arguments.c_str());
        if (!result.find("isError")) return "";
        return result.find("structuredContent")->find("error")->string();
    }
    void clearLog() { double_->control("/control/log/clear", "{}"); }

    // One call whose answer the double drops after applying it.
    struct LostAnswer {
        const char* tool;
        std::string arguments;
        const char* path;
        bool write;
    };
    // Each call fails as a transport failure, is sent once and never again,
    // and only a write asks the host to reconcile its receipt.
    void expectLostAnswers(std::initializer_list<LostAnswer> cases) {
        for (const auto& c : cases) {
            double_->reset();
            identity_ = double_->seed(dir_.path());
            double_->fault("POST", c.path, R"("apply":true,"drop":true)");
            protocol::Value result = client_->call(c.tool, c.arguments.c_str());
            ASSERT_TRUE(result.find("isError")) << c.tool;
            const protocol::Value& answer = *result.find("structuredContent");
            EXPECT_EQ(answer.find("error")->string(), "native_request_transport_failed") << structured(result);
            EXPECT_EQ(answer.find("mayNeedReceiptReconciliation")->asBool(), c.write) << c.tool;
            EXPECT_EQ(sent().size(), 1u) << c.tool;
        }
    }

    registration family_;
    std::vector<std::string_view> prefixes_;
    RemoteFamilyOptions options_;
    std::shared_ptr<toolRuntime> tools_;
    test::TempDir dir_;
    test::SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    mcp::Server server_{mcp::Implementation{.name = "test", .version = "1"}};
    std::unique_ptr<TestClient> client_;
};

}  // namespace nimbra::native::testing
