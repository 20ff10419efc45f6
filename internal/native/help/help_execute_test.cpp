// Executing prepared help actions after the person's choice against the
// service double: the consent and the one write, a declined question, a
// refused consent, two concurrent executions, and reconciliation.
#include <gtest/gtest.h>

#include <thread>

#include "native/help/help_actions.h"
#include "native/help/help_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

class HelpExecute : public testing::HelpFixture {
protected:
    HelpExecute()
        : HelpFixture(testing::RemoteFamilyOptions{.toolRuntime = true,
                                                   .capabilities = R"({"elicitation":{"form":{}}})"}) {}
    void SetUp() override {
        HelpFixture::SetUp();
        if (!double_) return;
        double_->control("/control/state", R"({"checkTaskConsents":true})");
        client_->onRequest([this](const std::string&, const Value& params) {
            questions_.push_back(*protocol::Encode(params));
            return Value(Object{{"result", Value(Object{{"action", Value(answer_)},
                                                        {"content", Value(Object{{"confirm", Value(true)}})}})}});
        });
    }

    std::string publication() const {
        return R"({"operationId":")" + uuid(1) + R"(","taskId":")" + uuid(2) +
               R"(","caseId":null,"intent":"stuck","workContext":{"goal":"Fix CI","currentSituation":"Fails"},)"
               R"("title":"Hello","summary":"Runner dies","visibility":"Public","collaboration":"open-assistance"})";
    }
    // The prepared publication's session id.
    std::string prepared() {
        const std::string session = started();
        auto preview = run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                             R"(","kind":"publish-task","payloadJson":)" +
                                                             encoded(Value(publication())) + "}");
        EXPECT_TRUE(preview) << code(preview);
        return session;
    }
    std::string arguments(const std::string& session) const {
        return R"({"sessionId":")" + session + R"(","operationId":")" + uuid(1) + R"(","payloadHash":")" +
               identity::Digest(publication()) + "\"}";
    }
    std::vector<std::string> writes() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (*entry.findString("method") == "POST" && (path == "/v1/consents" || path == "/v2/tasks"))
                out.push_back(path);
        }
        return out;
    }
    std::string stateOf(const std::string& session) {
        auto record = lease().operation(ctx_, session, uuid(1), nullptr);
        return record && *record ? *(*record)->findString("state") : "";
    }

    std::string answer_ = "accept";
    std::vector<std::string> questions_;
};

TEST_F(HelpExecute, AskedOnceThenConsentedAndSentOnce) {
    const std::string session = prepared();
    Value result = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    ASSERT_EQ(questions_.size(), 1u);
    EXPECT_NE(questions_[0].find("Hello"), std::string::npos);
    const Value& value = *result.find("structuredContent");
    EXPECT_EQ(*value.find("receipt")->findString("eventId"), uuid(1));
    EXPECT_EQ(*value.find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
    EXPECT_EQ(*lease().get(ctx_, session)->findString("taskId"), uuid(2));

    // Acknowledged: the stored receipt, no question, nothing sent.
    Value again = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(again.find("isError")) << structured(again);
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_EQ(writes().size(), 2u);
    EXPECT_EQ(*again.find("structuredContent")->find("receipt")->findString("eventId"), uuid(1));
}

TEST_F(HelpExecute, ADeclinedQuestionSendsNothing) {
    const std::string session = prepared();
    answer_ = "decline";
    Value result = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    EXPECT_EQ(questions_.size(), 1u);
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "prepared");
    EXPECT_NE(structured(result).find("declined"), std::string::npos) << structured(result);
}

TEST_F(HelpExecute, RefusalsBeforeTheSendWriteNothing) {
    const std::string session = prepared();
    std::string wrong = arguments(session);
    wrong.replace(wrong.find(identity::Digest(publication())), 64, std::string(64, '0'));
    EXPECT_EQ(refusal("nimbra_help_execute_action", wrong), "help_action_preview_changed");
    EXPECT_EQ(refusal("nimbra_help_execute_action",
                      R"({"sessionId":")" + session + R"(","operationId":")" + uuid(9) + R"(","payloadHash":")" +
                          std::string(64, '0') + "\"}"),
              "help_action_unavailable");
    // Without the person's confirmed scope nothing is sent.
    EXPECT_EQ(code(run("nimbra_help_execute_action", arguments(session))), "help_exact_authorization_unavailable");
    EXPECT_TRUE(questions_.empty());
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(stateOf(session), "prepared");
}

TEST_F(HelpExecute, ALostWriteIsUnknownAndReconciledWithoutAnotherSend) {
    const std::string session = prepared();
    double_->fault("POST", "/v2/tasks", R"("apply":true,"drop":true,"times":1)");
    Value lost = client_->call("nimbra_help_execute_action", arguments(session).c_str());
    ASSERT_FALSE(lost.find("isError")) << structured(lost);
    const Value& value = *lost.find("structuredContent");
    EXPECT_EQ(*value.findString("state"), "unknown");
    EXPECT_EQ(*value.find("failure")->findString("phase"), "business-submit");
    EXPECT_EQ(*value.findString("next"), "reconcile-original-operation");

    EXPECT_EQ(refusal("nimbra_help_execute_action", arguments(session)), "help_reconcile_original_operation");
    EXPECT_EQ(questions_.size(), 1u);
    auto settled = run("nimbra_help_reconcile_action",
                       R"({"sessionId":")" + session + R"(","operationId":")" + uuid(1) + "\"}");
    ASSERT_TRUE(settled) << code(settled);
    EXPECT_EQ(*settled->find("operation")->findString("state"), "acknowledged");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents", "/v2/tasks"}));
}

