// Configured peers, the journal, the JSON-RPC call through an injected
// transport, and the tools' input and failure results.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_journal.h"
#include "native/a2a/a2a_projection.h"
#include "native/store/store_test_util.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using protocol::Value;

std::string cardHash(std::string_view card) { return a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card))); }

// One peer of a section, with the card's hash filled in unless given.
std::string peerJSON(std::string_view id, std::string_view endpoint, std::string_view card,
                     std::string_view extra = "", std::string hash = "") {
    if (hash.empty()) hash = cardHash(card);
    return R"({"id":")" + std::string(id) + R"(","endpoint":")" + std::string(endpoint) +
           R"(","peerPrincipal":"Peer Inc","agentCard":)" + std::string(card) + R"(,"cardHash":")" + hash +
           R"(","trustExpiresAt":2000)" + std::string(extra) + "}";
}

std::string cardAt(std::string_view url, std::string_view more = "") {
    return R"({"supportedInterfaces":[)" + std::string(more) + R"({"url":")" + std::string(url) +
           R"(","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
}

a2aPeer onePeer(const std::string& peer) {
    auto peers = a2aConfiguration(R"({"peers":[)" + peer + "]}");
    EXPECT_TRUE(peers) << peers.error().text();
    return peers ? peers->front() : a2aPeer{};
}

std::string authorized(const a2aPeer& peer, int64_t now = 1000, const a2aEnvironment& env = {}) {
    auto r = peer.authorize(now, env);
    return r ? "ok:" + *r : r.error().text();
}

TEST(A2aPeers, SectionRules) {
    const std::string good = peerJSON("p1", "https://peer.example", cardAt("https://peer.example/"));
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + peerJSON("p" + std::to_string(i), "https://p.example", "{}");
    struct Case {
        std::string section, expected;
    };
    const Case cases[] = {
        {R"({"peers":[)" + good + "]}", "ok"},
        {R"({"peers":[]})", "A2A: invalid configured peers"},
        {R"({"peers":[)" + many + "]}", "A2A: invalid configured peers"},
        {R"({"peers":[)" + many.substr(0, many.rfind(",{")) + "]}", "ok"},
        {R"({"peers":[)" + good + "," + peerJSON("p1", "https://other.example", "{}") + "]}",
         "A2A: unique configured peer IDs required"},
        {R"({"peers":[)" + peerJSON("p1", "https://p.example", "{}", R"(,"colour":"red")") + "]}",
         "A2A: invalid configured peers"},
        {R"({"peers":[)" + peerJSON("p1", "https://p.example", "[]") + "]}", "A2A: invalid configured peers"},
        {"[1]", "A2A: invalid configured peers"},
    };
    for (const auto& c : cases) {
        auto r = a2aConfiguration(c.section);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.section.substr(0, 200);
    }
    const a2aPeer peer = onePeer(good);
    EXPECT_EQ(peer.authMode, "none");
    EXPECT_FALSE(peer.hasName);
    EXPECT_FALSE(peer.hasTenant);
}

