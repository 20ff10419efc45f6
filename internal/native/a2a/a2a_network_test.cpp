// The default transport against the A2A peer double at a public-looking
// address: run by the A2A network suite (tests/e2e/a2a_peer.test.mjs), which
// names peer.a2a.test (public) and mixed.a2a.test (public and private) and
// trusts the double's CA inside its namespace only. Skipped anywhere else.
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_peers.h"
#include "native/a2a/a2a_projection.h"
#include "native/a2a/a2a_transport.h"
#include "native/publicfetch/public_fetch.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

constexpr std::string_view kPeer = "https://peer.a2a.test/";

class A2aOnTheNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        const char* port = std::getenv("NIMBRA_TEST_A2A_PEER");
        if (port == nullptr) GTEST_SKIP() << "runs inside the A2A network suite";
        control_ = std::make_unique<httplib::Client>("127.0.0.1", std::atoi(port));
        control_->Post("/control/reset", "{}", "application/json");
    }
    void fault(const std::string& body) { control_->Post("/control/fault", body, "application/json"); }
    protocol::Array log() { return protocol::Parse(control_->Get("/control/log")->body)->find("log")->array(); }
    Result<Value> send(std::string_view endpoint = kPeer, const std::string& credential = "") {
        return a2aRPC(ctx_, {}, std::string(endpoint), credential, "SendMessage",
                      *protocol::DecodeOrdered(R"({"message":{"messageId":"m1","role":"ROLE_USER",)"
                                               R"("parts":[{"text":"hello"}]}})"));
    }
    static std::string text(const Result<Value>& r) { return r ? "ok" : r.error().text(); }

    std::unique_ptr<httplib::Client> control_;
    const Context ctx_ = Context::background();
};

TEST_F(A2aOnTheNetwork, AConfiguredPeerIsCalledThroughItsCard) {
    // The person trusts the card the peer publishes, as read now.
    auto card = publicfetch::GetA2ACard(ctx_, "https://peer.a2a.test/.well-known/agent-card.json", 65536,
                                        std::chrono::seconds(5));
    ASSERT_TRUE(card) << card.error().text();
    const std::string hash = a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(*card)));
    auto peers = a2aConfiguration(R"({"peers":[{"id":"double","endpoint":"https://peer.a2a.test",)"
                                  R"("peerPrincipal":"Peer double","agentCard":)" + *card + R"(,"cardHash":")" + hash +
                                  R"(","trustExpiresAt":9007199254740991,"authentication":{"mode":"bearer-environment",)"
                                  R"("variable":"NIMBRA_A2A_PEER_DOUBLE_TOKEN"}}]})");
    ASSERT_TRUE(peers) << peers.error().text();
    const a2aPeer& peer = peers->front();
    const auto env = [](const std::string& name) { return std::pair<std::string, bool>{"s3cret.token==", name == "NIMBRA_A2A_PEER_DOUBLE_TOKEN"}; };
    auto credential = peer.authorize(1, env);
    ASSERT_TRUE(credential) << credential.error().text();

    const std::string endpoint = peer.scope("", "").Endpoint;
    ASSERT_EQ(endpoint, kPeer);
    auto sent = send(endpoint, *credential);
    ASSERT_TRUE(sent) << sent.error().text();
    auto snapshot = a2aSnapshot(*sent, nullptr);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(*snapshot->findString("state"), "submitted");
    EXPECT_EQ(*snapshot->findString("text"), "received");

    auto read = a2aRPC(ctx_, {}, endpoint, *credential, "GetTask",
                       Value(protocol::Object{{"id", *snapshot->findString("taskId")}}));
    ASSERT_TRUE(read) << read.error().text();
    auto canceled = a2aRPC(ctx_, {}, endpoint, *credential, "CancelTask",
                           Value(protocol::Object{{"id", *snapshot->findString("taskId")}}));
    ASSERT_TRUE(canceled);
    EXPECT_EQ(*canceled->find("status")->findString("state"), "TASK_STATE_CANCELED");
    auto again = a2aRPC(ctx_, {}, endpoint, *credential, "CancelTask",
                        Value(protocol::Object{{"id", *snapshot->findString("taskId")}}));
    EXPECT_EQ(a2aPeerErrorReason(again.error()), "TASK_NOT_CANCELABLE");

    // Exactly the transport's own headers went out, once per call.
    const auto entries = log();
    ASSERT_EQ(entries.size(), 4u);
    std::vector<std::string> headers;
    for (const auto& pair : entries[0].find("headers")->array())
        if (pair.array()[0].string() != "Content-Length")
            headers.push_back(pair.array()[0].string() + ": " + pair.array()[1].string());
    EXPECT_EQ(headers, (std::vector<std::string>{"Host: peer.a2a.test", "Content-Type: application/json",
                                                 "Accept: application/json", "User-Agent: Nimbra-Official/0.1",
                                                 "A2A-Version: 1.0", "Authorization: Bearer s3cret.token=="}));
    EXPECT_EQ(*entries[0].findString("body"),
              R"({"jsonrpc":"2.0","method":"SendMessage","params":{"message":{"messageId":"m1","role":"ROLE_USER",)"
              R"("parts":[{"text":"hello"}]}},"id":1})");
}

