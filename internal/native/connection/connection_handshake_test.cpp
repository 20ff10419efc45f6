// The binding and session handshake and the remote call gate against the
// service double over real TLS: the five requests in order and without a
// credential, every refusal with the request after it never sent, the trust
// record, the deadline, changes of the selection or generation mid-handshake,
// concurrent callers, a dead session and an answer arriving after expiry.
#include "native/connection/connection_handshake.h"

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "native/connection/connection_state.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

// The code of an error, or the text of a plain one.
std::string codeOf(const fault::Error& error) {
    const std::string_view code = error.code();
    return code == "internal_error" ? error.message() : std::string(code);
}

class Handshake : public test::ServiceDoubleSuite {
protected:
    void seed(const test::SeedOptions& options = {}) {
        identity_ = double_->seed(dir_.path(), options);
        connection_ = make();
    }
    std::shared_ptr<ServiceConnection> make() {
        Configuration c;
        c.version = 2;
        c.endpoint = double_->endpoint();
        c.dataDirectory = dir_.path();
        c.trustedKeys = double_->pins();
        auto made = NewConnection(*NewStore(dir_.path(), double_->endpoint()), c,
                                  ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                        return std::chrono::system_clock::now() +
                                                               std::chrono::seconds(offset_.load());
                                                    }});
        EXPECT_TRUE(made) << made.error().text();
        return std::static_pointer_cast<ServiceConnection>(*made);
    }
    void settings(std::string_view json) {
        double_->control("/control/state", std::string(R"({"handshake":)") + std::string(json) + "}");
    }
    // Method and path of every logged request.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            out.push_back(entry.find("method")->string() + " " + entry.find("path")->string());
        return out;
    }
    static std::string header(const Value& entry, std::string_view name) {
        for (const Value& pair : entry.find("headers")->array())
            if (strcasecmp(pair.array()[0].string().c_str(), std::string(name).c_str()) == 0)
                return pair.array()[1].string();
        return "";
    }
    std::string trustRecordPath() {
        return connectionRecordPath(dir_.path(), "native-trust-identity:" + double_->endpoint() + ":" +
                                                     identity_.subject);
    }
    bool live() { return connection_->Snapshot(ctx_)->has_value(); }
    Result<ConnectionSnapshot> connect() { return connection_->connectWithPermission(ctx_, std::nullopt); }
    Result<Value> echo(ConnectionCallOptions options = {}) {
        return connection_->Call(ctx_, "/v2/session/echo", Value(protocol::Object{}), options);
    }

    test::TempDir dir_;
    std::atomic<int64_t> offset_{0};
    Context ctx_ = Context::background();
    test::SeededIdentity identity_;
    std::shared_ptr<ServiceConnection> connection_;
};

const std::vector<std::string> kHandshakePaths = {
    "GET /v2/identity/{}/control", "POST /v2/binding-challenges", "POST /v1/bindings",
    "POST /v1/session-challenges", "POST /v1/sessions"};

std::vector<std::string> handshakePaths(const std::string& subject, std::size_t count = 5) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        std::string p = kHandshakePaths[i];
        if (auto at = p.find("{}"); at != std::string::npos) p.replace(at, 2, subject);
        out.push_back(p);
    }
    return out;
}

