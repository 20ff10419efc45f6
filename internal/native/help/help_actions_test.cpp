// Help actions against the service double: every refusal of the action
// checks one change away from a valid action, with the reads it needed and
// nothing written; preparation, reuse, renewal and concurrent preparations.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "native/help/help_actions.h"
#include "native/help/help_test_support.h"
#include "native/help/trust_json.h"
#include "protocol/number_of.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

std::atomic<int64_t> gClockShift{0};

// The system clock, moved ahead by the seconds a test sets.
std::chrono::system_clock::time_point shiftedNow() {
    return std::chrono::system_clock::now() + std::chrono::seconds(gClockShift.load());
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class HelpActions : public testing::HelpFixture {
protected:
    HelpActions() : HelpFixture(testing::RemoteFamilyOptions{.now = shiftedNow}) {}
    void SetUp() override {
        gClockShift = 0;
        HelpFixture::SetUp();
    }

    const std::string task = uuid(2);
    const std::string op = uuid(1);
    const std::string participation = uuid(3);
    const std::string grant = uuid(4);
    const std::string scopeEvent = uuid(5);
    const std::string invitation = uuid(6);
    const std::string hash = std::string(64, 'c');
    std::string owner() const { return identity_.subject; }

    std::string publication(std::string_view visibility = "Public", std::string_view caseId = "null") const {
        return R"({"operationId":")" + op + R"(","taskId":")" + task + R"(","caseId":)" + std::string(caseId) +
               R"(,"intent":"stuck","workContext":{"goal":"Fix CI","currentSituation":"Fails"},"title":"Hello",)"
               R"("summary":"Runner dies","visibility":")" + std::string(visibility) +
               R"(","collaboration":"open-assistance"})";
    }
    std::string taskEvent(std::string_view members = R"("kind":"close","reason":"done")", int version = 3) const {
        return R"({"taskId":")" + task + R"(","event":{"eventId":")" + op + R"(","expectedTaskVersion":)" +
               std::to_string(version) + "," + std::string(members) + "}}";
    }
    std::string proposal(int version = 3, const std::string& subjectId = subject(7)) const {
        return R"({"eventId":")" + op + R"(","expectedTaskVersion":)" + std::to_string(version) +
               R"(,"kind":"propose","participationId":")" + participation + R"(","subjectId":")" + subjectId +
               R"(","role":"review","scopeVersion":1,"agreedScope":"the tests"})";
    }
    std::string participationEvent(int version = 4) const {
        return R"({"eventId":")" + op + R"(","expectedParticipationVersion":)" + std::to_string(version) +
               R"(,"kind":"confirm","scopeVersion":3})";
    }
    // The publication with its title made of one material it carries.
    std::string publicationWithMaterial() const {
        const std::string descriptor =
            R"({"materialId":")" + uuid(50) +
            R"(","source":{"kind":"forum-post-version","endpoint":"https://forum.test/x","postId":")" + uuid(51) +
            R"(","versionId":")" + uuid(52) + R"(","permissionId":")" + uuid(53) + R"(","payloadHash":")" + hash +
            R"(","field":"body","start":0,"end":1,"selectionHash":")" + hash + R"("},"textHash":")" + hash +
            R"(","purpose":"task-context","expiresAt":1700000000})";
        return replaced(replaced(publication(), R"("title":"Hello")",
                                 R"("title":{"format":"task-text-v1","segments":[{"kind":"material","materialId":")" +
                                     uuid(50) + R"("}]})"),
                        "{", "{\"materials\":[" + descriptor + "],");
    }
    std::string contextGrant(int64_t lifetime = 1000, std::string_view participant = "") {
        return R"({"schemaVersion":2,"id":")" + op + R"(","taskId":")" + task + R"(","participationId":")" +
               participation + R"(","participantId":")" + (participant.empty() ? subject(7) : std::string(participant)) +
               R"(","scopeVersion":1,"scopeEventId":")" + scopeEvent + R"(","expiresAt":)" +
               std::to_string(helpNow(help()) + lifetime) +
               R"(,"materials":[{"content":"line","mediaType":"text/plain","label":"Notes","id":")" + uuid(8) + "\"}]}";
    }
    std::string contextEvent(std::string_view kind = "accept") const {
        return R"({"schemaVersion":2,"id":")" + op + R"(","grantId":")" + grant + R"(","taskId":")" + task +
               R"(","participationId":")" + participation + R"(","scopeVersion":1,"materialsHash":")" + hash +
               R"(","kind":")" + std::string(kind) + "\"}";
    }
    // The task as the service answers it: requested by the owner, one active
    // participation of subject 7 and one invitation of subject 9.
    std::string taskDocument() const {
        return R"({"schemaVersion":2,"taskId":")" + task + R"(","version":3,"requesterId":")" + owner() +
               R"(","caseId":null,"paused":false,"state":"open","participations":[{"participationId":")" +
               participation + R"(","subjectId":")" + subject(7) + R"(","scopeAvailable":true,"scopeVersion":1,)"
               R"("scopeEventId":")" + scopeEvent + R"(","agreedScope":"the tests","version":4,"state":"active"}],)"
               R"("contacts":{"responses":{"invitations":[{"invitationId":")" + invitation + R"(","recipientId":")" +
               subject(9) + R"("}]}}})";
    }
    std::string metadata() const {
        return R"({"metadata":{"grantId":")" + grant + R"(","taskId":")" + task + R"(","participationId":")" +
               participation + R"(","materialsHash":")" + hash + R"(","scopeVersion":1,"participantId":")" + owner() +
               R"(","ownerId":")" + subject(7) + R"("},"contextAccessGranted":false,"materials":[{"id":")" + uuid(8) +
               R"("}],"state":"pending"})";
    }
    void answerGet(const std::string& path, const std::string& body) const {
        double_->control("/control/answer",
                         R"({"method":"GET","path":")" + path + R"(","body":)" + encoded(Value(body)) + "}");
    }
    // The GET paths the double saw, in order.
    std::vector<std::string> reads() {
        std::vector<std::string> out;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            if (*entry.findString("method") == "GET" && !entry.find("path")->string().starts_with("/v2/identity/"))
                out.push_back(entry.find("path")->string());
        return out;
    }
    std::size_t files() const {
        std::size_t n = 0;
        for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(folder())) ++n;
        return n;
    }
    Value input(std::string_view kind, const std::string& payload, std::string_view extra = "") const {
        return decoded(R"({"kind":")" + std::string(kind) + R"(","payloadJson":)" + encoded(Value(payload)) +
                       std::string(extra) + "}");
    }
    Result<Value> prepare(const std::string& session, std::string_view kind, const std::string& payload,
                          std::string_view extra = "") {
        return run("nimbra_help_prepare_action", R"({"sessionId":")" + session + R"(","kind":")" + std::string(kind) +
                                                     R"(","payloadJson":)" + encoded(Value(payload)) +
                                                     std::string(extra) + "}");
    }
};

