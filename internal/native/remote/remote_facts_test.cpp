// The business tools: the normalisation's rules as tables, and the three
// groups in process against the service double (paths, bodies, the person's
// choice for a preferences save, lost answers and their receipts).
#include "native/remote/remote_facts.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>

#include "identityformat/sign.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kId2 = "123e4567-e89b-42d3-a456-426614174001";
constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";

Value json(const std::string& text) {
    auto parsed = protocol::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

// Replaces every "$id" by kId and "$id2" by kId2.
std::string ids(std::string text) {
    for (auto [from, to] : {std::pair{"$id2", kId2}, std::pair{"$id", kId}, std::pair{"$subject", kSubject}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, std::strlen(from), to);
    return text;
}

constexpr const char* kEvidenceRecord =
    R"({"kind":"evidence","id":"$id","operationId":"$id2","caseId":"$id","expectedVersion":0,)"
    R"("reportedBy":"$subject","synthetic":false,"evidenceType":"test-result","reportedSourceState":"available",)"
    R"("summary":"tests pass","observedAt":"2026-07-01T10:00:00Z","source":{"originSystem":"ci",)"
    R"("externalStableId":"run-1","contentVersion":"1","originalAt":"2026-07-01T09:00:00Z","issuer":"ci"}})";
constexpr const char* kVerificationRecord =
    R"({"kind":"verification","id":"$id","operationId":"$id2","caseId":"$id","expectedVersion":0,)"
    R"("reportedBy":"$subject","synthetic":false,"target":{"id":"$id","version":1,"type":"result"},)"
    R"("scopeVersion":1,"method":"unit-test","scope":"all","conditions":{},"observation":"passed",)"
    R"("summary":"ok","evidenceRefs":[],"relationship":"independent","observedAt":"2026-07-01T10:00:00Z"})";

// A JSON text literal of the record, for payloadJson.
std::string quoted(const std::string& record) {
    return *protocol::Encode(Value(ids(record)));
}

TEST(RemoteFactsNormalize, AppliesDefaultsTrimsAndTheToolsRules) {
    const std::string padded200 = " \t" + std::string(200, 'q') + "\u3000 ";
    const std::string words8 = "a\u3000b\u3000c\u3000d\u3000e\u3000f\u3000g\u3000h";
    const struct {
        const char* name;
        const char* tool;
        std::string input;
        std::string normalised;  // empty: refused with native_remote_input_invalid
    } cases[] = {
        {"task query defaults", "nimbra_tasks_v2_query", "{}", R"({"limit":12,"query":"","view":"open"})"},
        {"12.0 is sent as 12", "nimbra_tasks_v2_query", R"({"limit":12.0})",
         R"({"limit":12,"query":"","view":"open"})"},
        {"padded query of 200", "nimbra_tasks_v2_query", *protocol::Encode(Value(Object{{"query", padded200}})),
         R"({"limit":12,"query":")" + std::string(200, 'q') + R"(","view":"open"})"},
        {"query of 201", "nimbra_tasks_v2_query", R"({"query":" )" + std::string(201, 'q') + R"( "})", ""},
        {"reason trimmed", "nimbra_task_v2_owner_control_prepare",
         R"({"taskId":"$id","operationId":"$id2","kind":"close","reason":"  done \u2028"})",
         R"({"kind":"close","operationId":"$id2","reason":"done","taskId":"$id"})"},
        {"reason only white space", "nimbra_task_v2_owner_control_prepare",
         R"({"taskId":"$id","operationId":"$id2","kind":"close","reason":"\ufeff "})", ""},
        {"history defaults", "nimbra_history_v2_query", R"({"subjectId":"$subject"})",
         R"({"after":null,"limit":20,"query":"","subjectId":"$subject","timeWindow":{"kind":"all-visible"}})"},
        {"history 8 words", "nimbra_history_v2_query",
         *protocol::Encode(Value(Object{{"subjectId", kSubject}, {"query", words8}})), "ok"},
        {"history 9 words", "nimbra_history_v2_query",
         *protocol::Encode(Value(Object{{"subjectId", kSubject}, {"query", words8 + "\u3000i"}})), ""},
        {"environment trimmed", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","context":{"environment":" linux "}})",
         R"({"after":null,"context":{"environment":"linux"},"limit":20,"query":"","subjectId":"$subject","timeWindow":{"kind":"all-visible"}})"},
        {"window bounds equal", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-01-01T00:00:00Z"}})",
         ""},
        {"window in one millisecond", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00.0001Z","before":"2026-01-01T00:00:00.0009Z"}})",
         ""},
        {"window 1 ms apart", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00.000Z","before":"2026-01-01T00:00:00.001Z"}})",
         "ok"},
        {"window reversed", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","timeWindow":{"kind":"custom","from":"2026-01-02T00:00:00Z","before":"2026-01-01T00:00:00Z"}})",
         ""},
        {"window on 29 February 2025", "nimbra_history_v2_query",
         R"({"subjectId":"$subject","timeWindow":{"kind":"custom","from":"2025-02-29T00:00:00Z","before":"2025-03-01T00:00:00Z"}})",
         ""},
        {"one material twice", "nimbra_task_material_prepare",
         R"({"source":{"postId":"$id","versionId":"$id2"},"expiresAt":1,"selections":[)"
         R"({"materialId":"$id","field":"title","start":0,"end":3},{"materialId":"$id","field":"body","start":0,"end":3}]})",
         ""},
        {"selection end at start", "nimbra_task_material_prepare",
         R"({"source":{"postId":"$id","versionId":"$id2"},"expiresAt":1,"selections":[{"materialId":"$id","field":"title","start":3,"end":3}]})",
         ""},
        {"two materials", "nimbra_task_material_prepare",
         R"({"source":{"postId":"$id","versionId":"$id2"},"expiresAt":1,"selections":[)"
         R"({"materialId":"$id","field":"title","start":0,"end":3},{"materialId":"$id2","field":"body","start":1,"end":2}]})",
         "ok"},
        {"selection without end", "nimbra_task_material_prepare",
         R"({"source":{"postId":"$id","versionId":"$id2"},"expiresAt":1,"selections":[{"materialId":"$id","field":"title","start":3}]})",
         ""},
        {"purpose twice", "nimbra_project_v2_preferences_save",
         R"({"projectId":"$id","expectedRevision":0,"preferences":{"enabled":true,"purposes":["reuse","reuse"]}})", ""},
        {"temporary purpose twice", "nimbra_project_v2_preferences_save",
         R"({"projectId":"$id","expectedRevision":0,"preferences":{"enabled":true,)"
         R"("temporary":{"until":5,"contact":"welcome","purposes":["reuse","reuse"]}}})",
         ""},
        {"functions trimmed at both levels", "nimbra_project_v2_preferences_save",
         R"({"projectId":"$id","expectedRevision":0,"preferences":{"enabled":true,"functions":[" review "],)"
         R"("temporary":{"until":5,"contact":"paused","functions":["\u00a0triage\u00a0"]}}})",
         R"({"expectedRevision":0,"preferences":{"enabled":true,"functions":["review"],"purposes":["conversation"],)"
         R"("temporary":{"contact":"paused","functions":["triage"],"until":5}},"projectId":"$id"})"},
        {"function of 81 after trimming", "nimbra_project_v2_preferences_save",
         R"({"projectId":"$id","expectedRevision":0,"preferences":{"enabled":true,"functions":[")" +
             std::string(81, 'f') + R"("]}})",
         ""},
        {"preferences null", "nimbra_project_v2_preferences_save",
         R"({"projectId":"$id","expectedRevision":3,"preferences":null})",
         R"({"expectedRevision":3,"preferences":null,"projectId":"$id"})"},
        {"evidence record", "nimbra_evidence_v2_submit",
         R"({"consentId":"$id","payloadJson":)" + quoted(kEvidenceRecord) + "}", "ok"},
        {"verification record as evidence", "nimbra_evidence_v2_submit",
         R"({"consentId":"$id","payloadJson":)" + quoted(kVerificationRecord) + "}", ""},
        {"verification record", "nimbra_verification_record_submit",
         R"({"consentId":"$id","payloadJson":)" + quoted(kVerificationRecord) + "}", "ok"},
        {"create, intent form", "nimbra_task_v2_create",
         R"({"signedIntent":"s","payloadJson":"{}","materialBodies":[{"materialId":"$id","text":"t"}]})", "ok"},
        {"create, both forms", "nimbra_task_v2_create",
         R"({"consentId":"$id","signedIntent":"s","payloadJson":"{}","materialBodies":[{"materialId":"$id","text":"t"}]})",
         ""},
        {"unknown tool", "nimbra_task_v2_delete", "{}", ""},
    };
    for (const auto& c : cases) {
        auto normalised = remoteFactsNormalize(c.tool, json(ids(c.input)));
        if (c.normalised.empty()) {
            ASSERT_FALSE(normalised) << c.name;
            EXPECT_EQ(normalised.error().code(), "native_remote_input_invalid") << c.name;
            EXPECT_EQ(normalised.error().status(), 400) << c.name;
            continue;
        }
        ASSERT_TRUE(normalised) << c.name << ": " << normalised.error().text();
        if (c.normalised != "ok") {
            EXPECT_EQ(*protocol::Encode(*normalised), ids(c.normalised)) << c.name;
        }
    }
    // The evidence payload is sent as it came.
    const std::string payload = ids(kEvidenceRecord);
    auto evidence =
        remoteFactsNormalize("nimbra_evidence_v2_submit", Value(Object{{"consentId", kId}, {"payloadJson", payload}}));
    ASSERT_TRUE(evidence);
    EXPECT_EQ(evidence->find("payloadJson")->string(), payload);
}