TEST(A2aPeers, AuthorizeRightBeforeUse) {
    const std::string card = cardAt("https://peer.example/");
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example", card)), 1999), "ok:");
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example", card)), 2000),
              "A2A: current configured AgentCard trust required");
    // The hash covers the card's members in the order written.
    const std::string swapped = R"({"b":1,"a":2})";
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example", swapped, "", cardHash(R"({"a":2,"b":1})")))),
              "A2A: current configured AgentCard trust required");
    // A bare origin matches only the interface URL with its slash.
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example", cardAt("https://peer.example")))),
              "A2A: explicit A2A 1.0 JSONRPC interface required");
    for (std::string endpoint : {"https://peer.example:8443/", "https://peer.example/?q", "https://u@peer.example/",
                                 "https://localhost/", "https://peer.example/#f", "http://peer.example/"})
        EXPECT_EQ(authorized(onePeer(peerJSON("p", endpoint, cardAt(endpoint)))), "A2A: unsafe configured peer interface")
            << endpoint;
    // Version 1.0 as a number is "1"; another binding first, then JSONRPC.
    const std::string numeric =
        R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":1.0}]})";
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example/", numeric))),
              "A2A: explicit A2A 1.0 JSONRPC interface required");
    const std::string twoBindings = cardAt(
        "https://peer.example/", R"({"url":"https://peer.example/","protocolBinding":"GRPC","protocolVersion":"1.0"},)");
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example/", twoBindings))), "ok:");
    // supportedInterfaces wins over the snake-case list.
    const std::string both = R"({"supportedInterfaces":[],"supported_interfaces":[{"url":"https://peer.example/",
        "protocol_binding":"JSONRPC","protocol_version":"1.0"}]})";
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example/", both))),
              "A2A: explicit A2A 1.0 JSONRPC interface required");
    // Tenants must agree, both empty when absent.
    const std::string tenantCard = R"({"supportedInterfaces":[{"url":"https://peer.example/","tenant":"t",
        "protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example/", tenantCard))),
              "A2A: explicit A2A 1.0 JSONRPC interface required");
    EXPECT_EQ(authorized(onePeer(peerJSON("p", "https://peer.example/", tenantCard, R"(,"tenant":"t")"))), "ok:");

    // The bearer credential is read at every authorisation.
    const a2aPeer bearer = onePeer(peerJSON(
        "p", "https://peer.example/", card,
        R"(,"authentication":{"mode":"bearer-environment","variable":"NIMBRA_A2A_PEER_X_TOKEN"})"));
    std::string value = "abc==";
    bool set = true;
    const a2aEnvironment env = [&](const std::string& name) {
        return std::pair{name == "NIMBRA_A2A_PEER_X_TOKEN" ? value : "", set};
    };
    EXPECT_EQ(authorized(bearer, 1000, env), "ok:abc==");
    value = "a b";
    EXPECT_EQ(authorized(bearer, 1000, env), "A2A: configured external credential unavailable");
    value = std::string(4097, 'a');
    EXPECT_EQ(authorized(bearer, 1000, env), "A2A: configured external credential unavailable");
    set = false;
    value = "abc";
    EXPECT_EQ(authorized(bearer, 1000, env), "A2A: configured external credential unavailable");
    EXPECT_EQ(authorized(bearer, 1000, {}), "A2A: external authorization unavailable");
}

TEST(A2aPeers, ScopeUsesTheSerialisedEndpoint) {
    const a2aPeer peer = onePeer(peerJSON("p", "HTTPS://Peer.Example:443", "{}", R"(,"tenant":"")"));
    const auto scope = peer.scope("XQID1", "https://service.test");
    EXPECT_EQ(scope.Endpoint, "https://peer.example/");
    EXPECT_EQ(*protocol::EncodeJS(scope),
              R"({"subjectId":"XQID1","officialEndpoint":"https://service.test","endpoint":"https://peer.example/",)"
              R"("tenant":"","peerPrincipal":"Peer Inc"})");
}

// ---- journal ------------------------------------------------------------------

class A2aJournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = a2aJournal::open(*NewStore(dir_.path(), ""), {"s", "https://service.test", "https://p/", "", "P"});
        ASSERT_TRUE(opened);
        journal_.emplace(std::move(*opened));
    }
    std::string file() const { return dir_ / journal_->fileName(); }
    Result<Value> put(std::string_view id, int64_t expected, std::string extra = "") {
        return journal_->change(ctx_, id, expected, {}, [&](const Value*) -> Result<std::optional<Value>> {
            return std::optional<Value>(*protocol::Parse(R"({"id":")" + std::string(id) + R"(")" + extra + "}"));
        });
    }

    test::TempDir dir_;
    std::optional<a2aJournal> journal_;
    const Context ctx_ = Context::background();
};