TEST_F(HelpActions, EachCheckRefusesOneChangeAwayFromAValidAction) {
    const std::string plain = started();
    // Two selected offers on the session's capsules: the first names the
    // proposal's subject, and the second's capsule moves to another version
    // after the choice.
    const std::string cited = replaced(searchV2Item("cap-1", kDigest), subject(1), subject(7));
    seed("/v2/search/query", searchV2Page(cited + "," + searchV2Item("cap-2", kDigest)), R"({"type":"capsule"})");
    ASSERT_TRUE(run("nimbra_help_query", R"({"sessionId":")" + plain + R"(","requests":[{"requestId":")" + uuid(43) +
                                             R"(","kind":"search-v2","input":{"type":"capsule","query":{"query":"flaky","limit":20}}}]})"));
    std::map<std::string, std::string> keys;
    const Value queried = decoded(read(sessionFile(plain)));
    for (const Value& record : queried.find("basis")->array())
        keys[*record.findString("id")] = *record.findString("key");
    const std::string named = uuid(41);
    const std::string moved = uuid(42);
    const auto offer = [](const std::string& id, const std::string& participants, const std::string& key) {
        return R"({"id":")" + id + R"(","path":"open-assistance","helpDescription":"Review the tests",)"
               R"("userFacingReason":"They know the runner","participants":)" + participants +
               R"(,"interventionKinds":["review"],"basisKeys":[")" + key +
               R"("],"environmentDifferences":[],"conditions":[]})";
    };
    const auto revisionOf = [&] { return decoded(read(sessionFile(plain))).find("revision")->number().text; };
    auto composed = run("nimbra_help_compose",
                        R"({"sessionId":")" + plain + R"(","expectedRevision":)" + revisionOf() + R"(,"offers":[)" +
                            offer(named, R"([{"id":")" + subject(7) + R"(","kind":"person","basisKey":")" +
                                             keys["cap-1"] + "\"}]", keys["cap-1"]) +
                            "," + offer(moved, "[]", keys["cap-2"]) + "]}");
    ASSERT_TRUE(composed) << code(composed);
    ASSERT_TRUE(run("nimbra_help_select", R"({"sessionId":")" + plain + R"(","expectedRevision":)" + revisionOf() +
                                              R"(,"offerIds":[")" + named + R"(",")" + moved + "\"]}"));
    seed("/v2/search/query", searchV2Page(cited + "," + searchV2Item("cap-2", std::string(64, 'e'))),
         R"({"type":"capsule"})");
    const Value fresh = *lease().get(ctx_, plain);
    Value linkedTask = fresh;
    linkedTask.object().insert_or_assign("taskId", Value(task));
    const std::string taskPath = "/v2/tasks/" + task;
    const std::string grantPath = "/v2/context/" + grant + "/metadata";
    const std::string taskDoc = taskDocument();

    struct Case {
        std::string name;
        std::string kind;
        std::string payload;
        std::string extra;       // further input members
        std::string session;     // further session members
        std::string taskAnswer;  // empty: the valid task
        std::string grantAnswer; // empty: the valid metadata
        std::string expected;
        std::vector<std::string> reads;
    };
    const std::string unsettled =
        R"([{"operationId":")" + uuid(20) + R"(","taskId":")" + task + R"(","payloadHash":")" + hash +
        R"(","state":"unknown","checkedAt":1}])";
    const std::string otherPublication = R"([{"operationId":")" + uuid(21) + R"(","kind":"publish-task","taskId":")" +
                                         uuid(22) + R"(","payloadHash":")" + hash + R"(","state":"conflict","checkedAt":1}])";
    const std::vector<std::string> none;
    const std::vector<std::string> taskRead{taskPath};
    const std::vector<std::string> both{taskPath, grantPath};
    const std::string linked = R"(,"taskId":")" + task + "\"";
    const std::vector<Case> cases = {
        {"valid publication", "publish-task", publication(), "", "", "", "", "", none},
        {"valid task event", "task-event", taskEvent(), "", linked, "", "", "", taskRead},
        {"valid proposal", "participation-propose", proposal(), R"(,"taskId":")" + task + "\"", linked, "", "", "", taskRead},
        {"valid participation event", "participation-event", participationEvent(),
         R"(,"taskId":")" + task + R"(","participationId":")" + participation + "\"", linked, "", "", "", taskRead},
        {"valid grant", "context-grant", contextGrant(), "", linked, "", "", "", taskRead},
        {"grant of exactly thirty days", "context-grant", contextGrant(2592000), "", linked, "", "", "", taskRead},
        {"valid context event", "context-event", contextEvent(), "", linked, "", "", "", both},
        {"invalid payload", "task-event", taskEvent(R"("kind":"shout")"), "", linked, "", "", "invalid_task_payload", none},
        {"payload over 40,000 units", "publish-task", publication() + std::string(40001 - publication().size(), ' '), "",
         "", "", "", "help_action_payload_too_large", none},
        {"recipients on a task event", "task-event", taskEvent(), R"(,"recipientIds":[")" + subject(9) + "\"]", linked,
         "", "", "help_action_scope_changed", none},
        {"recipients on a public publication", "publish-task", publication(),
         R"(,"recipientIds":[")" + owner() + "\"]", "", "", "", "help_action_scope_changed", none},
        {"no task id", "participation-event", participationEvent(), R"(,"participationId":")" + participation + "\"",
         linked, "", "", "help_original_task_mismatch", none},
        {"input names another task", "task-event", taskEvent(), R"(,"taskId":")" + uuid(30) + "\"", linked, "", "",
         "help_original_task_mismatch", none},
        {"session has another task", "task-event", taskEvent(), "", R"(,"taskId":")" + uuid(30) + "\"", "", "",
         "help_original_task_mismatch", none},
        {"session has another case", "publish-task", publication("Public", "\"" + uuid(31) + "\""), "",
         R"(,"caseId":")" + uuid(32) + "\"", "", "", "help_original_task_mismatch", none},
        {"unsettled linked operation", "task-event", taskEvent(), "", linked + R"(,"linkedOperations":)" + unsettled,
         "", "", "help_reconcile_original_operation", none},
        {"unsettled publication action", "task-event", taskEvent(), "",
         linked + R"(,"actionOperations":)" + otherPublication, "", "", "help_reconcile_original_operation", none},
        {"input names another participation", "participation-propose", proposal(),
         R"(,"taskId":")" + task + R"(","participationId":")" + uuid(33) + "\"", linked, "", "",
         "help_action_target_mismatch", none},
        {"publication with a task linked", "publish-task", publication(), "", linked, "", "", "help_task_already_linked",
         none},
        {"task event before the task is linked", "task-event", taskEvent(), "", "", "", "",
         "help_acknowledged_task_required", none},
        {"task read of another task", "task-event", taskEvent(), "", linked, replaced(taskDoc, "\"taskId\":\"" + task, "\"taskId\":\"" + uuid(34)), "",
         "help_task_mismatch", taskRead},
        {"legacy task", "task-event", taskEvent(), "", linked, replaced(taskDoc, "\"schemaVersion\":2", "\"schemaVersion\":1"), "",
         "help_legacy_task_read_only", taskRead},
        {"task of another case", "task-event", taskEvent(), "", linked + R"(,"caseId":")" + uuid(35) + "\"",
         replaced(taskDoc, "\"caseId\":null", "\"caseId\":\"" + uuid(36) + "\""), "", "help_original_task_mismatch", taskRead},
        {"task version moved", "task-event", taskEvent(R"("kind":"close","reason":"done")", 2), "", linked, "", "",
         "help_task_version_changed", taskRead},
        {"proposal on a moved task", "participation-propose", proposal(4), R"(,"taskId":")" + task + "\"", linked, "", "",
         "help_task_version_changed", taskRead},
        {"unknown invitation", "task-event", taskEvent(R"("kind":"revoke-invitation","invitationId":")" + uuid(37) + R"(","reason":"r")"),
         "", linked, "", "", "help_invitation_unavailable", taskRead},
        {"participation gone", "participation-event", participationEvent(),
         R"(,"taskId":")" + task + R"(","participationId":")" + uuid(38) + "\"", linked, "", "",
         "help_participation_unavailable", taskRead},
        {"participation scope unavailable", "context-grant", contextGrant(), "", linked,
         replaced(taskDoc, "\"scopeAvailable\":true", "\"scopeAvailable\":false"), "", "help_participation_unavailable", taskRead},
        {"participation version moved", "participation-event", participationEvent(5),
         R"(,"taskId":")" + task + R"(","participationId":")" + participation + "\"", linked, "", "",
         "help_participation_version_changed", taskRead},
        {"grant on a paused task", "context-grant", contextGrant(), "", linked,
         replaced(taskDoc, "\"paused\":false", "\"paused\":true"), "", "help_context_scope_changed", taskRead},
        {"grant to another participant", "context-grant", contextGrant(1000, subject(8)), "", linked, "", "",
         "help_context_scope_changed", taskRead},
        {"grant ending now", "context-grant", contextGrant(0), "", linked, "", "", "help_context_scope_changed", taskRead},
        {"grant past thirty days", "context-grant", contextGrant(2592010), "", linked, "", "", "help_context_scope_changed",
         taskRead},
        {"acceptance on a paused task", "context-event", contextEvent(), "", linked,
         replaced(taskDoc, "\"paused\":false", "\"paused\":true"), "", "help_context_scope_changed", taskRead},
        {"access granted unknown", "context-event", contextEvent(), "", linked, "",
         replaced(metadata(), "\"contextAccessGranted\":false,", ""), "help_context_unavailable", both},
        {"metadata carries content", "context-event", contextEvent(), "", linked, "",
         replaced(metadata(), "\"materials\":[{", "\"materials\":[{\"content\":\"x\","), "help_context_unavailable", both},
        {"material hash moved", "context-event", contextEvent(), "", linked, "", replaced(metadata(), hash, std::string(64, 'd')),
         "help_context_material_changed", both},
        {"accepting a settled grant", "context-event", contextEvent(), "", linked, "",
         replaced(metadata(), "\"pending\"", "\"accepted\""), "help_context_unavailable", both},
        {"revoking as the participant", "context-event", contextEvent("revoke"), "", linked, "", "",
         "help_context_actor_mismatch", both},
        {"offer not selected", "publish-task", publication(), R"(,"offerId":")" + uuid(40) + "\"", "", "", "",
         "help_selected_offer_required", none},
        {"valid proposal on a selected offer naming its subject", "participation-propose", proposal(),
         R"(,"taskId":")" + task + R"(","offerId":")" + named + "\"", linked, "", "", "", taskRead},
        {"selected offer whose source moved", "participation-propose", proposal(),
         R"(,"taskId":")" + task + R"(","offerId":")" + moved + "\"", linked, "", "", "help_selection_refresh_required",
         taskRead},
        {"proposal to a subject the selected offer does not name", "participation-propose", proposal(3, subject(8)),
         R"(,"taskId":")" + task + R"(","offerId":")" + named + "\"", linked, "", "",
         "help_selected_participant_mismatch", taskRead},
        {"publication carrying a material", "publish-task", publicationWithMaterial(), "", "", "", "",
         "task_material_atomic_route_required", none},
    };
    const std::size_t before = files();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        answerGet(taskPath, c.taskAnswer.empty() ? taskDoc : c.taskAnswer);
        answerGet(grantPath, c.grantAnswer.empty() ? metadata() : c.grantAnswer);
        clearLog();
        Value session = fresh;
        const Value members = decoded("{\"_\":0" + c.session + "}");
        for (const auto& [name, value] : members.object())
            if (name != "_") session.object().insert_or_assign(name, value);
        auto described = lease().describe(ctx_, session, input(c.kind, c.payload, c.extra));
        EXPECT_EQ(code(described), c.expected);
        EXPECT_EQ(reads(), c.reads);
    }
    EXPECT_EQ(files(), before);
}

