// The direct publication route against the service double: the journal
// before the one send, outcomes the answer does not establish, receipts
// that must echo the request, and reconciliation that never resends.
#include <gtest/gtest.h>

#include "native/help/help_test_support.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class HelpPublish : public testing::HelpFixture {
protected:
    void SetUp() override {
        HelpFixture::SetUp();
        if (!double_) return;
        double_->control("/control/state", R"({"checkTaskConsents":true})");
    }

    static std::string payload(int op, int task, std::string_view title = "Hello", std::string_view extra = "") {
        return R"({"operationId":")" + uuid(op) + R"(","taskId":")" + uuid(task) + R"(","caseId":null,)" +
               std::string(extra) +
               R"("intent":"stuck","workContext":{"goal":"Fix CI","currentSituation":"Fails"},"title":")" +
               std::string(title) + R"(","summary":"Runner dies","visibility":"Public","collaboration":"open-assistance"})";
    }
    // A valid publication whose title cites one material it carries.
    static std::string withMaterial(int op, int task) {
        const std::string hash(64, 'a');
        const std::string descriptor =
            R"({"materialId":")" + uuid(7) +
            R"(","source":{"kind":"forum-post-version","endpoint":"https://forum.test/x","postId":")" + uuid(8) +
            R"(","versionId":")" + uuid(9) + R"(","permissionId":")" + uuid(10) + R"(","payloadHash":")" + hash +
            R"(","field":"body","start":0,"end":1,"selectionHash":")" + hash + R"("},"textHash":")" + hash +
            R"(","purpose":"task-context","expiresAt":1700000000})";
        std::string bytes = payload(op, task, "@TITLE@", R"("materials":[)" + descriptor + "],");
        const std::string title = R"({"format":"task-text-v1","segments":[{"kind":"material","materialId":")" +
                                  uuid(7) + R"("}]})";
        bytes.replace(bytes.find("\"@TITLE@\""), 9, title);
        return bytes;
    }
    // A consent the double signed for exactly these bytes; its id.
    std::string consent(const std::string& bytes, int n = 900) {
        const std::string id = uuid(n);
        double_->control("/control/state", R"({"consents":{")" + id +
                                               R"(":{"status":"active","signatureHash":"x","intent":{"payloadHash":")" +
                                               identityformat::Digest(bytes) + R"("}}}})");
        return id;
    }
    Result<Value> publish(const std::string& session, const std::string& bytes, const std::string& consentId) {
        return run("nimbra_help_publish", R"({"sessionId":")" + session + R"(","consentId":")" + consentId +
                                              R"(","payloadJson":)" + encoded(Value(bytes)) + "}");
    }
    Result<Value> reconcile(const std::string& session, int op) {
        return run("nimbra_help_reconcile", R"({"sessionId":")" + session + R"(","operationId":")" + uuid(op) + "\"}");
    }
    int posts(std::string_view path) {
        int n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            n += entry.find("path")->string() == path && *entry.findString("method") == "POST";
        return n;
    }
    Value linked(const std::string& session) {
        auto record = lease().get(ctx_, session);
        EXPECT_TRUE(record);
        return (*record->find("linkedOperations")).array().at(0);
    }
    int64_t revision(const std::string& session) { return protocol::TruncatedInteger(lease().get(ctx_, session)->find("revision")); }
};

TEST_F(HelpPublish, PublishesOnceAndRefusesToSendTheSameOperationAgain) {
    const std::string session = started();
    const std::string bytes = payload(1, 2);
    const std::string consentId = consent(bytes);
    auto first = publish(session, bytes, consentId);
    ASSERT_TRUE(first) << code(first);
    EXPECT_EQ(*first->find("publication")->findString("state"), "acknowledged");
    EXPECT_EQ(*first->find("publication")->find("receipt")->findString("eventId"), uuid(1));
    EXPECT_TRUE(first->find("candidateQueryIndependent")->asBool());
    EXPECT_FALSE(first->find("invitationsSent")->asBool());
    EXPECT_EQ(*first->find("session")->findString("taskId"), uuid(2));
    EXPECT_EQ(*linked(session).findString("state"), "acknowledged");
    EXPECT_EQ(protocol::TruncatedInteger(linked(session).find("version")), 1);

    EXPECT_EQ(code(publish(session, bytes, consentId)), "help_reconcile_original_operation");
    // One changed byte under the same operation id, and the same JSON written differently.
    EXPECT_EQ(code(publish(session, payload(1, 2, "Hellp"), consentId)), "help_operation_conflict");
    EXPECT_EQ(code(publish(session, " " + bytes, consentId)), "help_operation_conflict");
    EXPECT_EQ(posts("/v2/tasks"), 1);
}

