// Peers a Builder declares: the declaration's checks before any card read,
// cards with and without security requirements, the retained peer after a
// restart, and the re-check of the declaration before every use.
#include "native/a2a/a2a_host_fixture.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;
using namespace testing;

const std::string kBuilder = "0d9c8b7a-6f5e-4d3c-9b2a-18f7e6d5c4b3";
const std::string kNode = "XQID" + std::string(28, 'B');

class A2aDiscovery : public A2aHostFixture {
protected:
    void SetUp() override {
        A2aHostFixture::SetUp();
        if (!ready()) return;
        card_ = cardWith("");
        declare(builder());
    }
    static std::string cardWith(const std::string& extra) {
        return R"({"name":"Builder peer","supportedInterfaces":[{"url":"https://agent.example/a2a","protocolBinding":)"
               R"("JSONRPC","protocolVersion":"1.0"}])" + extra + "}";
    }
    static Value builder() {
        return Value(Object{
            {"builderId", Value(kBuilder)},
            {"type", Value("worker")},
            {"declarationId", Value("decl-1")},
            {"declarationHash", Value(std::string(64, 'd'))},
            {"declaration",
             Value(Object{{"name", Value("Translator")},
                          {"nodeId", Value(kNode)},
                          {"a2a", Value(Object{{"protocol", Value("a2a/1.0")},
                                               {"transport", Value("JSONRPC")},
                                               {"cardUrl", Value("https://agent.example/.well-known/agent-card.json")},
                                               {"endpoint", Value("https://agent.example/a2a")}})}})}});
    }
    void declare(const Value& answer) { seed("POST", "/v1/builders/read", answer); }
    Result<Value> resolve() {
        return host_->Resolve(Context::background(), Value(Object{{"builderId", Value(kBuilder)}}));
    }
    std::string sendText(const std::string& peerId, const std::string& text) {
        auto preview = host_->Prepare(
            Context::background(),
            *protocol::Parse(R"({"peerId":")" + peerId + R"(","action":"send","text":")" + text +
                             R"(","source":{"kind":"task","taskId":")" + kTask + R"("}})"));
        if (!preview) return "prepare: " + preview.error().text();
        auto sent = host_->ExecuteReviewed(Context::background(), *preview, (*preview)->lease.scope);
        return sent ? "sent" : "execute: " + sent.error().text();
    }
};

TEST_F(A2aDiscovery, TheDeclarationIsCheckedBeforeAnyCardIsRead) {
    using Change = std::function<void(Object& answer, Object& declaration, Object& a2a)>;
    const std::pair<const char*, Change> cases[] = {
        {"other builder", [](Object& b, Object&, Object&) { b["builderId"] = Value(kTask); }},
        {"not a worker", [](Object& b, Object&, Object&) { b["type"] = Value("agent"); }},
        {"delisted", [](Object& b, Object&, Object&) { b["delisted"] = Value(true); }},
        {"security issue", [](Object& b, Object&, Object&) { b["securityIssue"] = Value(true); }},
        {"protocol", [](Object&, Object&, Object& a) { a["protocol"] = Value("a2a/0.3"); }},
        {"transport", [](Object&, Object&, Object& a) { a["transport"] = Value("GRPC"); }},
        {"http card", [](Object&, Object&, Object& a) { a["cardUrl"] = Value("http://agent.example/card"); }},
        {"local endpoint", [](Object&, Object&, Object& a) { a["endpoint"] = Value("https://localhost/a2a"); }},
        {"node", [](Object&, Object& d, Object&) { d["nodeId"] = Value("XQIDshort"); }},
    };
    for (const auto& [name, change] : cases) {
        Value answer = builder();
        Object& declaration = answer.object()["declaration"].object();
        change(answer.object(), declaration, declaration["a2a"].object());
        declare(answer);
        auto resolved = resolve();
        EXPECT_EQ(resolved ? "" : resolved.error().text(),
                  "A2A: selected Builder has no currently readable supported A2A interface")
            << name;
    }
    EXPECT_TRUE(cardReads_.empty());
    EXPECT_TRUE(journal().isNull());
}