TEST_F(HelpActions, DescribesRecipientsScopeAndWindowPerKind) {
    const std::string session = started();
    Value record = *lease().get(ctx_, session);
    record.object().insert_or_assign("taskId", Value(task));
    answerGet("/v2/tasks/" + task, replaced(taskDocument(), "\"requesterId\":\"" + owner(), "\"requesterId\":\"" + subject(5)));
    const int64_t now = helpNow(help());

    auto invite = lease().describe(ctx_, record, input("task-event", taskEvent(R"("kind":"invite","recipientId":")" + subject(9) +
                                                                             R"(","note":"n","expiresAt":9)")));
    ASSERT_TRUE(invite) << code(invite);
    EXPECT_EQ(encoded(*invite->find("recipientIds")), "[\"" + subject(5) + "\",\"" + subject(9) + "\"]");
    EXPECT_EQ(encoded(*invite->find("scope")), R"({"eventKind":"invite","expectedTaskVersion":3})");
    EXPECT_EQ(*invite->findString("consentAction"), "assistance.publish");
    EXPECT_EQ(*invite->findString("visibility"), "Private");
    EXPECT_NEAR(protocol::TruncatedInteger(invite->find("expiresAt")), now + 3600, 2);
    EXPECT_EQ(*invite->findString("payloadHash"),
              identityformat::Digest(taskEvent(R"("kind":"invite","recipientId":")" + subject(9) + R"(","note":"n","expiresAt":9)")));

    // The owner as the invitee is dropped; the requester stays.
    auto self = lease().describe(ctx_, record, input("task-event", taskEvent(R"("kind":"revoke-invitation","invitationId":")" +
                                                                           invitation + R"(","reason":"r")")));
    ASSERT_TRUE(self) << code(self);
    EXPECT_EQ(encoded(*self->find("recipientIds")), "[\"" + subject(5) + "\",\"" + subject(9) + "\"]");

    answerGet("/v2/tasks/" + task, taskDocument());
    auto grantDescribed = lease().describe(ctx_, record, input("context-grant", contextGrant(500)));
    ASSERT_TRUE(grantDescribed) << code(grantDescribed);
    EXPECT_EQ(encoded(*grantDescribed->find("recipientIds")), "[\"" + subject(7) + "\"]");
    EXPECT_NEAR(protocol::TruncatedInteger(grantDescribed->find("expiresAt")), now + 500, 2);
    EXPECT_EQ(*grantDescribed->findString("consentAction"), "context.grant");
    EXPECT_EQ(*grantDescribed->findString("grantId"), op);
    EXPECT_EQ(grantDescribed->find("materials")->array().size(), 1u);

    answerGet("/v2/context/" + grant + "/metadata", metadata());
    auto revoke = lease().describe(ctx_, record, input("context-event", contextEvent("decline")));
    ASSERT_TRUE(revoke) << code(revoke);
    EXPECT_EQ(encoded(*revoke->find("recipientIds")), "[\"" + subject(7) + "\"]");
    EXPECT_EQ(*revoke->find("scope")->findString("eventKind"), "decline");
}

TEST_F(HelpActions, PreparesOnceAndPreviewsTheStoredAction) {
    const std::string session = started();
    auto first = prepare(session, "publish-task", publication("Private"),
                         R"(,"recipientIds":[")" + subject(9) + R"(",")" + owner() + R"(",")" + subject(3) + R"(",")" +
                             subject(9) + "\"]");
    ASSERT_TRUE(first) << code(first);
    EXPECT_EQ(encoded(*first->find("recipientIds")), "[\"" + subject(3) + "\",\"" + subject(9) + "\"]");
    EXPECT_EQ(*first->findString("state"), "prepared");
    EXPECT_EQ(*first->findString("authorizationRequestId"), op);
    EXPECT_EQ(*first->find("payload")->findString("title"), "Hello");
    EXPECT_EQ(*first->find("prepareInput")->findString("payloadJson"), publication("Private"));
    EXPECT_TRUE(first->find("requiresExactAuthorization")->asBool());
    EXPECT_FALSE(first->find("paymentExecuted")->asBool());
    EXPECT_EQ(first->find("receipt"), nullptr);
    EXPECT_EQ(first->find("consentAction"), nullptr);

    const std::string actionFile = folder() + "/" + session + "-action-" + op + ".json";
    const std::string stored = read(actionFile);
    const Value record = decoded(stored);
    for (const char* member : {"sessionId", "subjectId", "endpoint", "operationId", "kind", "payloadJson", "payloadHash",
                               "taskId", "recipientIds", "visibility", "scope", "consentAction", "expiresAt",
                               "authorizationRequestId", "caseId", "state", "checkedAt"})
        EXPECT_NE(record.find(member), nullptr) << member;
    EXPECT_EQ(record.object().size(), 17u);

    auto again = prepare(session, "publish-task", publication("Private"),
                         R"(,"recipientIds":[")" + subject(3) + R"(",")" + subject(9) + "\"]");
    ASSERT_TRUE(again) << code(again);
    EXPECT_EQ(encoded(*again), encoded(*first));
    EXPECT_EQ(read(actionFile), stored);
    auto view = lease().get(ctx_, session);
    ASSERT_EQ(view->find("actionOperations")->array().size(), 1u);
    EXPECT_EQ(*view->find("actionOperations")->array()[0].findString("state"), "prepared");

    EXPECT_EQ(code(prepare(session, "publish-task", replaced(publication("Private"), "Hello", "Hellp"),
                           R"(,"recipientIds":[")" + subject(3) + R"(",")" + subject(9) + "\"]")),
              "help_operation_conflict");
    EXPECT_EQ(code(prepare(session, "publish-task", publication("Private"))), "help_operation_conflict");
    EXPECT_EQ(code(prepare(session, "publish-task", publication("Private"),
                           R"(,"recipientIds":[")" + subject(3) + R"(",")" + subject(9) + R"("],"authorizationRequestId":")" +
                               uuid(50) + "\"")),
              "help_authorization_renewal_requires_absence");

    auto preview = run("nimbra_help_action_preview", R"({"sessionId":")" + session + R"(","operationId":")" + op + "\"}");
    ASSERT_TRUE(preview) << code(preview);
    EXPECT_EQ(encoded(*preview), encoded(*first));
    EXPECT_EQ(code(run("nimbra_help_action_preview", R"({"sessionId":")" + session + R"(","operationId":")" + uuid(60) + "\"}")),
              "help_action_unavailable");
}

