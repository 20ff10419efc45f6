// The trusted host protocol's line loop.
#include "native/host/host_protocol.h"

#include <gtest/gtest.h>

#include <thread>

#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

std::string serve(const std::string& input) {
    test::TempDir dir;
    auto store = NewStore(dir.path(), "");
    auto [client, server] = mcp::memoryPipe();
    std::string output;
    std::thread reader([&, c = client.get()] {
        char buf[4096];
        for (;;) {
            auto n = c->read(buf);
            if (!n || *n == 0) return;
            output.append(buf, *n);
        }
    });
    (void)client->write(input);
    client->closeWrite();
    auto served = ServeHost(Context::background(), *store, *server);
    EXPECT_TRUE(served) << served.error().text();
    server->close();
    reader.join();
    return output;
}

TEST(HostProtocol, AnswersEveryLineInOrder) {
    std::string id257(257, 'x');
    std::string output = serve(
        "{\"id\":\"1\",\"method\":\"history.list\",\"params\":{}}\n"
        "\n"
        "{\"id\":\"2\",\"method\":\"History.list\",\"params\":{}}\n"
        "{\"id\":\"3\",\"method\":\"history.list\"}\n"
        "{\"id\":\"4\",\"method\":\"history.list\",\"params\":{\"bogus\":1}}\n"
        "{\"id\":\"" +
        id257 +
        "\",\"method\":\"history.list\",\"params\":{}}\n"
        "{\"id\":\"6\",\"method\":\"history.get\",\"params\":{\"workId\":\"w\"}}\r\n"
        "{\"id\":\"7\",\"method\":\"history.list\",\"params\":{},\"x\":1}");
    EXPECT_EQ(output,
              "{\"id\":\"1\",\"result\":{\"nimbraId\":null,\"items\":[],\"nextAfter\":null}}\n"
              "{\"id\":\"\",\"error\":{\"code\":\"native_host_request_invalid\"}}\n"
              "{\"id\":\"2\",\"error\":{\"code\":\"native_host_method_unknown\"}}\n"
              "{\"id\":\"3\",\"error\":{\"code\":\"native_host_params_invalid\"}}\n"
              "{\"id\":\"4\",\"error\":{\"code\":\"invalid_request\"}}\n"
              "{\"id\":\"\",\"error\":{\"code\":\"native_host_request_invalid\"}}\n"
              "{\"id\":\"6\",\"result\":null}\n"
              "{\"id\":\"7\",\"error\":{\"code\":\"invalid_request\"}}\n");
}

TEST(HostProtocol, ReviewAndLibraryMethodsDecodeTheirParamsStrictly) {
    std::string output = serve(
        "{\"id\":\"1\",\"method\":\"history.review.prepare\",\"params\":{\"host\":\"codex\",\"sessionId\":\"s\"}}\n"
        "{\"id\":\"2\",\"method\":\"history.review.apply\",\"params\":{\"experiences\":[{\"bogus\":1}]}}\n"
        "{\"id\":\"3\",\"method\":\"history.review.release\",\"params\":{\"host\":\"codex\",\"sessionId\":\"s\","
        "\"reviewId\":\"r\",\"reason\":\"local_work_model_bored\"}}\n"
        "{\"id\":\"4\",\"method\":\"history.pending\"}\n"
        "{\"id\":\"5\",\"method\":\"history.pending\",\"params\":{\"workId\":\"w\"}}\n"
        "{\"id\":\"6\",\"method\":\"history.experience.search\",\"params\":{\"query\":\"cache\"}}\n"
        "{\"id\":\"7\",\"method\":\"history.experience.get\",\"params\":{\"id\":\"e\"}}\n");
    EXPECT_EQ(output,
              "{\"id\":\"1\",\"error\":{\"code\":\"local_work_identity_required\"}}\n"
              "{\"id\":\"2\",\"error\":{\"code\":\"invalid_request\"}}\n"
              "{\"id\":\"3\",\"error\":{\"code\":\"local_work_input_invalid\"}}\n"
              "{\"id\":\"4\",\"error\":{\"code\":\"native_host_params_invalid\"}}\n"
              "{\"id\":\"5\",\"error\":{\"code\":\"local_work_unavailable\"}}\n"
              "{\"id\":\"6\",\"result\":{\"items\":[]}}\n"
              "{\"id\":\"7\",\"error\":{\"code\":\"local_experience_unavailable\"}}\n");
}

TEST(HostProtocol, LocalStatusMethodsReadTheDirectoryWithoutParams) {
    std::string output = serve(
        "{\"id\":\"s\",\"method\":\"local.snapshot\",\"params\":{}}\n"
        "{\"id\":\"i\",\"method\":\"local.integrationStatus\",\"params\":{}}\n"
        "{\"id\":\"c\",\"method\":\"local.connectionStatus\",\"params\":{}}\n"
        "{\"id\":\"x\",\"method\":\"local.snapshot\",\"params\":{\"x\":1}}\n"
        "{\"id\":\"n\",\"method\":\"local.connectionStatus\"}\n");
    std::vector<protocol::Value> replies;
    std::size_t at = 0;
    for (std::size_t end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        replies.push_back(*protocol::Parse(output.substr(at, end - at)));
    ASSERT_EQ(replies.size(), 5u);
    const protocol::Value& snapshot = *replies[0].find("result");
    EXPECT_EQ(*snapshot.find("identity"), protocol::Value(nullptr));
    EXPECT_EQ(*snapshot.find("state")->find("integration"), protocol::Value(nullptr));
    const protocol::Value& status = *replies[1].find("result");
    EXPECT_EQ(*status.find("initialized"), protocol::Value(false));
    EXPECT_TRUE(status.find("catalog")->find("initializationPaths")->isArray());
    const protocol::Value& connection = *replies[2].find("result");
    EXPECT_EQ(*connection.findString("state"), "not-connected");
    EXPECT_EQ(*connection.find("appliedCapabilityProfile"), protocol::Value(nullptr));
    EXPECT_EQ(*replies[3].find("error")->findString("code"), "invalid_request");
    EXPECT_EQ(*replies[4].find("error")->findString("code"), "native_host_params_invalid");
}

}  // namespace
}  // namespace nimbra::native