TEST_F(A2aJournalTest, RevisionsAndTheFileLayout) {
    ASSERT_TRUE(journal_->list(ctx_)->empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(journal_->get(ctx_, "a").error().text(), "A2A: association not found in this scope");
    EXPECT_EQ(*put("a", 0)->find("revision"), Value(1));
    EXPECT_EQ(put("a", 0).error().text(), "A2A: association changed; refresh before retrying");
    auto second = journal_->change(ctx_, "a", 1, {}, [](const Value* stored) -> Result<std::optional<Value>> {
        Value next = *stored;
        next.object()["peer"] = *a2aDecodeJSON(R"({"text":"ab\uD83D"})");
        return std::optional<Value>(next);
    });
    ASSERT_TRUE(second);
    EXPECT_EQ(*second->find("revision"), Value(2));
    const std::string text = test::readFile(file());
    EXPECT_EQ(text, "{\n  \"links\": [\n    {\n      \"id\": \"a\",\n      \"peer\": {\n        \"text\": "
                    "\"ab\\uD83D\"\n      },\n      \"revision\": 2\n    }\n  ],\n  \"scopeHash\": \"" +
                        journal_->scopeHash() + "\",\n  \"version\": 1\n}\n");
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A wrong id, nothing, or a refusal leaves the file byte for byte.
    EXPECT_EQ(journal_->change(ctx_, "b", 0, {}, [](const Value*) -> Result<std::optional<Value>> {
                  return std::optional<Value>(*protocol::Parse(R"({"id":"c"})"));
              }).error().text(),
              "A2A: invalid journal update");
    EXPECT_EQ(journal_->change(ctx_, "b", 0, [](const std::string&) -> Result<void> { return failPlain("moved"); },
                               {}).error().text(),
              "moved");
    EXPECT_EQ(test::readFile(file()), text);
}

TEST_F(A2aJournalTest, AttemptsLimitsAndValidity) {
    ASSERT_TRUE(put("a", 0, R"(,"caseId":"c1","attemptId":"x1")"));
    EXPECT_EQ(put("b", 0, R"(,"caseId":"c1","attemptId":"x1")").error().text(), "A2A: Attempt already dispatched");
    ASSERT_TRUE(put("c", 0, R"(,"caseId":"c1","attemptId":null)"));
    ASSERT_TRUE(put("d", 0, R"(,"caseId":"c1","attemptId":null)"));
    // An association given up locally no longer holds its Attempt.
    ASSERT_TRUE(put("e", 0, R"(,"caseId":"c2","attemptId":"x2","status":"locally-abandoned")"));
    ASSERT_TRUE(put("f", 0, R"(,"caseId":"c2","attemptId":"x2","status":"dispatching")"));
    EXPECT_EQ(put("g", 0, R"(,"caseId":"c2","attemptId":"x2")").error().text(), "A2A: Attempt already dispatched");

    // 8 MiB exactly loads; one byte more does not.
    const std::string head = R"({"links":[],"scopeHash":")" + journal_->scopeHash() + R"(","version":1,"pad":")";
    std::string exact = head + std::string(kA2aJournalBytes - head.size() - 2, 'x') + "\"}";
    test::writeFile(file(), exact);
    EXPECT_TRUE(journal_->list(ctx_));
    test::writeFile(file(), exact + " ");
    EXPECT_EQ(journal_->list(ctx_).error().text(), "A2A: journal limit exceeded");

    struct Case {
        std::string content, expected;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF{\"links\":[],\"scopeHash\":\"" + journal_->scopeHash() + "\",\"version\":1.0}", "ok"},
        {R"({"links":[],"scopeHash":"0","version":1})", "A2A: invalid journal"},
        {R"({"links":[],"scopeHash":")" + journal_->scopeHash() + R"(","version":"1"})", "A2A: invalid journal"},
        {"{\"links\":[\"\xFF\"]}", "A2A: journal changed or invalid UTF-8"},
        // A number beyond the range of a double keeps the journal readable.
        {R"({"links":[{"id":"n","n":1e400,"revision":1}],"scopeHash":")" + journal_->scopeHash() + R"(","version":1})",
         "ok"},
    };
    for (const auto& c : cases) {
        test::writeFile(file(), c.content);
        auto r = journal_->list(ctx_);
        EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.content;
    }
}

