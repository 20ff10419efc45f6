// The connect tools through an MCP client, on a runtime connected over real
// TLS to the service double: a new identity connects (its first device
// registered on the way), the status reads connected, disconnect stops it and
// a later connect plans again.
#include <gtest/gtest.h>

#include "native/server/runtime_assembly.h"
#include "native/server/tool_server.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"
#include "tests/support/missing_component.h"

namespace nimbra::native {
namespace {

using protocol::Value;

TEST(ConnectTools, ANewIdentityConnectsAndDisconnects) {
    if (auto why = test::ServiceDouble::unavailable(); !why.empty()) NIMBRA_MISSING_COMPONENT(why);
    test::ServiceDouble service;
    ASSERT_TRUE(service.running()) << service.error();
    test::TempDir dir;
    auto made = service.control("/control/identity", "{}");
    const std::string subject = made.find("subjectId")->string();
    const Value document(protocol::Object{{"id", subject}, {"genesisProof", *made.find("genesisProof")}});
    test::writeFile(joinPath(dir.path(), "nimbra-id.json"), *protocol::Encode(document));
    test::writeFile(joinPath(dir.path(), "nimbra-id-private-key.pem"), made.find("privateKeyPem")->string());

    Configuration config;
    config.version = 2;
    config.endpoint = service.endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = dir.path();
    config.trustedKeys = service.pins();
    auto store = NewStore(dir.path(), config.endpoint);
    ASSERT_TRUE(store);
    auto runtime = NewRuntime(*store, config, ConnectionOptions{.HTTPClient = service.client()});
    ASSERT_TRUE(runtime) << runtime.error().text();
    auto server = NewRuntimeToolServer(*store, *runtime, {});
    ASSERT_TRUE(server) << server.error().text();
    {
        native::testing::TestClient client((*server)->server());
        auto structured = [](const Value& result) { return *result.find("structuredContent"); };

        Value connected = structured(client.call("nimbra_native_connect", "{}"));
        ASSERT_TRUE(connected.find("connected") != nullptr) << *protocol::Encode(connected);
        EXPECT_TRUE(connected.find("connected")->asBool()) << *protocol::Encode(connected);
        EXPECT_TRUE(structured(client.call("nimbra_native_status", "{}")).find("connected")->asBool());

        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(*protocol::Encode(structured(client.call("nimbra_native_disconnect", nullptr))),
                      R"({"connected":false,"remoteBindingRevoked":false})");
        EXPECT_FALSE(structured(client.call("nimbra_native_status", "{}")).find("connected")->asBool());

        connected = structured(client.call("nimbra_native_connect", "{}"));
        EXPECT_TRUE(connected.find("connected")->asBool()) << *protocol::Encode(connected);
    }
    (*server)->Close();
    (*runtime)->Close();

    int commits = 0;
    const Value log = service.log();
    for (const Value& entry : log.array()) commits += entry.find("path")->string() == "/v2/identity/control/commit";
    EXPECT_EQ(commits, 1);
    Value selection;
    ASSERT_TRUE(*readJSON(connectionRecordPath(dir.path(), "native-selection:" + config.endpoint), selection));
    EXPECT_EQ(selection.find("revision")->number().text, "5");
}

}  // namespace
}  // namespace nimbra::native