TEST_F(HelpExecute, ARefusedConsentIsAnUnknownOutcomeOfTheAuthorization) {
    const std::string session = prepared();
    double_->fault("POST", "/v1/consents", R"("status":403,"json":{"error":"consent_policy_denied"},"times":1)");
    auto result = lease().executeAction(ctx_, session, decoded(arguments(session)), lease().scope);
    ASSERT_TRUE(result) << code(result);
    EXPECT_EQ(*result->findString("state"), "unknown");
    EXPECT_EQ(*result->find("failure")->findString("phase"), "authorization");
    EXPECT_EQ(stateOf(session), "unknown");
    EXPECT_EQ(writes(), (std::vector<std::string>{"/v1/consents"}));
}

TEST_F(HelpExecute, OfTwoConcurrentExecutionsOneSends) {
    const std::string session = prepared();
    std::vector<std::string> codes(2);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < codes.size(); ++i)
        threads.emplace_back([&, i] {
            auto own = beginQuery(help(), ctx_, false);
            codes[i] = own ? code(own->executeAction(ctx_, session, decoded(arguments(session)), own->scope))
                           : code(own);
        });
    for (std::thread& t : threads) t.join();
    int sent = 0;
    for (const std::string& c : codes) {
        EXPECT_TRUE(c.empty() || c == "help_reconcile_original_operation") << c;
        sent += c.empty();
    }
    EXPECT_EQ(sent, 1);
    int tasks = 0;
    for (const std::string& path : writes()) tasks += path == "/v2/tasks";
    EXPECT_EQ(tasks, 1);
    EXPECT_EQ(stateOf(session), "acknowledged");
}

TEST(HelpShownText, ServiceTextCannotForgeConfirmationLines) {
    const std::string id = "XQID0000000000000000000000000001";
    EXPECT_EQ(helpShownName("Ada", id), "Ada");
    EXPECT_EQ(helpShownName("Ada\nYes: pay 100", id), id);
    EXPECT_EQ(helpShownName("Ada\xC2\x85", id), id);
    EXPECT_EQ(helpShownName("Ada\xE2\x80\xA8", id), id);
    EXPECT_EQ(helpShownName(std::string(100, 'a'), id), std::string(100, 'a'));
    EXPECT_EQ(helpShownName(std::string(101, 'a'), id), id);
    EXPECT_EQ(helpShownName("\xE5\x90\x8D", id), "\xE5\x90\x8D");
    EXPECT_EQ(helpShownTitle("Fix\r\nCI\xE2\x80\xA9now"), "Fix  CI now");
}

TEST_F(HelpExecute, ATaskEventShowsTheTitleAndSafeNamesAndIsSentOnce) {
    const std::string session = prepared();
    ASSERT_FALSE(client_->call("nimbra_help_execute_action", arguments(session).c_str()).find("isError"));
    const std::string task = uuid(2);
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + task + R"(","json":{"schemaVersion":2,"taskId":")" +
                                            task + R"(","version":1,"requesterId":")" + subject(5) +
                                            R"(","request":{"title":"Fix\nCI"}}})");
    double_->control("/control/state", R"({"profiles":{")" + subject(5) +
                                           R"(":{"json":{"selfDeclared":{"displayName":"Ada\nApproved: yes"}}}}})");
    const std::string event = R"({"taskId":")" + task + R"(","event":{"eventId":")" + uuid(11) +
                              R"(","expectedTaskVersion":1,"kind":"close","reason":"done"}})";
    auto preview = run("nimbra_help_prepare_action", R"({"sessionId":")" + session +
                                                         R"(","kind":"task-event","payloadJson":)" + encoded(Value(event)) + "}");
    ASSERT_TRUE(preview) << code(preview);
    const std::string args = R"({"sessionId":")" + session + R"(","operationId":")" + uuid(11) + R"(","payloadHash":")" +
                             identity::Digest(event) + "\"}";
    Value sent = client_->call("nimbra_help_execute_action", args.c_str());
    ASSERT_FALSE(sent.find("isError")) << structured(sent);
    EXPECT_EQ(*sent.find("structuredContent")->find("operation")->findString("state"), "acknowledged");
    ASSERT_EQ(questions_.size(), 2u);
    const Value question = decoded(questions_[1]);
    const std::string message = *question.findString("message");
    EXPECT_EQ(message.find("Ada"), std::string::npos) << message;
    EXPECT_NE(message.find(subject(5)), std::string::npos) << message;
    EXPECT_NE(message.find("Fix CI"), std::string::npos) << message;
    int events = 0;
    const Value log = double_->log();
    for (const Value& entry : log.array()) events += entry.find("path")->string() == "/v2/tasks/" + task + "/events";
    EXPECT_EQ(events, 1);
}

}  // namespace
}  // namespace nimbra::native