TEST_F(HelpActions, ARequestBecomesExactBytesAndTheSameBusinessContentKeepsThem) {
    const std::string session = started();
    const std::string request =
        R"(,"request":{"title":"Hello","summary":"Runner dies","goal":"Fix CI","currentSituation":"Fails"})";
    auto made = run("nimbra_help_prepare_action",
                    R"({"sessionId":")" + session + R"(","kind":"publish-task")" + request + "}");
    ASSERT_TRUE(made) << code(made);
    const Value& payload = *made->find("payload");
    EXPECT_EQ(*payload.findString("intent"), "stuck");
    EXPECT_EQ(*payload.findString("visibility"), "Public");
    EXPECT_TRUE(payload.find("enrollmentExpiresAt")->isNull());
    EXPECT_TRUE(identityformat::IsRandomUUID(*payload.findString("operationId")));
    EXPECT_TRUE(identityformat::IsRandomUUID(*payload.findString("taskId")));
    EXPECT_NE(*payload.findString("operationId"), *payload.findString("taskId"));
    const std::string bytes = *made->find("prepareInput")->findString("payloadJson");
    EXPECT_EQ(bytes, *protocol::EncodeJS(*jstext::DecodeJSON(bytes)));

    auto reused = run("nimbra_help_prepare_action",
                      R"({"sessionId":")" + session + R"(","kind":"publish-task")" + request + "}");
    ASSERT_TRUE(reused) << code(reused);
    EXPECT_EQ(*reused->find("prepareInput")->findString("payloadJson"), bytes);
    auto other = run("nimbra_help_prepare_action", R"({"sessionId":")" + session + R"(","kind":"publish-task")" +
                                                       replaced(request, "Fails", "Still fails") + "}");
    ASSERT_TRUE(other) << code(other);
    EXPECT_NE(*other->findString("operationId"), *made->findString("operationId"));
    EXPECT_EQ(lease().get(ctx_, session)->find("actionOperations")->array().size(), 2u);

    EXPECT_EQ(code(run("nimbra_help_prepare_action", R"({"sessionId":")" + session + R"(","kind":"publish-task","taskId":")" +
                                                         task + "\"" + request + "}")),
              "help_action_target_mismatch");
    EXPECT_EQ(code(run("nimbra_help_prepare_action", R"({"sessionId":")" + session + R"(","kind":"publish-task")" +
                                                         request + R"(,"recipientIds":[")" + owner() + "\"]}")),
              "help_action_scope_changed");
}