TEST_F(Handshake, BindsAndOpensASessionWithFiveUncredentialedRequests) {
    seed();
    auto snapshot = connect();
    ASSERT_TRUE(snapshot) << snapshot.error().text();
    EXPECT_EQ(paths(), handshakePaths(identity_.subject));
    // The binding scopes follow the browser order, whatever the permission's.
    EXPECT_EQ(snapshot->Scopes, (std::vector<std::string>{"binding", "consent", "history"}));
    EXPECT_EQ(snapshot->SubjectID, identity_.subject);
    EXPECT_EQ(snapshot->Endpoint, double_->endpoint());
    EXPECT_EQ(snapshot->Generation, connection_->generation());
    const Value log = double_->log();
    std::string credentialHash;
    for (const Value& entry : log.array()) {
        EXPECT_EQ(header(entry, "Authorization"), "");
        EXPECT_EQ(header(entry, "X-Nimbra-Account-ID"), "");
        if (entry.find("path")->string() == "/v1/session-challenges")
            credentialHash = protocol::Parse(entry.find("body")->string())->find("credentialHash")->string();
    }
    // The trust record holds exactly the five members of the served document.
    Value record;
    ASSERT_TRUE(*readJSON(trustRecordPath(), record));
    EXPECT_EQ(record.object().size(), 5u);
    EXPECT_EQ(record.find("epoch"), nullptr);
    EXPECT_EQ(record.find("authority")->string(), double_->endpoint());

    // A live session: no request, the same snapshot.
    double_->control("/control/log/clear", "{}");
    auto again = connect();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->BindingID, snapshot->BindingID);
    EXPECT_TRUE(paths().empty());

    // An authenticated call carries the bearer whose hash was registered, and
    // the account; an unauthenticated one carries neither.
    const std::string account = "0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b";
    std::string raw;
    auto answer = echo({.AccountID = account, .ResponseJSON = &raw});
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->find("bindingId")->string(), snapshot->BindingID);
    EXPECT_EQ(answer->find("account")->string(), account);
    EXPECT_FALSE(raw.empty());
    const Value sent = double_->log().array().back();  // a copy
    const std::string bearer = header(sent, "Authorization").substr(std::string_view("Bearer ").size());
    EXPECT_EQ(bearer.size(), 43u);
    EXPECT_EQ(identityformat::Digest(bearer), credentialHash);
    for (const Value& entry : log.array()) EXPECT_EQ(entry.find("body")->string().find(bearer), std::string::npos);

    auto open = connection_->Call(ctx_, "/v2/echo", std::nullopt, {.Unauthenticated = true, .AccountID = account});
    ASSERT_TRUE(open) << open.error().text();
    const Value openSent = double_->log().array().back();
    EXPECT_EQ(header(openSent, "Authorization"), "");
    EXPECT_EQ(header(openSent, "X-Nimbra-Account-ID"), "");
    EXPECT_EQ(paths().size(), 2u);  // no handshake for either call

    // An approved permission drops the live session and binds anew.
    const uint64_t before = connection_->generation();
    auto approved = connection_->connectWithPermission(
        ctx_, connectionPermission{true, identity_.subject, identity_.deviceId, {"binding"}});
    ASSERT_TRUE(approved) << approved.error().text();
    EXPECT_NE(approved->BindingID, snapshot->BindingID);
    EXPECT_EQ(approved->Scopes, std::vector<std::string>{"binding"});
    EXPECT_EQ(connection_->generation(), before + 2);  // the drop and the commit
}

struct MismatchCase {
    const char* name;
    const char* settings;
    const char* code;  // "" for success
    std::size_t sent;  // handshake requests sent
};

TEST_F(Handshake, RefusesEveryAnswerThatDiffersAndSendsNothingAfterIt) {
    const MismatchCase cases[] = {
        {"challenge answer with a fourth member", R"({"extra":{"/v2/binding-challenges":{"x":1}}})",
         "native_binding_challenge_invalid", 2},
        {"upper-case challenge id", R"({"upperChallengeId":true})", "native_binding_challenge_invalid", 2},
        {"binding for 86,401 seconds", R"({"bindingLife":86401})", "native_binding_challenge_mismatch", 2},
        {"binding for 86,400 seconds", R"({"bindingLife":86400})", "", 5},
        {"challenge for another endpoint", R"({"data":{"binding-challenge":{"endpoint":"https://other.test"}}})",
         "native_binding_challenge_mismatch", 2},
        {"challenge with other scopes", R"({"data":{"binding-challenge":{"scopes":["binding","proof"]}}})",
         "native_binding_challenge_mismatch", 2},
        // Well past the two seconds a client waits: a slow run still finds it ahead.
        {"challenge 10 seconds ahead", R"({"ahead":{"binding-challenge":10}})", "native_server_proof_not_yet_valid",
         2},
        {"binding answer with a third member", R"({"extra":{"/v1/bindings":{"x":1}}})",
         "native_binding_receipt_invalid", 3},
        {"receipt with another audit reference", R"({"data":{"binding-receipt":{"auditReference":"x"}}})",
         "native_binding_receipt_mismatch", 3},
        {"binding refused with 409", R"({"refuseBinding":409})", "binding_refused", 3},
        {"session challenge with a second member", R"({"extra":{"/v1/session-challenges":{"x":1}}})",
         "native_session_challenge_invalid", 4},
        {"credential for 601 seconds", R"({"credentialLife":601})", "native_session_challenge_mismatch", 4},
        {"session challenge for another credential",
         R"({"data":{"session-challenge":{"credentialHash":"00"}}})", "native_session_challenge_mismatch", 4},
        {"activation with a fourth member", R"({"extra":{"/v1/sessions":{"x":1}}})",
         "native_session_activation_mismatch", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        seed();
        settings(c.settings);
        auto result = connect();
        if (*c.code == 0) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(codeOf(result.error()), c.code);
            EXPECT_FALSE(live());
        }
        EXPECT_EQ(paths(), handshakePaths(identity_.subject, c.sent));
    }
}