TEST(RemoteFactsInputSchema, LoosensTrimmedTextsAtAnyDepthAndKeepsTheEntry) {
    const Value entry =
        json(R"({"anyOf":[{"type":"object","properties":{"reason":{"type":"string","minLength":1,"maxLength":9},)"
             R"("context":{"type":"object","properties":{"environment":{"type":"string","maxLength":3}}},)"
             R"("p":{"type":"object","properties":{"functions":{"type":"array","maxItems":2,)"
             R"("items":{"type":"string","minLength":1,"maxLength":8}}}},"other":{"type":"string","maxLength":4}}}]})");
    const Value before = entry;
    EXPECT_EQ(
        *protocol::Encode(remoteFactsInputSchema("t", entry)),
        R"({"anyOf":[{"properties":{"context":{"properties":{"environment":{"type":"string"}},"type":"object"},)"
        R"("other":{"maxLength":4,"type":"string"},"p":{"properties":{"functions":{"items":{"type":"string"},)"
        R"("maxItems":2,"type":"array"}},"type":"object"},"reason":{"type":"string"}},"type":"object"}],"type":"object"})");
    EXPECT_EQ(entry, before);
}

TEST(RemoteBusinessSelectors, SplitTheDocumentThirteenTwelveFive) {
    int task = 0, facts = 0, project = 0;
    for (const auto& [name, entry] : remoteFactsContract().entries()) {
        EXPECT_EQ(remoteTaskSelected(name) + remoteFactsSelected(name) + remoteProjectSelected(name), 1) << name;
        task += remoteTaskSelected(name);
        facts += remoteFactsSelected(name);
        project += remoteProjectSelected(name);
        auto builder = remoteTaskSelected(name)    ? remoteTaskRequest
                       : remoteFactsSelected(name) ? remoteFactsRequest
                                                   : remoteProjectRequest;
        Value sample = json(ids(R"({"taskId":"$id","caseId":"$id","projectId":"$id","participationId":"$id"})"));
        EXPECT_TRUE(builder(name, sample)) << name;
        EXPECT_FALSE(entry.needsChoice) << name;
    }
    EXPECT_EQ(task, 13);
    EXPECT_EQ(facts, 12);
    EXPECT_EQ(project, 5);
    EXPECT_TRUE(remoteFactsSelected("nimbra_task_create_link_case"));
    EXPECT_TRUE(remoteFactsSelected("nimbra_task_case_link_receipt"));
    EXPECT_FALSE(remoteTaskRequest("nimbra_case_v2_read", Value(Object{})));
}