TEST_F(HelpActions, AnExpiredWindowIsRenewedWithANewRequestId) {
    const std::string session = started();
    auto first = prepare(session, "publish-task", publication());
    ASSERT_TRUE(first) << code(first);
    const int64_t expires = protocol::TruncatedInteger(first->find("authorizationExpiresAt"));

    gClockShift = 3601;
    auto renewed = prepare(session, "publish-task", publication());
    ASSERT_TRUE(renewed) << code(renewed);
    EXPECT_NE(*renewed->findString("authorizationRequestId"), op);
    EXPECT_TRUE(identityformat::IsRandomUUID(*renewed->findString("authorizationRequestId")));
    EXPECT_GE(protocol::TruncatedInteger(renewed->find("authorizationExpiresAt")), expires + 3601);
    EXPECT_EQ(*renewed->findString("state"), "prepared");

    // Within the new window nothing changes.
    auto kept = prepare(session, "publish-task", publication());
    ASSERT_TRUE(kept) << code(kept);
    EXPECT_EQ(encoded(*kept), encoded(*renewed));

    // An absent action takes the request id it is given.
    ASSERT_TRUE(lease().recordAction(ctx_, session, op, "absent", std::nullopt, std::nullopt));
    auto given = prepare(session, "publish-task", publication(), R"(,"authorizationRequestId":")" + uuid(70) + "\"");
    ASSERT_TRUE(given) << code(given);
    EXPECT_EQ(*given->findString("authorizationRequestId"), uuid(70));
    EXPECT_EQ(*given->findString("state"), "absent");
}