TEST_F(Handshake, WaitsForAnEnvelopeAtMostTwoSecondsAhead) {
    seed();
    settings(R"({"ahead":{"session-challenge":2}})");
    const auto started = std::chrono::steady_clock::now();
    auto result = connect();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

struct RefusalCase {
    const char* name;
    test::SeedOptions options;
    const char* document;   // members set on the served document
    const char* code;
    std::size_t sent;
    bool recordWritten;
};

TEST_F(Handshake, RefusesTheChoiceTheIdentityAndTheControlDocument) {
    const RefusalCase cases[] = {
        {"permission without binding", {.permissionScopes = {"history", "consent"}}, "",
         "native_connection_choice_required", 1, true},
        {"device holding only history", {.secondDevice = std::vector<std::string>{"history"}}, "",
         "native_connection_choice_required", 1, true},
        {"no control event yet", {.events = false}, "", "native_identity_bootstrap_not_migrated", 1, true},
        {"another authority", {}, R"({"authority":"https://other.test"})", "trust_identity_authority_changed",
         1, false},
        {"fractional check time", {}, R"({"checkedAt":1.5})", "trust_identity_authority_changed", 1, false},
        {"negative check time", {}, R"({"checkedAt":-1})", "trust_identity_authority_changed", 1, false},
        {"epoch beside the chain", {}, R"({"epoch":2})", "trust_identity_authority_changed", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        seed(c.options);
        if (*c.document) {
            Value served = *double_->controlGet("/control/state").find("controls")->find(identity_.subject);
            const Value changes = *protocol::Parse(c.document);
            for (const auto& [name, value] : changes.object())
                served.object().insert_or_assign(name, value);
            double_->control("/control/state", R"({"controls":{")" + identity_.subject + R"(":)" +
                                                   *protocol::Encode(served) + "}}");
        }
        auto result = connect();
        ASSERT_FALSE(result);
        EXPECT_EQ(codeOf(result.error()), c.code);
        EXPECT_EQ(paths(), handshakePaths(identity_.subject, c.sent));
        Value record;
        EXPECT_EQ(*readJSON(trustRecordPath(), record), c.recordWritten);
    }
}

TEST_F(Handshake, RefusesASelectionItCannotBind) {
    seed();
    auto rewrite = [&](std::string_view from, std::string_view to) {
        std::string text = identity_.selection;
        text.replace(text.find(from), from.size(), to);
        test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint()), text);
    };
    rewrite(R"("enabled":true)", R"("enabled":false)");
    EXPECT_EQ(codeOf(connect().error()), "native_connection_choice_required");
    rewrite(identity_.installationId, "not-a-uuid");
    EXPECT_EQ(codeOf(connect().error()), "native_identity_selection_invalid");
    EXPECT_TRUE(paths().empty());
}

TEST_F(Handshake, KeepsTheNewestControlState) {
    seed({.secondDevice = std::vector<std::string>{"binding", "history"}});
    ASSERT_TRUE(connect());
    // The same identity served one event shorter: older than the record.
    const std::string genesisDevice = *protocol::Encode(Value(std::string("0b4f5f6a-2c1d-4e8f-9a7b-3c2d1e0f9a8b")));
    double_->control("/control/chain", R"({"subjectId":")" + identity_.subject + R"(","genesisProof":)" +
                                           *protocol::Encode(identity_.genesisProof) + R"(,"privateKeyPem":)" +
                                           *protocol::Encode(Value(identity_.genesisKey)) +
                                           R"(,"deviceId":)" + genesisDevice + "}");
    connection_->Disconnect();
    auto older = connect();
    ASSERT_FALSE(older);
    EXPECT_EQ(codeOf(older.error()), "trust_identity_snapshot_rollback");
    // The genesis device alone is not this device: the current control lacks it.
    std::filesystem::remove(trustRecordPath());
    EXPECT_EQ(codeOf(connect().error()), "current_device_control_required");
}