class RemoteBusiness : public testing::RemoteFamilyFixture {
protected:
    RemoteBusiness()
        : RemoteFamilyFixture(
              [](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
                  registerRemoteBusinessTools(server, tools, runtime, remoteTaskSelected, remoteTaskRequest);
                  registerRemoteBusinessTools(server, tools, runtime, remoteFactsSelected, remoteFactsRequest);
                  registerRemoteBusinessTools(server, tools, runtime, remoteProjectSelected, remoteProjectRequest);
              },
              {"/v2/tasks", "/v2/task-", "/v2/case", "/v2/participations", "/v2/verification", "/v2/history",
               "/v2/projects"},
              {.timeout = 10s, .toolRuntime = true, .capabilities = R"({"elicitation":{}})"}) {}
};

TEST_F(RemoteBusiness, EachToolSendsItsRequest) {
    const std::string consent = R"("consentId":"$id2","payloadJson":"{\"a\":1}")";
    const std::string hash = std::string(64, 'a');
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;
        std::string body;  // empty: none
    } cases[] = {
        {"nimbra_tasks_v2_query", "{}", "POST", "/v2/tasks/query", R"({"limit":12,"query":"","view":"open"})"},
        {"nimbra_task_v2_get", R"({"taskId":"$id"})", "GET", "/v2/tasks/$id", ""},
        {"nimbra_task_v2_create", "{" + consent + "}", "POST", "/v2/tasks", "{" + consent + "}"},
        {"nimbra_task_v2_event", R"({"taskId":"$id",)" + consent + "}", "POST", "/v2/tasks/$id/events",
         "{" + consent + "}"},
        {"nimbra_participation_v2_propose", R"({"taskId":"$id",)" + consent + "}", "POST",
         "/v2/tasks/$id/participations", "{" + consent + "}"},
        {"nimbra_participation_v2_event", R"({"participationId":"$id",)" + consent + "}", "POST",
         "/v2/participations/$id/events", "{" + consent + "}"},
        {"nimbra_task_v2_receipt", R"({"taskId":"$id","eventId":"$id2","payloadHash":")" + hash + "\"}", "POST",
         "/v2/tasks/receipt", R"({"eventId":"$id2","payloadHash":")" + hash + R"(","taskId":"$id"})"},
        {"nimbra_task_v2_owner_read_prepare", R"({"taskId":"$id","operationId":"$id2","eventIds":["$id"]})", "POST",
         "/v2/tasks/$id/owner-read/prepare", R"({"eventIds":["$id"],"operationId":"$id2"})"},
        {"nimbra_task_v2_owner_read", R"({"taskId":"$id",)" + consent + "}", "POST", "/v2/tasks/$id/owner-read",
         "{" + consent + "}"},
        {"nimbra_task_v2_owner_control_prepare",
         R"({"taskId":"$id","operationId":"$id2","kind":"cancel","reason":" gone ","terminationIntent":"terminate-task"})",
         "POST", "/v2/tasks/$id/owner-control/prepare",
         R"({"kind":"cancel","operationId":"$id2","reason":"gone","terminationIntent":"terminate-task"})"},
        {"nimbra_task_v2_owner_control", R"({"taskId":"$id",)" + consent + "}", "POST", "/v2/tasks/$id/owner-control",
         "{" + consent + "}"},
        {"nimbra_task_material_prepare",
         R"({"source":{"postId":"$id","versionId":"$id2"},"selections":[{"materialId":"$id","field":"body","start":0,"end":4,"text":"abcd"}],"expiresAt":1e3})",
         "POST", "/v2/task-materials/prepare",
         R"({"expiresAt":1000,"selections":[{"end":4,"field":"body","materialId":"$id","start":0,"text":"abcd"}],"source":{"postId":"$id","versionId":"$id2"}})"},
        {"nimbra_task_material_status", R"({"taskId":"$id"})", "GET", "/v2/tasks/$id/materials/status", ""},
        {"nimbra_case_v2_read", R"({"caseId":"$id","taskId":"$id2"})", "POST", "/v2/cases/$id/read",
         R"({"taskId":"$id2"})"},
        {"nimbra_case_v2_read", R"({"caseId":"$id"})", "POST", "/v2/cases/$id/read", "{}"},
        {"nimbra_case_v2_receipt", R"({"caseId":"$id","eventId":"$id2","payloadHash":")" + hash + "\"}", "POST",
         "/v2/cases/events/receipt", R"({"caseId":"$id","eventId":"$id2","payloadHash":")" + hash + "\"}"},
        {"nimbra_intervention_responses_submit", R"({"requests":[{)" + consent + "}]}", "POST",
         "/v2/cases/intervention-responses", R"({"requests":[{)" + consent + "}]}"},
        {"nimbra_task_create_link_case",
         R"({"operationId":"$id2","taskId":"$id","expectedTaskVersion":2,"case":{"consentId":"$id","payloadJson":""},"initialFact":{"consentId":"$id2","payloadJson":"{}"}})",
         "POST", "/v2/tasks/$id/case",
         R"({"case":{"consentId":"$id","payloadJson":""},"expectedTaskVersion":2,"initialFact":{"consentId":"$id2","payloadJson":"{}"},"operationId":"$id2"})"},
        {"nimbra_task_case_link_receipt", R"({"taskId":"$id","operationId":"$id2","payloadHash":")" + hash + "\"}",
         "POST", "/v2/tasks/$id/case-link/receipt", R"({"operationId":"$id2","payloadHash":")" + hash + "\"}"},
        {"nimbra_evidence_v2_submit", R"({"consentId":"$id","payloadJson":)" + quoted(kEvidenceRecord) + "}", "POST",
         "/v2/verification-records/submit", R"({"consentId":"$id","payloadJson":)" + quoted(kEvidenceRecord) + "}"},
        {"nimbra_verification_record_submit",
         R"({"consentId":"$id","payloadJson":)" + quoted(kVerificationRecord) + "}", "POST",
         "/v2/verification-records/submit", R"({"consentId":"$id","payloadJson":)" + quoted(kVerificationRecord) + "}"},
        {"nimbra_verification_record_read", R"({"type":"evidence","id":"$id","version":2})", "POST",
         "/v2/verification-records/read", R"({"id":"$id","type":"evidence","version":2})"},
        {"nimbra_verification_record_receipt",
         R"({"type":"verification","id":"$id","operationId":"$id2","payloadHash":")" + hash + "\"}", "POST",
         "/v2/verification-records/receipt",
         R"({"id":"$id","operationId":"$id2","payloadHash":")" + hash + R"(","type":"verification"})"},
        {"nimbra_evidence_status", R"({"refs":[{"type":"ci-proof-v2","id":"$id"}]})", "POST",
         "/v2/verification-records/status", R"({"refs":[{"id":"$id","type":"ci-proof-v2"}]})"},
        {"nimbra_history_v2_query",
         R"({"subjectId":"$subject","query":" a b ","capabilityId":"code:cpp/review_1.0-x"})", "POST",
         "/v2/history/query",
         R"({"after":null,"capabilityId":"code:cpp/review_1.0-x","limit":20,"query":"a b","subjectId":"$subject","timeWindow":{"kind":"all-visible"}})"},
        {"nimbra_project_v2_query", R"({"limit":5})", "POST", "/v2/projects/query", R"({"limit":5})"},
        {"nimbra_project_v2_get", R"({"projectId":"$id"})", "GET", "/v2/projects/$id", ""},
        {"nimbra_project_v2_event", R"({"consentId":"$id","payloadJson":"{}"})", "POST", "/v2/projects",
         R"({"consentId":"$id","payloadJson":"{}"})"},
        {"nimbra_project_v2_preferences", R"({"projectId":"$id"})", "POST", "/v2/projects/$id/preferences/read", "{}"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        covered.insert(c.tool);
        clearLog();
        Value result = client_->call(c.tool, ids(c.arguments).c_str());
        EXPECT_FALSE(result.find("isError")) << c.tool << " " << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u) << c.tool;
        EXPECT_EQ(calls[0].find("method")->string(), c.method) << c.tool;
        EXPECT_EQ(calls[0].find("path")->string(), ids(c.path)) << c.tool;
        if (c.body.empty()) {
            EXPECT_EQ(body(calls[0]), "") << c.tool;
        } else {
            EXPECT_EQ(json(body(calls[0])), json(ids(c.body))) << c.tool << " " << body(calls[0]);
        }
        for (const Value& pair : calls[0].find("headers")->array())
            EXPECT_NE(pair.array()[0].string(), "X-Nimbra-Account-ID") << c.tool;
    }
    // A case fact is work summary: the connection's upload gate holds it back
    // until the person allows that type.
    clearLog();
    Value gated = client_->call("nimbra_case_v2_submit", ids("{" + consent + "}").c_str());
    EXPECT_EQ(structured(gated), R"({"error":"local_upload_type_not_allowed","mayNeedReceiptReconciliation":false})");
    EXPECT_TRUE(sent().empty());
    // Every tool but the reviewed save is covered.
    EXPECT_EQ(covered.size() + 2, remoteFactsContract().entries().size());
}