TEST_F(HelpActions, AnAcknowledgedPublicationLinksTheTaskAndDropsItsDraft) {
    const std::string session = started();
    ASSERT_TRUE(prepare(session, "publish-task", publication()));
    const Value receipt = decoded(R"({"state":"acknowledged","version":1})");
    ASSERT_TRUE(lease().recordAction(ctx_, session, op, "acknowledged", receipt, std::nullopt));
    auto absent = lease().recordAction(ctx_, session, op, "absent", std::nullopt, std::nullopt);
    ASSERT_TRUE(absent);
    EXPECT_EQ(*absent->findString("state"), "acknowledged");
    EXPECT_EQ(absent->find("payloadJson"), nullptr);
    EXPECT_EQ(*lease().get(ctx_, session)->findString("taskId"), task);

    auto preview = prepare(session, "publish-task", publication());
    ASSERT_TRUE(preview) << code(preview);
    EXPECT_EQ(preview->find("payload"), nullptr);
    EXPECT_EQ(preview->find("prepareInput"), nullptr);
    EXPECT_EQ(encoded(*preview->find("materials")), "[]");
    EXPECT_EQ(code(lease().recordAction(ctx_, session, uuid(80), "absent", std::nullopt, std::nullopt)),
              "help_action_unavailable");
}