TEST_F(A2aJournalTest, FullJournalTakesChangesButNoNewAssociation) {
    std::string links;
    for (int i = 0; i < 1000; ++i) links += std::string(i ? "," : "") + R"({"id":"a)" + std::to_string(i) + R"(","revision":1})";
    test::writeFile(file(), R"({"links":[)" + links + R"(],"scopeHash":")" + journal_->scopeHash() + R"(","version":1})");
    EXPECT_EQ(put("new", 0).error().text(), "A2A: journal full");
    EXPECT_TRUE(put("a7", 1));
}

TEST_F(A2aJournalTest, ACrashBeforeTheRenameLeavesTheOldJournal) {
    ASSERT_TRUE(put("a", 0));
    const std::string before = test::readFile(file());
    const pid_t child = fork();
    if (child == 0) {
        testhooks::beforeAtomicRename = [] { _exit(9); };
        (void)put("a", 1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 9);
    EXPECT_EQ(test::readFile(file()), before);
    // The next change goes on from the journal as it was.
    EXPECT_TRUE(put("a", 1));
}

TEST_F(A2aJournalTest, TwoProcessesChangingAtOnceLoseNothing) {
    auto writer = [&](const std::string& prefix) {
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 25; ++i)
                if (!put(prefix + std::to_string(i), 0)) _exit(1);
            _exit(0);
        }
        return child;
    };
    const pid_t first = writer("x"), second = writer("y");
    for (pid_t child : {first, second}) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    EXPECT_EQ(journal_->list(ctx_)->size(), 50u);
}

TEST_F(A2aJournalTest, ACutTextSurvivesSnapshotJournalAndReload) {
    std::string text(1199, 'x');
    text += "\xF0\x9F\x98\x80";
    protocol::Object part;
    part["text"] = text;
    const Value answer = *protocol::DecodeOrdered(R"({"id":"t","contextId":"c","status":{"state":2,"message":{"parts":)" +
                                                  *protocol::Encode(Value(protocol::Array{Value(part)})) + "}}}");
    auto snapshot = a2aSnapshot(answer, nullptr);
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    ASSERT_TRUE(snapshot->find("text")->isRaw());
    const std::string cut = snapshot->find("text")->raw().text;
    ASSERT_TRUE(journal_->change(ctx_, "a", 0, {}, [&](const Value*) -> Result<std::optional<Value>> {
        protocol::Object association;
        association["id"] = "a";
        association["peer"] = *snapshot;
        return std::optional<Value>(Value(std::move(association)));
    }));
    auto stored = journal_->get(ctx_, "a");
    ASSERT_TRUE(stored);
    ASSERT_TRUE(stored->find("peer")->find("text")->isRaw());
    EXPECT_EQ(stored->find("peer")->find("text")->raw().text, cut);
    EXPECT_EQ(cut, "\"" + std::string(1199, 'x') + "\\ud83d\"");
}

// ---- the JSON-RPC call through an injected transport --------------------------