TEST_F(RemoteBusiness, RefusedInputsSendNothing) {
    const std::string refused[][2] = {
        {"nimbra_tasks_v2_query", R"({"query":")" + std::string(201, 'q') + "\"}"},
        {"nimbra_tasks_v2_query", R"({"view":"closed"})"},
        {"nimbra_task_v2_get", R"({"taskId":"123e4567-e89b-42d3-c456-426614174000"})"},
        {"nimbra_task_v2_receipt", ids(R"({"taskId":"$id","eventId":"$id","payloadHash":"AB"})")},
        {"nimbra_evidence_v2_submit", ids(R"({"consentId":"$id","payloadJson":)" + quoted(kVerificationRecord) + "}")},
        {"nimbra_history_v2_query", ids(R"({"subjectId":"$subject","query":"1 2 3 4 5 6 7 8 9"})")},
        {"nimbra_project_v2_event", ids(R"({"consentId":"$id","payloadJson":"x"})")},
        {"nimbra_project_v2_query", R"({"limit":101})"},
    };
    for (const auto& [tool, arguments] : refused) {
        Value result = client_->call(tool, arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << tool << " " << arguments;
        EXPECT_EQ(*result.find("structuredContent")->findString("error"), "native_remote_input_invalid") << arguments;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteBusiness, ALostTaskEventIsSettledByItsReceipt) {
    const std::string path = ids("/v2/tasks/$id/events");
    double_->fault("POST", path, R"("apply":true,"drop":true,"times":1)");
    const std::string payload = R"({"event":"start"})";
    const std::string event =
        *protocol::Encode(Value(Object{{"taskId", kId}, {"consentId", kId2}, {"payloadJson", payload}}));
    Value lost = client_->call("nimbra_task_v2_event", event.c_str());
    ASSERT_TRUE(lost.find("isError"));
    EXPECT_EQ(structured(lost), R"({"error":"native_request_transport_failed","mayNeedReceiptReconciliation":true})");

    const std::string receipt =
        ids(R"({"taskId":"$id","eventId":"$id2","payloadHash":")") + identityformat::Digest(payload) + "\"}";
    Value settled = client_->call("nimbra_task_v2_receipt", receipt.c_str());
    ASSERT_FALSE(settled.find("isError")) << structured(settled);
    EXPECT_EQ(*settled.find("structuredContent")->findString("state"), "acknowledged");
    int events = 0;
    for (const Value& entry : sent()) events += entry.find("path")->string() == path;
    EXPECT_EQ(events, 1);

    // Another payload was never applied.
    const std::string other = ids(R"({"taskId":"$id","eventId":"$id2","payloadHash":")") + std::string(64, '0') + "\"}";
    EXPECT_EQ(*client_->call("nimbra_task_v2_receipt", other.c_str()).find("structuredContent")->findString("state"),
              "absent");
}

TEST_F(RemoteBusiness, OnlyWritesWhoseOutcomeIsOpenMayNeedReconciliation) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;
        const char* fault;
        bool flag;
    } cases[] = {
        {"nimbra_task_v2_get", ids(R"({"taskId":"$id"})"), "GET", ids("/v2/tasks/$id"), R"("apply":true,"drop":true)",
         false},
        {"nimbra_project_v2_event", ids(R"({"consentId":"$id","payloadJson":"{}"})"), "POST", "/v2/projects",
         R"("apply":true,"drop":true)", true},
        {"nimbra_project_v2_event", ids(R"({"consentId":"$id","payloadJson":"{}"})"), "POST", "/v2/projects",
         R"("status":409,"json":{"error":"project_version_conflict"})", false},
    };
    for (const auto& c : cases) {
        double_->fault(c.method, c.path, std::string(c.fault) + R"(,"times":1)");
        Value result = client_->call(c.tool, c.arguments.c_str());
        ASSERT_TRUE(result.find("isError")) << c.tool;
        EXPECT_EQ(result.find("structuredContent")->find("mayNeedReceiptReconciliation")->asBool(), c.flag)
            << c.tool << " " << structured(result);
    }
}