TEST_F(HelpPublish, RefusesBeforeJournallingAnything) {
    const std::string session = started();
    const int64_t before = revision(session);
    const std::string material = R"("materials":[{"materialId":")" + uuid(7) + R"("}],)";
    EXPECT_EQ(code(publish(session, payload(1, 2, "Hello", material), uuid(900))), "invalid_task_payload");
    EXPECT_EQ(code(publish(session, withMaterial(1, 2), uuid(900))), "task_material_atomic_route_required");
    EXPECT_EQ(code(publish(session, R"({"operationId":1})", uuid(900))), "invalid_task_payload");

    auto tied = run("nimbra_help_start", R"({"localTaskRef":"t","taskId":")" + uuid(5) + "\"}");
    ASSERT_TRUE(tied);
    EXPECT_EQ(code(publish(*tied->findString("id"), payload(1, 2), uuid(900))), "help_original_task_mismatch");
    EXPECT_EQ(revision(session), before);
    EXPECT_EQ(posts("/v2/tasks"), 0);
}

TEST_F(HelpPublish, ALostOrWrongAnswerIsUnknownAndSettledByTheReceipt) {
    struct Case {
        const char* name;
        const char* fault;
    };
    for (const Case& c : {Case{"apply then drop", R"("apply":true,"drop":true,"times":1)"},
                          Case{"version 2", R"("mutate":{"version":2},"times":1)"},
                          Case{"refused", R"("status":503,"json":{"error":"busy"},"times":1)"}}) {
        SCOPED_TRACE(c.name);
        const std::string session = started();
        const std::string bytes = payload(1, 2);
        double_->fault("POST", "/v2/tasks", c.fault);
        auto sent = publish(session, bytes, consent(bytes));
        ASSERT_TRUE(sent) << code(sent);
        const Value& publication = *sent->find("publication");
        EXPECT_EQ(*publication.findString("state"), "unknown");
        EXPECT_EQ(*publication.findString("next"), "reconcile-original-operation");
        EXPECT_EQ(*publication.findString("operationId"), uuid(1));
        EXPECT_EQ(*linked(session).findString("state"), "unknown");
        EXPECT_EQ(code(publish(session, bytes, uuid(900))), "help_reconcile_original_operation");

        auto settled = reconcile(session, 1);
        ASSERT_TRUE(settled) << code(settled);
        const bool applied = std::string_view(c.name) != "refused";
        EXPECT_EQ(*settled->find("receipt")->findString("state"), applied ? "acknowledged" : "absent");
        EXPECT_EQ(*linked(session).findString("state"), applied ? "acknowledged" : "absent");
        if (applied) {
            EXPECT_EQ(*settled->find("session")->findString("taskId"), uuid(2));
        }
        EXPECT_EQ(posts("/v2/tasks"), 1);
        if (!applied) {
            // Only an absent operation is sent again, with the same bytes.
            auto again = publish(session, bytes, uuid(900));
            ASSERT_TRUE(again) << code(again);
            EXPECT_EQ(*again->find("publication")->findString("state"), "acknowledged");
        }
        double_->reset();
        identity_ = double_->seed(dir_.path());
        double_->control("/control/state", R"({"checkTaskConsents":true})");
    }
}

TEST_F(HelpPublish, AReceiptMustEchoTheRequestAndNeverUndoesAnAcknowledgement) {
    const std::string session = started();
    const std::string bytes = payload(1, 2);
    ASSERT_TRUE(publish(session, bytes, consent(bytes)));
    const int64_t before = revision(session);

    double_->fault("POST", "/v2/tasks/receipt", R"("mutate":{"payloadHash":")" + std::string(64, '0') + R"("},"times":1)");
    EXPECT_EQ(code(reconcile(session, 1)), "help_receipt_mismatch");
    double_->fault("POST", "/v2/tasks/receipt", R"("mutate":{"version":0},"times":1)");
    EXPECT_EQ(code(reconcile(session, 1)), "help_receipt_mismatch");
    double_->fault("POST", "/v2/tasks/receipt", R"("mutate":{"state":"gone"},"times":1)");
    EXPECT_EQ(code(reconcile(session, 1)), "help_receipt_mismatch");
    EXPECT_EQ(revision(session), before);
    EXPECT_EQ(code(reconcile(session, 3)), "help_receipt_unavailable");

    double_->fault("POST", "/v2/tasks/receipt", R"("mutate":{"state":"absent"},"times":1)");
    auto absent = reconcile(session, 1);
    ASSERT_TRUE(absent) << code(absent);
    EXPECT_EQ(*linked(session).findString("state"), "acknowledged");
    EXPECT_EQ(revision(session), before + 1);
}

TEST_F(HelpPublish, ATaskReadMustNameTheTaskWithAPositiveVersion) {
    started();
    auto lease = this->lease();
    const std::string path = "/v2/tasks/" + uuid(2);
    struct Case {
        std::string answer;
        bool accepted;
    };
    for (const Case& c : {Case{R"({"taskId":")" + uuid(2) + R"(","version":3,"title":"t"})", true},
                          Case{R"({"taskId":")" + uuid(3) + R"(","version":3})", false},
                          Case{R"({"taskId":")" + uuid(2) + R"(","version":0})", false},
                          Case{R"({"taskId":")" + uuid(2) + R"(","version":"3"})", false},
                          Case{R"({"taskId":")" + uuid(2) + R"(","version":1.5})", false}}) {
        double_->control("/control/answer", R"({"method":"GET","path":")" + path + R"(","body":)" +
                                                encoded(Value(c.answer)) + "}");
        auto task = lease.task(ctx_, uuid(2));
        EXPECT_EQ(code(task), c.accepted ? "" : "help_task_mismatch") << c.answer;
    }
}