TEST_F(HelpActions, ConcurrentPreparationsConvergeOnOneRecord) {
    const std::string session = started();
    std::vector<std::string> codes(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < codes.size(); ++i)
        threads.emplace_back([&, i] { codes[i] = code(prepare(session, "publish-task", publication())); });
    for (std::thread& t : threads) t.join();
    int prepared = 0;
    for (const std::string& c : codes) {
        EXPECT_TRUE(c.empty() || c == "help_operation_conflict" || c == "help_reconcile_original_operation") << c;
        prepared += c.empty();
    }
    EXPECT_GE(prepared, 1);
    auto record = lease().get(ctx_, session);
    ASSERT_EQ(record->find("actionOperations")->array().size(), 1u);
    EXPECT_EQ(*decoded(read(folder() + "/" + session + "-action-" + op + ".json")).findString("state"), "prepared");
}

TEST(HelpTrustParseText, ReadsOnlyTextAndOnlyObjects) {
    const auto trustParseText = [](const Value& v) { return native::trustParseText(&v); };
    EXPECT_EQ(native::trustParseText(nullptr).error().code(), "invalid_trust_input");
    EXPECT_EQ(trustParseText(Value(1)).error().code(), "invalid_trust_input");
    EXPECT_EQ(trustParseText(Value(1)).error().status(), 409);
    EXPECT_FALSE(trustParseText(Value("{")));
    auto array = trustParseText(Value("[1]"));
    ASSERT_TRUE(array);
    EXPECT_FALSE(*array);
    auto object = trustParseText(Value(" {\"a\":1} "));
    ASSERT_TRUE(object && *object);
    EXPECT_EQ(*protocol::Encode(**object), R"({"a":1})");
    // UTF-16 text: its unpaired surrogate becomes U+FFFD first.
    auto units = trustParseText(Value(std::u16string(u"{\"a\":\"\xD800\"}")));
    ASSERT_TRUE(units && *units);
    EXPECT_EQ(*(*units)->findString("a"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace nimbra::native