class ReviewedSave : public RemoteBusiness {
protected:
    // Answers every elicitation with action (accept with confirm true, or
    // decline) and counts the questions; before answering, runs meanwhile.
    void answerWith(std::string action, std::function<void()> meanwhile = {}) {
        client_->onRequest([this, action, meanwhile](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            ++asked_;
            message_ = *params.findString("message");
            if (meanwhile) meanwhile();
            Object answer{{"action", action}};
            if (action == "accept") answer["content"] = Value(Object{{"confirm", true}});
            return Value(Object{{"result", Value(std::move(answer))}});
        });
    }
    std::vector<Value> saves() {
        std::vector<Value> out;
        for (const Value& entry : sent())
            if (entry.find("path")->string().ends_with("/preferences/save")) out.push_back(entry);
        return out;
    }

    int asked_ = 0;
    std::string message_;
};

TEST_F(ReviewedSave, AcceptedSendsTheNormalisedInputOnce) {
    answerWith("accept");
    Value result = client_->call(
        "nimbra_project_v2_preferences_save",
        ids(R"({"projectId":"$id","expectedRevision":4,"preferences":{"enabled":true,"functions":[" review "]}})")
            .c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(message_.starts_with("保存这个项目的发现偏好。")) << message_;
    auto calls = saves();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].find("path")->string(), ids("/v2/projects/$id/preferences/save"));
    EXPECT_EQ(
        json(body(calls[0])),
        json(
            R"({"expectedRevision":4,"preferences":{"enabled":true,"functions":["review"],"purposes":["conversation"],"temporary":null}})"));

    clearLog();
    result = client_->call("nimbra_project_v2_preferences_save",
                           ids(R"({"projectId":"$id","expectedRevision":5,"preferences":null})").c_str());
    ASSERT_FALSE(result.find("isError")) << structured(result);
    ASSERT_EQ(saves().size(), 1u);
    EXPECT_EQ(json(body(saves()[0])), json(R"({"expectedRevision":5,"preferences":null})"));
}