TEST_F(HelpPublish, RefreshSettlesOpenOperationsReadsTheTaskAndFillsTheCase) {
    const std::string session = started();
    auto quiet = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(quiet) << code(quiet);
    EXPECT_EQ(*quiet->findString("state"), "no-acknowledged-task");
    EXPECT_TRUE(quiet->find("remote")->isNull());
    EXPECT_EQ(encoded(*quiet->find("reconciliation")->find("operations")), "[]");
    EXPECT_EQ(revision(session), 1);

    const std::string bytes = payload(1, 2);
    double_->fault("POST", "/v2/tasks", R"("apply":true,"drop":true,"times":1)");
    ASSERT_TRUE(publish(session, bytes, consent(bytes)));
    // The receipt cannot be read: the operation stays open and is listed.
    double_->fault("POST", "/v2/tasks/receipt", R"("status":503,"json":{"error":"busy"},"times":1)");
    auto failed = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(failed) << code(failed);
    EXPECT_EQ(*failed->findString("state"), "no-acknowledged-task");
    const Value& entry = failed->find("reconciliation")->find("operations")->array().at(0);
    EXPECT_EQ(*entry.findString("receiptState"), "unavailable");
    EXPECT_EQ(*entry.findString("error"), "source_failed");
    EXPECT_EQ(*entry.findString("next"), "reconcile-original-operation");
    EXPECT_EQ(*entry.findString("state"), "unknown");

    const std::string caseId = uuid(40);
    seed("/v2/comments/query", R"({"items":[{"body":"try again"}]})");
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + uuid(2) + R"(","json":{"taskId":")" +
                                            uuid(2) + R"(","version":1,"caseId":")" + caseId + R"("}})");
    auto refreshed = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(refreshed) << code(refreshed);
    EXPECT_EQ(*refreshed->findString("state"), "refreshed") << encoded(*refreshed);
    const Value& settled = refreshed->find("reconciliation")->find("operations")->array().at(0);
    EXPECT_EQ(encoded(settled), R"({"kind":"publish-task","operationId":")" + uuid(1) +
                                    R"(","receiptState":"acknowledged","state":"acknowledged","taskId":")" + uuid(2) + "\"}");
    EXPECT_EQ(*refreshed->find("session")->findString("caseId"), caseId);
    EXPECT_EQ(*refreshed->find("responses")->findString("state"), "ready") << encoded(*refreshed->find("responses"));
    EXPECT_FALSE(refreshed->find("remoteDataStoredLocally")->asBool());
    EXPECT_EQ(posts("/v2/tasks"), 1);

    // Another case on the task: unavailable, and the session keeps its own.
    double_->control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + uuid(2) + R"(","json":{"taskId":")" +
                                            uuid(2) + R"(","version":1,"caseId":")" + uuid(41) + R"("}})");
    auto moved = run("nimbra_help_refresh", R"({"sessionId":")" + session + "\"}");
    ASSERT_TRUE(moved) << code(moved);
    EXPECT_EQ(*moved->findString("state"), "unavailable");
    EXPECT_EQ(*moved->findString("error"), "source_failed");
    EXPECT_TRUE(moved->find("previousReceiptsDoNotProveCurrentAccess")->asBool());
    EXPECT_EQ(*lease().get(ctx_, session)->findString("caseId"), caseId);

    // Return: a stale revision refreshes nothing; the current one hands back.
    clearLog();
    const int64_t current = revision(session);
    EXPECT_EQ(code(run("nimbra_help_return", R"({"sessionId":")" + session + R"(","expectedRevision":)" +
                                                 std::to_string(current - 1) + "}")),
              "help_session_changed");
    EXPECT_EQ(double_->log().array().size(), 0u);
    auto back = run("nimbra_help_return",
                    R"({"sessionId":")" + session + R"(","expectedRevision":)" + std::to_string(current) + "}");
    ASSERT_TRUE(back) << code(back);
    EXPECT_EQ(*back->find("session")->findString("pauseState"), "returned");
    EXPECT_GT(revision(session), current);
    EXPECT_EQ(*back->find("handoff")->findString("method"), "original-conversation-and-mcp-refresh");
    EXPECT_EQ(*back->find("handoff")->find("operationRefs")->array().at(0).findString("state"), "acknowledged");
    EXPECT_TRUE(back->find("userMustDecideExistingCommitments")->asBool());
}

}  // namespace
}  // namespace nimbra::native