TEST(A2aRPC, EnvelopeRepliesAndErrors) {
    std::string sent, reply;
    int calls = 0;
    const A2aPost post = [&](const Context&, const std::string&, const std::string& body, const std::string&)
        -> Result<std::string> {
        ++calls;
        sent = body;
        return reply;
    };
    const Context ctx = Context::background();
    auto call = [&](std::string_view method, std::string r) {
        reply = std::move(r);
        auto answer = a2aRPC(ctx, post, "https://p/", "", method, *protocol::DecodeOrdered(R"({"id":"t"})"));
        return answer ? *protocol::EncodeJSValue(*answer) : answer.error().text();
    };
    EXPECT_EQ(call("GetTask", R"({"id":1,"result":{"id":"t","status":{"state":2}}})"),
              R"({"id":"t","status":{"state":"TASK_STATE_WORKING"}})");
    EXPECT_EQ(sent, R"({"jsonrpc":"2.0","method":"GetTask","params":{"id":"t"},"id":1})");
    struct Case {
        std::string_view method;
        std::string reply, expected;
    };
    const Case cases[] = {
        {"SendMessage", R"({"id":1,"result":{"message":{"messageId":"m"}}})", R"({"messageId":"m"})"},
        {"SendMessage", R"({"id":1,"result":{"task":{"status":{}},"message":{"messageId":"m"}}})",
         R"({"status":{},"id":""})"},
        {"SendMessage", R"({"id":1,"result":{}})", "A2A: missing response payload"},
        {"CancelTask", R"({"id":1,"result":[]})", "A2A: missing peer task"},
        {"GetTask", R"({"id":"1","result":{}})", "A2A: peer response ID mismatch"},
        {"GetTask", R"({"id":1.0,"result":{}})", "A2A: peer response ID mismatch"},
        {"GetTask", R"({"result":{}})", "A2A: peer response ID mismatch"},
        {"GetTask", R"({"id":7,"error":{"code":-32001}})", "A2A peer error: TASK_NOT_FOUND"},
        {"GetTask", R"({"id":1,"error":{"code":-32700}})", "A2A peer error: INVALID_PARAMS"},
        {"GetTask", R"({"id":1,"error":{"code":-32603}})", "A2A peer error: INTERNAL_ERROR"},
        {"GetTask", R"({"id":1,"error":{"code":"-32001"}})", "A2A peer error: INTERNAL_ERROR"},
        {"GetTask", R"({"id":1,"error":{"code":32001}})", "A2A peer error: INTERNAL_ERROR"},
        {"GetTask", R"({"id":1,"error":{}})", "A2A peer error: INTERNAL_ERROR"},
        {"GetTask", "[1]", "A2A: invalid peer response"},
        {"GetTask", "{", "A2A: invalid peer JSON"},
        {"GetTask", "\"\xFF\"", "A2A: invalid peer response"},
        {"GetTask", std::string(1'048'577, ' '), "A2A: invalid peer response"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.method, c.reply), c.expected) << c.reply.substr(0, 80);
    const int before = calls;
    EXPECT_EQ(call("ListTasks", "{}"), "A2A: unsupported peer method");
    auto big = a2aRPC(ctx, post, "https://p/", "", "SendMessage",
                      Value(protocol::Object{{"t", std::string(kA2aRequestLimit, 'x')}}));
    EXPECT_EQ(big.error().text(), "A2A: encoded request limit exceeded");
    EXPECT_EQ(calls, before);
    // Only the peer's error answer is told apart from an unknown outcome.
    reply = R"({"id":1,"error":{"code":-32002}})";
    auto refused = a2aRPC(ctx, post, "https://p/", "", "CancelTask", Value(protocol::Object{}));
    EXPECT_EQ(a2aPeerErrorReason(refused.error()), "TASK_NOT_CANCELABLE");
    EXPECT_FALSE(a2aPeerErrorReason(fault::Error::plain("A2A: peer request failed; outcome may be unknown")));
}

TEST(A2aRPC, TheDefaultTransportRefusesBeforeTheNetwork) {
    const Context ctx = Context::background();
    struct Case {
        std::string endpoint, body, credential;
    };
    const Case cases[] = {
        {"https://peer.example:8443/", "{}", ""},
        {"https://peer.example/?q", "{}", ""},
        {"https://peer.example/", "{", ""},
        {"https://peer.example/", "\"" + std::string(kA2aRequestLimit - 1, 'x') + "\"", ""},
        {"https://peer.example/", "{}", "abc==="},
        {"https://peer.example/", "{}", "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(a2aPostPublic(ctx, c.endpoint, c.body, c.credential).error().text(), "A2A: invalid peer request")
            << c.endpoint << c.credential;
}

// ---- tools ----------------------------------------------------------------------

TEST(A2aTools, NormalizeFillsTheDefaultsOfTheAction) {
    auto normalized = [](std::string_view tool, std::string_view input) {
        auto r = a2aNormalize(tool, *protocol::Parse(input));
        return r ? *protocol::Encode(*r) : r.error().text();
    };
    const std::string uuid = "0b7b3f4e-4a1c-4c6e-8f6a-2d3e4f5a6b7c";
    EXPECT_EQ(normalized("nimbra_a2a_prepare", R"({"peerId":"p","action":"result","associationId":")" + uuid +
                                                   R"(","summary":"s","reportedOutcome":"partial"})"),
              R"({"action":"result","associationId":")" + uuid +
                  R"(","limitations":"","peerId":"p","reportedOutcome":"partial","summary":"s","viewers":[],)"
                  R"("visibility":"Private"})");
    EXPECT_EQ(normalized("nimbra_a2a_prepare", R"({"peerId":"p","action":"send","text":"hi",)"
                                               R"("source":{"kind":"task","taskId":")" + uuid + R"("}})"),
              R"({"action":"send","peerId":"p","source":{"kind":"task","taskId":")" + uuid + R"("},"text":"hi"})");
    EXPECT_EQ(normalized("nimbra_a2a_read", R"({"peerId":"p","action":"reconcile-task","associationId":")" + uuid +
                                                R"(","operationId":")" + uuid + R"(","requestHash":")" +
                                                std::string(64, 'a') + R"(","candidateTaskId":"a\tb"})"),
              "A2A: invalid peer Task ID");
    EXPECT_EQ(normalized("nimbra_a2a_peers", R"({"x":1})"), "A2A: invalid input");
    EXPECT_EQ(normalized("nimbra_a2a_other", "{}"), "A2A: unknown tool");
    EXPECT_EQ(normalized("nimbra_a2a_peers", "{}"), "{}");
}