TEST_F(Handshake, StopsWhenTheStateMovesMidHandshake) {
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* code;
    };
    const Case cases[] = {
        {"selection rewritten by another process",
         [this] {
             const std::string path = connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint());
             std::string text = identity_.selection;
             text.replace(text.find(R"("revision":1)"), 12, R"("revision":2)");
             const pid_t child = ::fork();
             if (child == 0) {
                 test::writeFile(path, text);
                 ::_exit(0);
             }
             int status = 0;
             ::waitpid(child, &status, 0);
         },
         "native_connection_selection_changed"},
        {"disconnected", [this] { connection_->Disconnect(); }, "native_connection_selection_changed"},
        {"clock past the deadline", [this] { offset_ += 300; }, "native_connection_deadline_exceeded"},
        {"clock gone back", [this] { offset_ -= 5; }, "native_connection_deadline_exceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        double_->reset();
        offset_ = 0;
        seed();
        settings(R"({"delay":{"/v1/bindings":0.6}})");
        // The change lands while the binding answer is held back: once the
        // double has logged that request, however slow the machine is.
        std::thread changer([&] {
            for (int i = 0; i < 500 && paths().size() < 3; ++i) std::this_thread::sleep_for(10ms);
            c.change();
        });
        auto result = connect();
        changer.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(codeOf(result.error()), c.code);
        EXPECT_EQ(paths(), handshakePaths(identity_.subject, 3));
        offset_ = 0;
        EXPECT_FALSE(live());
    }
}

TEST_F(Handshake, ConcurrentCallsShareOneHandshake) {
    seed();
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 8; ++i)
        callers.emplace_back([&] {
            if (echo()) ++succeeded;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(succeeded.load(), 8);
    auto all = paths();
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /v1/sessions"), 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /v2/session/echo"), 8);
}

TEST_F(Handshake, ADeadSessionFailsItsCallAndTheNextCallBindsAnew) {
    seed();
    auto first = echo();
    ASSERT_TRUE(first) << first.error().text();
    double_->control("/control/sessions/expire", "{}");
    // The call is not sent again by the gate: its failure is the request's own.
    auto failed = echo();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "session_expired");
    EXPECT_EQ(failed.error().status(), 401);
    EXPECT_NE(failed.error().find(kBusinessRequestKind), nullptr);
    EXPECT_FALSE(live());
    auto next = echo();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_NE(next->find("bindingId")->string(), first->find("bindingId")->string());
    auto all = paths();
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /v1/bindings"), 2);
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /v2/session/echo"), 3);
}

TEST_F(Handshake, DropsAnAnswerThatArrivesAfterTheSessionExpired) {
    seed();
    ASSERT_TRUE(connect());
    settings(R"({"delay":{"/v2/session/echo":0.6}})");
    std::thread later([&] {
        std::this_thread::sleep_for(200ms);
        offset_ += 601;
    });
    std::string raw = "stale";
    auto answer = echo({.ResponseJSON = &raw});
    later.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "native_connection_selection_changed");
    EXPECT_TRUE(raw.empty());
}

TEST_F(Handshake, AHandshakeTransportFailureIsNotTheCallersUnknownOutcome) {
    seed();
    double_->fault("POST", "/v1/bindings", R"("drop":true)");
    auto answer = echo();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code(), "native_request_transport_failed");
    EXPECT_EQ(answer.error().find(kBusinessRequestKind), nullptr);
    EXPECT_FALSE(nativeOutcomeUnknown(answer.error()));
    auto all = paths();
    EXPECT_EQ(std::count(all.begin(), all.end(), "POST /v2/session/echo"), 0);
}

}  // namespace
}  // namespace nimbra::native
