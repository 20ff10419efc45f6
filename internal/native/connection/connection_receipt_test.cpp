// The receipt status query against the service double over TLS: the three
// states, the exact challenge request, every check of the challenge and the
// answer, the cached control it needs, and a disconnect in the middle.
#include <gtest/gtest.h>

#include <thread>

#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double_suite.h"

namespace nimbra::native {
namespace {

using protocol::Value;

const std::string kSnapshot = "3f0c8a52-7d1e-4b6a-9c2f-0a1b2c3d4e5f";
const std::string kVersion = "8d2e4f60-1a3b-4c5d-8e7f-9a0b1c2d3e4f";
const std::string kHash(64, 'a');

ReceiptOperation asked(std::string hash = kHash) {
    return ReceiptOperation{.Kind = "choice-snapshot", .SnapshotID = kSnapshot, .VersionID = kVersion,
                            .RequestHash = std::move(hash)};
}

class ReceiptStatus : public test::ServiceDoubleSuite {
protected:
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // A fresh identity and runtime; with remember, a first connect leaves the
    // identity's trust record (an identity without events keeps the record
    // although its connect is refused).
    void start(bool events = true, bool remember = true) {
        double_->seed(dir_.path(), test::SeedOptions{.events = events});
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config.endpoint);
        runtime_ = *NewRuntime(*store_, config, ConnectionOptions{.HTTPClient = double_->client()});
        if (remember) {
            auto connected = runtime_->Restore(ctx_);
            EXPECT_EQ(connected.has_value(), events);
        }
        double_->control("/control/log/clear", "{}");
    }
    // Replaces the double's bends of the exchange (state members merge).
    void bend(std::string_view members) {
        double_->control("/control/state", R"({"receiptStatus":null})");
        double_->control("/control/state", R"({"receiptStatus":)" + std::string(members) + "}");
    }
    void seedReceipt(std::string_view hash = kHash) {
        double_->control("/control/state", R"({"receipts":{")" + kSnapshot + R"(":{"versionId":")" + kVersion +
                                               R"(","requestHash":")" + std::string(hash) + R"("}}})");
    }
    std::string code(const Result<Value>& answer) {
        return answer ? "ok " + answer->find("state")->string() : std::string(answer.error().code());
    }
    std::vector<Value> sent(std::string_view path) {
        std::vector<Value> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (entry.find("path")->string() == path) out.push_back(entry);
        return out;
    }

    test::TempDir dir_;
    std::optional<Store> store_;
    std::shared_ptr<Runtime> runtime_;
    Context ctx_ = Context::background();
};

TEST_F(ReceiptStatus, AnswersEachStateWithAnExactSignedQuestionAndNoCredential) {
    start();
    EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), "ok absent");
    seedReceipt(std::string(64, 'b'));
    EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), "ok conflict");
    seedReceipt();
    auto answer = runtime_->QueryReceipt(ctx_, asked());
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->find("state")->string(), "acknowledged");
    EXPECT_EQ(answer->find("receipt")->find("acceptedAt")->string(), "2026-01-02T03:04:05.000Z");

    const auto challenges = sent("/v2/receipt-status/challenges");
    ASSERT_EQ(challenges.size(), 3u);
    const Value request = *protocol::Parse(challenges.back().find("body")->string());
    EXPECT_EQ(request.object().size(), 4u);
    EXPECT_EQ(request.find("clientNonce")->string().size(), 43u);
    EXPECT_TRUE(request.find("control")->find("deviceId")->isString());
    EXPECT_EQ(*request.find("operation"), *protocol::Parse(R"({"kind":"choice-snapshot","snapshotId":")" + kSnapshot +
                                                           R"(","versionId":")" + kVersion + R"(","requestHash":")" +
                                                           kHash + R"("})"));
    const Value log = double_->log();
    for (const Value& entry : log.array())
        for (const Value& header : entry.find("headers")->array())
            EXPECT_NE(header.array()[0].string(), "Authorization") << entry.find("path")->string();
    // The nonce is fresh for every question.
    EXPECT_NE(*protocol::Parse(challenges[0].find("body")->string())->find("clientNonce"), *request.find("clientNonce"));
}

TEST_F(ReceiptStatus, RefusesBadQuestionsAndAMissingTrustRecordBeforeSending) {
    start(true, false);
    for (const auto& [operation, expected] : std::vector<std::pair<ReceiptOperation, std::string>>{
             {asked(std::string(64, 'A')), "receipt_status_input_invalid"},
             {asked(std::string(63, 'a')), "receipt_status_input_invalid"},
             {ReceiptOperation{"task", kSnapshot, kVersion, kHash}, "receipt_status_input_invalid"},
             {ReceiptOperation{"choice-snapshot", "not-a-uuid", kVersion, kHash}, "receipt_status_input_invalid"},
             {asked(), "trust_identity_snapshot_required"},
         })
        EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, operation)), expected) << operation.RequestHash;
    EXPECT_TRUE(double_->log().array().empty());
}