TEST(A2aTools, FailureResults) {
    struct Case {
        fault::Error error;
        std::string code, text, structured;
    };
    const Case cases[] = {
        {fault::Error::plain("A2A: preview expired; read retained association"), "a2a_operation_incomplete",
         "这次确认已失效。", R"({"error":"a2a_operation_incomplete","originalOperationRetained":true})"},
        {A2aOperationError{"as-1", ""}.error(), "A2A_OUTCOME_UNKNOWN", "对方的处理结果尚未确认。",
         R"({"associationId":"as-1","error":"A2A_OUTCOME_UNKNOWN","originalOperationRetained":true})"},
        {A2aOperationError{"as-2", "TASK_NOT_FOUND"}.error(), "TASK_NOT_FOUND", "这次外部协作未完成。",
         R"({"associationId":"as-2","error":"TASK_NOT_FOUND","originalOperationRetained":true})"},
        {fault::Error("a2a_connection_changed", 409), "a2a_operation_incomplete", "当前连接已变化。",
         R"({"error":"a2a_operation_incomplete","originalOperationRetained":true})"},
    };
    for (const auto& c : cases) {
        const auto result = a2aFailure(&c.error, c.code, false);
        EXPECT_TRUE(result.isError);
        ASSERT_EQ(result.content.size(), 1u);
        EXPECT_EQ(result.content[0].text, c.text);
        EXPECT_EQ(*protocol::Encode(*result.structuredContent), c.structured);
        EXPECT_EQ(*result.meta->findString("diagnosticReason"), c.error.text());
    }
    const auto withheld = a2aFailure(nullptr, "x", true);
    EXPECT_EQ(*protocol::Encode(*withheld.structuredContent),
              R"({"error":"x","originalOperationRetained":true,"privateResultWithheld":true})");
    EXPECT_FALSE(withheld.meta);
}

TEST(A2aHost, ListsConfiguredPeersAsWritten) {
    const std::string section = R"({"peers":[)" + peerJSON("p1", "https://Peer.Example", "{}", R"(,"tenant":"")") +
                                "," + peerJSON("p2", "https://q.example/", "{}", R"(,"name":"Q")") + "]}";
    auto host = NewNativeA2a(nullptr, *protocol::DecodeOrdered(section), {});
    ASSERT_TRUE(host) << host.error().text();
    EXPECT_EQ(*protocol::Encode(Value((*host)->Peers())),
              R"([{"endpoint":"https://Peer.Example","id":"p1","tenant":"","trustExpiresAt":2000},)"
              R"({"endpoint":"https://q.example/","id":"p2","name":"Q","trustExpiresAt":2000}])");
    EXPECT_TRUE((*NewNativeA2a(nullptr, std::nullopt, {}))->Peers().empty());
    EXPECT_EQ(NewNativeA2a(nullptr, *protocol::Parse(R"({"peers":[]})"), {}).error().text(),
              "A2A: invalid configured peers");
}

}  // namespace
}  // namespace nimbra::native