TEST_F(A2aOnTheNetwork, EveryFailureSaysWhetherThePeerSawTheRequest) {
    struct Case {
        std::string fault, expected;
        std::size_t logged;
    };
    std::vector<Case> cases = {
        {R"({"kind":"wrongId"})", "A2A: peer response ID mismatch", 1},
        {R"({"kind":"redirect"})", "A2A: invalid peer response", 1},
        {R"({"kind":"gzip"})", "A2A: invalid peer response", 1},
        {R"({"kind":"textJson"})", "A2A: invalid peer response", 1},
        {R"({"kind":"oversize"})", "A2A: invalid peer response body", 1},
        {R"({"kind":"exact"})", "ok", 1},
        {R"({"kind":"bom"})", "ok", 1},
        {R"({"kind":"notUtf8"})", "A2A: invalid peer response body", 1},
    };
    const std::pair<int, std::string_view> codes[] = {
        {-32001, "TASK_NOT_FOUND"}, {-32002, "TASK_NOT_CANCELABLE"}, {-32003, "PUSH_NOTIFICATION_NOT_SUPPORTED"},
        {-32004, "UNSUPPORTED_OPERATION"}, {-32005, "CONTENT_TYPE_NOT_SUPPORTED"}, {-32006, "INVALID_AGENT_RESPONSE"},
        {-32007, "EXTENDED_AGENT_CARD_NOT_CONFIGURED"}, {-32008, "EXTENSION_SUPPORT_REQUIRED"},
        {-32009, "VERSION_NOT_SUPPORTED"}, {-32600, "INVALID_PARAMS"}, {-32601, "INVALID_PARAMS"},
        {-32602, "INVALID_PARAMS"}, {-32700, "INVALID_PARAMS"}, {-32603, "INTERNAL_ERROR"}};
    for (const auto& [code, name] : codes)
        cases.push_back({R"({"kind":"error","code":)" + std::to_string(code) + "}",
                         "A2A peer error: " + std::string(name), 1});
    for (const auto& c : cases) {
        control_->Post("/control/reset", "{}", "application/json");
        fault(c.fault);
        EXPECT_EQ(text(send()), c.expected) << c.fault;
        EXPECT_EQ(log().size(), c.logged) << c.fault;
    }
    // Names that reach no public address are refused before any connection.
    control_->Post("/control/reset", "{}", "application/json");
    EXPECT_EQ(text(send("https://mixed.a2a.test/")), "A2A: unsafe peer DNS result");
    EXPECT_EQ(text(send("https://unknown.a2a.test/")), "A2A: peer DNS unavailable");
    EXPECT_EQ(text(send("https://peer.a2a.test:8443/")), "A2A: invalid peer request");
    EXPECT_EQ(text(send(kPeer, "bad token")), "A2A: invalid peer request");
    EXPECT_TRUE(log().empty());
}

TEST_F(A2aOnTheNetwork, AStalledPeerLeavesTheOutcomeUnknownAfterThirtySeconds) {
    fault(R"({"kind":"stall","seconds":40})");
    const auto start = std::chrono::steady_clock::now();
    auto r = send();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(text(r), "A2A: peer request failed; outcome may be unknown");
    EXPECT_FALSE(a2aPeerErrorReason(r.error()));
    EXPECT_GE(took, std::chrono::seconds(29));
    EXPECT_LT(took, std::chrono::seconds(38));
    EXPECT_EQ(log().size(), 1u);
}

}  // namespace
}  // namespace nimbra::native