TEST_F(ReviewedSave, DeclinedOrRefusedInputSendsNothing) {
    answerWith("decline");
    const std::string arguments = ids(R"({"projectId":"$id","expectedRevision":0,"preferences":null})");
    Value declined = client_->call("nimbra_project_v2_preferences_save", arguments.c_str());
    EXPECT_EQ(structured(declined), R"({"sideEffect":false,"state":"declined"})");
    EXPECT_EQ(asked_, 1);

    Value repeated = client_->call(
        "nimbra_project_v2_preferences_save",
        ids(R"({"projectId":"$id","expectedRevision":0,"preferences":{"enabled":true,"purposes":["reuse","reuse"]}})")
            .c_str());
    EXPECT_EQ(structured(repeated), R"({"error":"native_remote_input_invalid"})");
    EXPECT_EQ(asked_, 1);  // refused before asking
    EXPECT_TRUE(saves().empty());
}

TEST_F(ReviewedSave, AScopeChangedAfterTheChoiceIsRefused) {
    answerWith("accept", [this] {
        std::string text = identity_.selection;
        text.replace(text.find(R"("revision":1)"), 12, R"("revision":2)");
        test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint()), text);
    });
    Value result = client_->call("nimbra_project_v2_preferences_save",
                                 ids(R"({"projectId":"$id","expectedRevision":0,"preferences":null})").c_str());
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result), R"({"error":"native_choice_binding_changed"})");
    EXPECT_TRUE(saves().empty());
}

TEST_F(ReviewedSave, AFailedRunCarriesTheCodeOnly) {
    answerWith("accept");
    double_->fault("POST", ids("/v2/projects/$id/preferences/save"),
                   R"("status":503,"json":{"error":"project_preferences_unavailable"})");
    Value result = client_->call("nimbra_project_v2_preferences_save",
                                 ids(R"({"projectId":"$id","expectedRevision":0,"preferences":null})").c_str());
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result), R"({"error":"project_preferences_unavailable"})");
    EXPECT_EQ(saves().size(), 1u);
}

}  // namespace
}  // namespace nimbra::native