TEST_F(A2aDiscovery, ACardDemandingAuthenticationIsAnsweredButNeverKept) {
    struct Case {
        std::string extra;
        bool required;
    };
    const Case cases[] = {
        {"", false},
        {R"(,"securityRequirements":[{"schemes":{}}])", false},
        {R"(,"securityRequirements":null)", true},
        {R"(,"security":[{"bearer":[]}])", true},
        {R"(,"security_requirements":[],"security":[{"bearer":[]}])", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a2aCardRequiresAuthentication(*protocol::DecodeOrdered(cardWith(c.extra))), c.required) << c.extra;

    card_ = cardWith(R"(,"securitySchemes":{"bearer":{"type":"http"}},"securityRequirements":[{"schemes":{"bearer":[]}}])");
    auto resolved = resolve();
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved->findString("state"), "authentication-required");
    EXPECT_EQ(resolved->find("peerId"), nullptr);
    EXPECT_EQ(*protocol::Encode(*resolved->find("authentication")),
              R"({"availableThrough":"existing-explicit-peer-authentication-configuration",)"
              R"("securityRequirements":[{"schemes":{"bearer":[]}}],"securitySchemes":{"bearer":{"type":"http"}}})");
    EXPECT_EQ(host_->Peers().size(), 1u);  // the configured peer only
    EXPECT_TRUE(journal().isNull());
}

TEST_F(A2aDiscovery, AResolvedPeerIsRetainedAcrossARestartAndRecheckedBeforeUse) {
    auto resolved = resolve();
    ASSERT_TRUE(resolved) << resolved.error().text();
    EXPECT_EQ(*resolved->findString("state"), "available");
    const std::string id = *resolved->findString("peerId");
    EXPECT_TRUE(id.starts_with("builder_")) << id;
    EXPECT_EQ(*journal().find("peer")->find("configuration")->find("authentication"),
              *protocol::Parse(R"({"mode":"none"})"));
    // The same Builder for the same identity gives the same peer.
    EXPECT_EQ(*resolve()->findString("peerId"), id);
    EXPECT_EQ(host_->Peers().size(), 2u);

    // A new host on the same data directory finds it again.
    host_->Close();
    A2aOptions options = host_->options();
    host_ = *NewNativeA2a(runtime_, *protocol::DecodeOrdered(peerSection()), options);
    const Array listed = host_->Peers();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(*listed[1].findString("id"), id);
    EXPECT_FALSE(listed[1].find("capabilityVerified")->asBool());

    // Used under its current declaration it sends (the card's member order
    // did not survive the journal, so it is read again first); a changed
    // declaration refuses.
    const std::size_t before = cardReads_.size();
    EXPECT_EQ(sendText(id, "Hello"), "sent");
    EXPECT_GT(cardReads_.size(), before);
    Value moved = builder();
    moved.object()["declarationHash"] = Value(std::string(64, 'e'));
    declare(moved);
    EXPECT_EQ(sendText(id, "Again"),
              "prepare: A2A: selected Builder declaration changed; resolve its current interface before another dispatch");
    EXPECT_EQ(peer_.count(), 1u);

    // After its trust ran out the card is read again; another card refuses.
    declare(builder());
    shift_ = std::chrono::milliseconds(kA2aPreviewMillis + 1);
    const std::size_t reads = cardReads_.size();
    card_ = cardWith(R"(,"description":"changed")");
    EXPECT_EQ(sendText(id, "Later"),
              "prepare: A2A: actual AgentCard changed; resolve and prepare the selected current peer");
    EXPECT_EQ(cardReads_.size(), reads + 1);
    EXPECT_EQ(peer_.count(), 1u);
}

TEST_F(A2aDiscovery, ADiscoveredIdNeverReplacesAConfiguredPeer) {
    a2aPeer imposter = *host_->peer("peer");
    imposter.source = Value(Object{{"kind", Value("builder")}, {"checkedAt", Value(1)}});
    imposter.endpoint = "https://elsewhere.example/";
    host_->keepDiscovered(imposter);
    EXPECT_EQ(host_->peer("peer")->endpoint, "https://peer.example");
    EXPECT_FALSE(host_->peer("peer")->source);
}

}  // namespace
}  // namespace nimbra::native