TEST_F(ReceiptStatus, AnIdentityWithoutControlEventsAsksWithItsGenesisKey) {
    start(false);
    seedReceipt();
    EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), "ok acknowledged");
    const Value request = *protocol::Parse(sent("/v2/receipt-status/challenges").at(0).find("body")->string());
    EXPECT_TRUE(request.find("control")->find("deviceId")->isNull());
    EXPECT_EQ(*request.find("control")->find("epoch"), Value(0));
}

TEST_F(ReceiptStatus, ChecksTheChallengeAndTheAnswerMemberByMember) {
    start();
    seedReceipt();
    const std::string big(8193, 'x');
    for (const auto& [members, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"challengeAnswer":{"ordinarySessionCreated":true}})", "receipt_status_response_invalid"},
             {R"({"challengeAnswer":{"extra":1}})", "receipt_status_response_invalid"},
             {R"({"challengeAnswer":{"challenge":")" + big + R"("}})", "receipt_status_response_invalid"},
             {R"({"challengeAnswer":{"challengeId":"x"}})", "receipt_status_response_invalid"},
             {R"({"challengeData":{"clientNonce":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"}})",
              "receipt_status_challenge_mismatch"},
             {R"({"challengeData":{"operation":{"kind":"choice-snapshot","snapshotId":")" + kSnapshot +
                  R"(","versionId":")" + kVersion + R"(","requestHash":")" + std::string(64, 'c') + R"("}}})",
              "receipt_status_challenge_mismatch"},
             {R"({"challengeData":{"endpoint":"https://elsewhere.test"}})", "receipt_status_challenge_mismatch"},
             {R"({"challengeData":{"note":"x"}})", "receipt_status_challenge_mismatch"},
             {R"({"challengeExpiresAt":1})", "receipt_status_challenge_mismatch"},
             {R"({"answer":{"absenceMeaning":"no-retained-owner-operation"}})", "receipt_status_response_invalid"},
             {R"({"answer":{"state":"absent","absenceMeaning":"no-retained-owner-operation"}})",
              "receipt_status_response_invalid"},
             {R"({"answer":{"state":"pending","receipt":null}})", "receipt_status_response_invalid"},
             {R"({"answer":{"contentReturned":true}})", "receipt_status_receipt_mismatch"},
             {R"({"answer":{"audience":"anyone"}})", "receipt_status_receipt_mismatch"},
             {R"({"answer":{"requestHash":")" + std::string(64, 'd') + R"("}})", "receipt_status_receipt_mismatch"},
             {"{}", "ok acknowledged"},
         }) {
        bend(members);
        EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), expected) << members;
    }
    // The stored receipt's own members.
    for (const auto& [members, expected] : std::vector<std::pair<std::string, std::string>>{
             {R"({"acceptedAt":"2026-01-02T03:04:05"})", "receipt_status_response_invalid"},
             {R"({"storedState":"lost"})", "receipt_status_response_invalid"},
             {R"({"revision":-1})", "receipt_status_response_invalid"},
             {R"({"contentRetentionDue":null})", "receipt_status_response_invalid"},
             {R"({"storedState":"superseded","acceptedAt":"2026-01-02T03:04Z"})", "ok acknowledged"},
         }) {
        double_->control("/control/state", R"({"receipts":{")" + kSnapshot + R"(":{"versionId":")" + kVersion +
                                               R"(","requestHash":")" + kHash + R"(","receipt":)" + members + "}}}");
        EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), expected) << members;
    }
}

TEST_F(ReceiptStatus, ADisconnectDuringTheQueryDropsTheAnswerAndTheStopDoesNotBlockTheNext) {
    start();
    double_->control("/control/state", R"({"handshake":{"delay":{"/v2/receipt-status/query":0.5}}})");
    Result<Value> answer = fail("unset", 500);
    std::thread query([&] { answer = runtime_->QueryReceipt(ctx_, asked()); });
    while (sent("/v2/receipt-status/query").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(runtime_->Disconnect(ctx_));
    query.join();
    EXPECT_EQ(code(answer), "receipt_status_authority_changed");

    // The person's stop is in force; the receipt is still read.
    double_->control("/control/state", R"({"handshake":{"delay":{}}})");
    EXPECT_EQ(code(runtime_->QueryReceipt(ctx_, asked())), "ok absent");
}

}  // namespace
}  // namespace nimbra::native
