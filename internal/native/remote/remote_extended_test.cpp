// The extended tools: the contract and tables, the normalisation as a table,
// the review text, and all 47 tools in process against the service double
// (method, path and body of each; lost answers; the person's choice).
#include "native/remote/remote_extended.h"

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

namespace nimbra::embedded {
extern const std::string_view remoteExtendedContractDocument;
}

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using namespace std::chrono_literals;

constexpr const char* kId = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kId2 = "123e4567-e89b-42d3-a456-426614174001";
constexpr const char* kSubject = "XQID0123456789ABCDEFGHIJKLMNOPQR";
const std::string kHash(64, 'a');

Value json(const std::string& text) {
    auto parsed = protocol::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

// Replaces "$id", "$id2", "$subject" and "$hash".
std::string ids(std::string text) {
    for (auto [from, to] : {std::pair{"$id2", kId2}, std::pair{"$id", kId}, std::pair{"$subject", kSubject},
                            std::pair{"$hash", kHash.c_str()}})
        for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at))
            text.replace(at, std::strlen(from), to);
    return text;
}

std::string outcome(const Result<Value>& result) {
    if (!result) return "refused " + std::string(result.error().code()) + " " + std::to_string(result.error().status());
    return *protocol::Encode(*result);
}

constexpr const char* kContent =
    R"({"localVersion":1,"localTaskRef":" t ","visibleRationale":"r","rationaleAuthor":"user",)"
    R"("candidateRefs":[{"type":"task","id":"A","version":"$hash"}],"selectedRefs":$selected,"resultRefs":[]})";
constexpr const char* kWitness =
    R"({"search":{"type":"task","query":{"limit":2.0}},"ref":{"id":"r","version":"$hash"}})";

std::string putArguments(const std::string& selected = "[]", const std::string& extra = "") {
    std::string content = kContent;
    content.replace(content.find("$selected"), 9, selected);
    return ids(R"({"snapshotId":"$id","versionId":"$id2","baseRevision":0,"preferenceRevision":1,"content":)" +
               content + R"(,"witnesses":[)" + kWitness + "]" + extra + "}");
}

TEST(RemoteExtendedContract, DocumentTablesAndCopies) {
    auto document = protocol::Parse(embedded::remoteExtendedContractDocument);
    ASSERT_TRUE(document && document->isObject());
    EXPECT_EQ(document->object().size(), 45u);
    for (const auto& [name, entry] : document->object())
        EXPECT_EQ(*entry.find("schema")->findString("$schema"), "https://json-schema.org/draft/2020-12/schema") << name;

    Value contracts = remoteExtendedContracts();
    EXPECT_EQ(contracts.object().size(), 47u);
    EXPECT_EQ(remoteExtendedContract().entries().size(), 47u);
    for (const char* built : {"nimbra_discovery_preferences", "nimbra_discovery_preferences_save"}) {
        ASSERT_TRUE(contracts.find(built)) << built;
        EXPECT_FALSE(contracts.find(built)->find("schema")->find("$schema")) << built;
    }
    EXPECT_EQ(*contracts.find("nimbra_discovery_preferences_save")->findString("description"),
              "Save the current identity's explicitly reviewed discovery willingness at the original revision.");
    for (const char* bookmark :
         {"nimbra_bookmarks", "nimbra_bookmark_status", "nimbra_bookmark_command", "nimbra_bookmark_receipt"})
        EXPECT_TRUE(contracts.find(bookmark)) << bookmark;
    // Each caller gets its own copy.
    contracts.object().erase("nimbra_bookmarks");
    EXPECT_TRUE(remoteExtendedContracts().find("nimbra_bookmarks"));

    EXPECT_EQ(remoteExtendedPaths().size(), 43u);
    EXPECT_EQ(remoteChoiceActions().size(), 7u);
    for (const char* derived : {"nimbra_target_governance_get", "nimbra_moderation_get", "nimbra_moderation_event",
                                "nimbra_moderation_receipt"})
        EXPECT_FALSE(remoteExtendedPaths().contains(derived)) << derived;
    std::size_t listed = 0;
    for (const auto& [name, entry] : remoteExtendedContract().entries()) listed += remoteExtendedPaths().contains(name);
    EXPECT_EQ(listed, 43u);
}

TEST(RemoteExtendedNormalize, ValidatorsThenSchema) {
    const struct {
        const char* tool;
        std::string input;
        std::string result;
    } cases[] = {
        {"nimbra_choice_list", "{}", R"({"limit":8})"},
        {"nimbra_choice_list", R"({"limit":21})", "refused invalid_choice_snapshot_request 400"},
        {"nimbra_choice_get", R"({"snapshotId":"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF"})",
         "refused native_remote_input_invalid 400"},
        {"nimbra_choice_put", putArguments("[{\"type\":\"task\",\"id\":\"a\",\"version\":\"" + kHash + "\"}]"),
         "refused invalid_choice_snapshot_request 400"},
        {"nimbra_discovery_v2_query", ids(R"({"context":{"kind":"project","projectId":"$id"},"limit":21})"),
         "refused invalid_discovery_v2_query 409"},
        {"nimbra_discovery_v2_query", ids(R"({"context":{"kind":"project","projectId":"$id"}})"),
         ids(R"({"after":null,"context":{"kind":"project","projectId":"$id"},"limit":20,"purposes":["conversation"]})")},
        {"nimbra_discovery_preferences_save", R"({"expectedRevision":0,"preferences":{"enabled":true}})",
         R"({"expectedRevision":0,"preferences":{"enabled":true,"functions":[],"purposes":["conversation"],"temporary":null}})"},
        {"nimbra_discovery_preferences_save",
         R"({"expectedRevision":0,"preferences":{"enabled":true,"purposes":["reuse","reuse"]}})",
         "refused invalid_project_request 400"},
        {"nimbra_discovery_preferences_save", R"({"expectedRevision":0})", "refused invalid_project_request 400"},
        {"nimbra_search_v2_query", R"({"type":"worker","query":{"query":"a b c d e f g h i"}})",
         "refused invalid_search_v2_query 400"},
        {"nimbra_search_v2_query", R"({"query":{"limit":3.0},"type":"history"})",
         R"({"type":"history","query":{"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":3}})"},
        {"nimbra_moderation_query", ids(R"({"caseId":"$id","assistanceId":"$id2"})"),
         "refused native_remote_input_invalid 400"},
        {"nimbra_moderation_query", ids(R"({"caseId":"$id","assistanceId":null})"),
         "refused native_remote_input_invalid 400"},  // null passes the pair rule, not the schema
        {"nimbra_moderation_query", ids(R"({"assistanceId":"$id"})"), ids(R"({"assistanceId":"$id","limit":8})")},
        {"nimbra_bookmark_command",
         ids(R"({"operationId":"$id","reference":{"kind":"project","projectId":"$id2"},"saved":false,"expectedRevision":2147483646})"),
         ids(R"({"expectedRevision":2147483646,"operationId":"$id","reference":{"kind":"project","projectId":"$id2"},"saved":false})")},
        {"nimbra_bookmark_command",
         ids(R"({"operationId":"$id","reference":{"kind":"project","projectId":"$id2"},"saved":false,"expectedRevision":2147483647})"),
         "refused native_remote_input_invalid 400"},
        {"nimbra_builder_notices", ids(R"({"builderId":"$id"})"), ids(R"({"after":0,"builderId":"$id","limit":8})")},
        {"nimbra_target_governance_report", ids(R"({"consentId":"$id","payloadJson":""})"),
         "refused native_remote_input_invalid 400"},
        {"nimbra_builder_support_publish", ids(R"({"consentId":"$id","payloadJson":""})"),
         ids(R"({"consentId":"$id","payloadJson":""})")},
        {"nimbra_no_such_tool", "{}", "refused native_remote_input_invalid 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.input);
        EXPECT_EQ(outcome(remoteExtendedNormalize(c.tool, json(c.input))), c.result);
    }
    // A put without resolveVersionIds sends an empty list, and its content and
    // witnesses in canonical form.
    auto put = remoteExtendedNormalize("nimbra_choice_put",
                                       json(putArguments("[{\"type\":\"task\",\"id\":\"A\",\"version\":\"" + kHash +
                                                         "\"},"
                                                         "{\"type\":\"task\",\"id\":\"A\",\"version\":\"" +
                                                         kHash + "\"}]")));
    ASSERT_TRUE(put) << put.error().code();
    EXPECT_EQ(*protocol::Encode(*put->find("resolveVersionIds")), "[]");
    EXPECT_EQ(*protocol::Encode(*put->find("content")->find("localTaskRef")), "\"t\"");
    EXPECT_EQ(
        *protocol::Encode(*put->find("witnesses")),
        ids(R"([{"search":{"type":"task","query":{"view":"open","query":"","limit":2}},"ref":{"id":"r","version":"$hash"}}])"));
}

TEST(RemoteExtendedMessage, DiscoveryWillingnessLines) {
    const ChoiceScope scope{.Owner = kSubject, .Endpoint = "https://svc.example", .DeviceID = "d", .Revision = 1};
    EXPECT_EQ(
        discoveryPreferencesMessage(
            json(R"({"preferences":{"enabled":true,"purposes":["conversation"],"functions":[],"temporary":null}})"),
            scope),
        std::string("本人设置发现与联系意愿\n澄屿身份：") + kSubject +
            "\n服务：https://svc.example\n状态：开启\n用途：交流\n功能标签：不限\n临时状态：无\n"
            "此设置不会自动联系他人或上传原件。");
    EXPECT_EQ(
        discoveryPreferencesMessage(
            json(
                R"({"preferences":{"enabled":false,"purposes":["reuse","recruitment"],"functions":["go","c++"],)"
                R"("temporary":{"until":1767225600,"contact":"paused","purposes":["collaboration"],"functions":[]}}})"),
            scope),
        std::string("本人设置发现与联系意愿\n澄屿身份：") + kSubject +
            "\n服务：https://svc.example\n状态：关闭\n用途：复用、招募\n功能标签：go、c++\n"
            "临时状态：暂停联系，截止 2026-01-01 00:00:00 UTC\n临时用途：协作\n临时功能标签：不限\n"
            "此设置不会自动联系他人或上传原件。");
    // A list member that is not a list of texts counts as empty.
    EXPECT_NE(discoveryPreferencesMessage(json(R"({"preferences":{"enabled":true,"purposes":[1]}})"), scope)
                  .find("\n用途：\n"),
              std::string::npos);
}

class RemoteExtended : public testing::RemoteFamilyFixture {
protected:
    RemoteExtended()
        : RemoteFamilyFixture(
              registerExtendedRemoteTools,
              {"/v1/discovery", "/v2/discovery", "/v2/search", "/v2/choice-snapshots", "/v1/builders", "/v2/builders",
               "/v2/chat/attachments", "/v2/target-governance", "/v1/moderation", "/v2/reading-bookmarks"},
              {.timeout = 10s, .toolRuntime = true, .capabilities = R"({"elicitation":{}})"}) {}

    // Answers every question with action (accept with confirm true, or
    // decline), keeping the last message; runs meanwhile before answering.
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

    static std::string body(const Value& entry) {
        return *identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string());
    }
    static std::string structured(const Value& result) { return *protocol::Encode(*result.find("structuredContent")); }
    void clearLog() { double_->control("/control/log/clear", "{}"); }

    int asked_ = 0;
    std::string message_;
};

TEST_F(RemoteExtended, EachToolSendsItsRequest) {
    answerWith("accept");
    const std::string consent = R"("consentId":"$id","payloadJson":"{}")";
    const std::string project = R"({"kind":"project","projectId":"$id"})";
    const std::string canonicalContent =
        R"({"localVersion":1,"localTaskRef":"t","visibleRationale":"r","rationaleAuthor":"user",)"
        R"("candidateRefs":[{"type":"task","id":"A","version":"$hash"}],"selectedRefs":[],"resultRefs":[]})";
    const std::string canonicalWitness =
        R"({"search":{"type":"task","query":{"view":"open","query":"","limit":2}},"ref":{"id":"r","version":"$hash"}})";
    const struct {
        const char* tool;
        std::string arguments;
        const char* method;
        std::string path;
        std::string body;    // empty: none
        bool exact = false;  // the body's bytes, member order included
    } cases[] = {
        {"nimbra_discovery_preferences", "{}", "POST", "/v1/discovery/preferences/read", "{}"},
        {"nimbra_discovery_preferences_save", R"({"expectedRevision":0,"preferences":{"enabled":true}})", "POST",
         "/v1/discovery/preferences/save",
         R"({"expectedRevision":0,"preferences":{"enabled":true,"functions":[],"purposes":["conversation"],"temporary":null}})"},
        {"nimbra_discovery_v2_query", R"({"context":)" + project + "}", "POST", "/v2/discovery/query",
         R"({"after":null,"context":)" + project + R"(,"limit":20,"purposes":["conversation"]})"},
        {"nimbra_discovery_v2_detail",
         R"({"context":)" + project +
             R"(,"opportunityRef":{"subjectId":"$subject","projectId":"$id","statementId":"$id2"}})",
         "POST", "/v2/discovery/detail",
         R"({"context":)" + project +
             R"(,"experienceAfter":null,"experienceLimit":20,"opportunityRef":{"projectId":"$id","statementId":"$id2","subjectId":"$subject"},"purposes":["conversation"]})"},
        {"nimbra_search_v2_query", R"({"query":{"limit":5.0,"query":"  Fix the build "},"type":"task"})", "POST",
         "/v2/search/query", R"({"type":"task","query":{"view":"open","query":"Fix the build","limit":5}})", true},
        {"nimbra_search_v2_reference", R"({"ref":{"version":"$hash","id":"r"},"search":{"type":"history","query":{}}})",
         "POST", "/v2/search/reference",
         R"({"search":{"type":"history","query":{"query":"","timeWindow":{"kind":"all-visible"},"after":null,"limit":8}},"ref":{"id":"r","version":"$hash"}})",
         true},
        {"nimbra_choice_preferences", "{}", "POST", "/v2/choice-snapshots/preferences/read", "{}"},
        {"nimbra_choice_preferences_save",
         R"({"endpoint":"https://svc.example","expectedRevision":1,"enabled":true,"snapshotIds":["$id"]})", "POST",
         "/v2/choice-snapshots/preferences/save",
         R"({"enabled":true,"endpoint":"https://svc.example","expectedRevision":1,"snapshotIds":["$id"]})"},
        {"nimbra_choice_put", putArguments(), "POST", "/v2/choice-snapshots/put",
         R"({"baseRevision":0,"content":)" + canonicalContent +
             R"(,"preferenceRevision":1,"resolveVersionIds":[],"snapshotId":"$id","versionId":"$id2","witnesses":[)" +
             canonicalWitness + "]}"},
        {"nimbra_choice_get", R"({"snapshotId":"$id"})", "POST", "/v2/choice-snapshots/get", R"({"snapshotId":"$id"})"},
        {"nimbra_choice_receipt", R"({"snapshotId":"$id","versionId":"$id2","requestHash":"$hash"})", "POST",
         "/v2/choice-snapshots/receipt", R"({"requestHash":"$hash","snapshotId":"$id","versionId":"$id2"})"},
        {"nimbra_choice_list", "{}", "POST", "/v2/choice-snapshots/list", R"({"limit":8})"},
        {"nimbra_choice_delete", R"({"snapshotId":"$id","expectedRevision":3})", "POST", "/v2/choice-snapshots/delete",
         R"({"expectedRevision":3,"snapshotId":"$id"})"},
        {"nimbra_builder_support_read", R"({"builderId":"$id"})", "POST", "/v2/builders/support/read",
         R"({"builderId":"$id"})"},
        {"nimbra_builder_support_publish", "{" + consent + "}", "POST", "/v2/builders/support/events",
         "{" + consent + "}"},
        {"nimbra_builder_pack_export", R"({"builderId":"$id","manifestId":"$id2"})", "POST", "/v2/builders/pack/export",
         R"({"builderId":"$id","manifestId":"$id2"})"},
        {"nimbra_builder_read", R"({"builderId":"$id"})", "POST", "/v1/builders/read", R"({"builderId":"$id"})"},
        {"nimbra_builder_owned", "{}", "POST", "/v1/builders/owned/query", R"({"limit":8})"},
        {"nimbra_builder_receipt", R"({"builderId":"$id","eventId":"$id2","payloadHash":"$hash"})", "POST",
         "/v1/builders/events/receipt", R"({"builderId":"$id","eventId":"$id2","payloadHash":"$hash"})"},
        {"nimbra_builder_notices", R"({"builderId":"$id"})", "POST", "/v1/builders/notices/query",
         R"({"after":0,"builderId":"$id","limit":8})"},
        {"nimbra_worker_pack_manifest", R"({"builderId":"$id","manifestId":"$id2","manifestHash":"$hash"})", "POST",
         "/v2/builders/pack/manifest", R"({"builderId":"$id","manifestHash":"$hash","manifestId":"$id2"})"},
        {"nimbra_worker_pack_candidates", "{}", "POST", "/v2/builders/pack-uses/candidates", R"({"limit":5})"},
        {"nimbra_worker_pack_use_record", "{" + consent + "}", "POST", "/v2/builders/pack-uses/events",
         "{" + consent + "}"},
        {"nimbra_worker_pack_use_read", R"({"id":"$id","version":3})", "POST", "/v2/builders/pack-uses/read",
         R"({"id":"$id","version":3})"},
        {"nimbra_worker_pack_uses", "{}", "POST", "/v2/builders/pack-uses/query", R"({"limit":10})"},
        {"nimbra_worker_pack_use_receipt", R"({"operationId":"$id","payloadHash":"$hash"})", "POST",
         "/v2/builders/pack-uses/receipt", R"({"operationId":"$id","payloadHash":"$hash"})"},
        {"nimbra_attachment_config", "{}", "POST", "/v2/chat/attachments/config", "{}"},
        {"nimbra_attachment_read", R"({"attachmentId":"$id"})", "POST", "/v2/chat/attachments/read",
         R"({"attachmentId":"$id"})"},
        {"nimbra_attachment_owned", R"({"roomId":"$id"})", "POST", "/v2/chat/attachments/query",
         R"({"limit":50,"roomId":"$id"})"},
        {"nimbra_attachment_revoke", R"({"attachmentId":"$id","agentGrantId":"$id2"})", "POST",
         "/v2/chat/attachments/revoke", R"({"agentGrantId":"$id2","attachmentId":"$id"})"},
        {"nimbra_target_governance_config", "{}", "GET", "/v2/target-governance/config", ""},
        {"nimbra_target_governance_target", R"({"type":"room","id":"$id"})", "POST", "/v2/target-governance/target",
         R"({"id":"$id","type":"room"})"},
        {"nimbra_target_governance_query", "{}", "POST", "/v2/target-governance/query", R"({"limit":20})"},
        {"nimbra_target_governance_get", R"({"reportId":"$id"})", "GET", "/v2/target-governance/$id", ""},
        {"nimbra_target_governance_report", "{" + consent + "}", "POST", "/v2/target-governance/reports",
         "{" + consent + "}"},
        {"nimbra_target_governance_event", "{" + consent + "}", "POST", "/v2/target-governance/events",
         "{" + consent + "}"},
        {"nimbra_target_governance_receipt", R"({"eventId":"$id","payloadHash":"$hash"})", "POST",
         "/v2/target-governance/receipt", R"({"eventId":"$id","payloadHash":"$hash"})"},
        {"nimbra_moderation_config", "{}", "POST", "/v1/moderation/config", "{}"},
        {"nimbra_moderation_query", R"({"caseId":"$id"})", "POST", "/v1/moderation/reports/query",
         R"({"caseId":"$id","limit":8})"},
        {"nimbra_moderation_get", R"({"reportId":"$id"})", "POST", "/v1/moderation/reports/$id/read", "{}"},
        {"nimbra_moderation_report", "{" + consent + "}", "POST", "/v1/moderation/reports", "{" + consent + "}"},
        {"nimbra_moderation_event", R"({"reportId":"$id2",)" + consent + "}", "POST",
         "/v1/moderation/reports/$id2/events", "{" + consent + "}"},
        {"nimbra_moderation_receipt", R"({"reportId":"$id2","eventId":"$id","payloadHash":"$hash"})", "POST",
         "/v1/moderation/reports/$id2/receipt", R"({"eventId":"$id","payloadHash":"$hash"})"},
        {"nimbra_bookmarks", "{}", "POST", "/v2/reading-bookmarks/query", R"({"limit":20})"},
        {"nimbra_bookmark_status", R"({"reference":{"kind":"person","subjectId":"$subject"}})", "POST",
         "/v2/reading-bookmarks/status", R"({"reference":{"kind":"person","subjectId":"$subject"}})"},
        {"nimbra_bookmark_command",
         R"({"operationId":"$id","reference":{"kind":"chat-message","roomId":"$id","messageId":"$id2"},"saved":true,"expectedRevision":0})",
         "POST", "/v2/reading-bookmarks/command",
         R"({"expectedRevision":0,"operationId":"$id","reference":{"kind":"chat-message","messageId":"$id2","roomId":"$id"},"saved":true})"},
        {"nimbra_bookmark_receipt", R"({"operationId":"$id","payloadHash":"$hash"})", "POST",
         "/v2/reading-bookmarks/receipt", R"({"operationId":"$id","payloadHash":"$hash"})"},
    };
    std::set<std::string> covered;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        covered.insert(c.tool);
        clearLog();
        Value result = client_->call(c.tool, ids(c.arguments).c_str());
        EXPECT_FALSE(result.find("isError")) << structured(result);
        auto calls = sent();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].find("method")->string(), c.method);
        EXPECT_EQ(calls[0].find("path")->string(), ids(c.path));
        if (c.body.empty()) {
            EXPECT_EQ(body(calls[0]), "");
        } else if (c.exact) {
            EXPECT_EQ(body(calls[0]), ids(c.body));
        } else {
            EXPECT_EQ(json(body(calls[0])), json(ids(c.body))) << body(calls[0]);
        }
    }
    EXPECT_EQ(covered.size(), 47u);
    EXPECT_EQ(asked_, 3);  // the three reviewed writes, once each

    // Its schema lets an empty payload through, but the connection's upload
    // gate reads every payloadJson as an object and holds this one back.
    clearLog();
    Value empty =
        client_->call("nimbra_builder_support_publish", ids(R"({"consentId":"$id","payloadJson":""})").c_str());
    EXPECT_EQ(structured(empty), R"({"error":"local_upload_payload_invalid","mayNeedReceiptReconciliation":false})");
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteExtended, RefusedInputsSendNothing) {
    const struct {
        const char* tool;
        std::string arguments;
        const char* error;
    } cases[] = {
        // The schema refuses before any validator runs.
        {"nimbra_discovery_v2_query", R"({"context":{"kind":"project","projectId":"$id"},"limit":21})",
         "native_remote_input_invalid"},
        {"nimbra_moderation_query", R"({"caseId":"$id","assistanceId":"$id2"})", "native_remote_input_invalid"},
        {"nimbra_bookmark_command",
         R"({"operationId":"$id","reference":{"kind":"person","subjectId":"$subject"},"saved":true,"expectedRevision":2147483647})",
         "native_remote_input_invalid"},
        {"nimbra_search_v2_query", R"({"type":"hub","query":{"query":"1 2 3 4 5 6 7 8 9"}})",
         "invalid_search_v2_query"},
        {"nimbra_discovery_v2_detail",
         R"({"context":{"kind":"project","projectId":"$id"},"opportunityRef":{"sourceKind":"project","subjectId":"$subject","projectId":"$id","documentEventId":"$id","policyEventId":"$id","x":1}})",
         "native_remote_input_invalid"},
        {"nimbra_discovery_v2_query", R"({"context":{"kind":"ephemeral","title":" ","functions":["a"]}})",
         "invalid_discovery_v2_query"},
        {"nimbra_choice_put", putArguments(ids(R"([{"type":"task","id":"B","version":"$hash"}])")),
         "invalid_choice_snapshot_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        Value result = client_->call(c.tool, ids(c.arguments).c_str());
        ASSERT_TRUE(result.find("isError"));
        EXPECT_EQ(*result.find("structuredContent")->findString("error"), c.error) << structured(result);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteExtended, OnlyAWriteWithAnOpenOutcomeMayNeedReconciliation) {
    double_->fault("POST", "/v2/choice-snapshots/put", R"("apply":true,"drop":true,"times":1)");
    Value put = client_->call("nimbra_choice_put", putArguments().c_str());
    ASSERT_TRUE(put.find("isError"));
    EXPECT_TRUE(put.find("structuredContent")->find("mayNeedReceiptReconciliation")->asBool()) << structured(put);
    double_->fault("POST", "/v2/choice-snapshots/get", R"("apply":true,"drop":true,"times":1)");
    Value get = client_->call("nimbra_choice_get", ids(R"({"snapshotId":"$id"})").c_str());
    ASSERT_TRUE(get.find("isError"));
    EXPECT_FALSE(get.find("structuredContent")->find("mayNeedReceiptReconciliation")->asBool()) << structured(get);
}

TEST_F(RemoteExtended, TheDiscoverySaveShowsItsLinesAndSendsTheCanonicalWish) {
    answerWith("accept");
    Value result = client_->call("nimbra_discovery_preferences_save",
                                 R"({"expectedRevision":2,"preferences":{"enabled":true,"functions":[" go "]}})");
    ASSERT_FALSE(result.find("isError")) << structured(result);
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(message_.starts_with(std::string("本人设置发现与联系意愿\n澄屿身份：") + identity_.subject +
                                     "\n服务：" + double_->endpoint() +
                                     "\n状态：开启\n用途：交流\n功能标签：go\n临时状态：无\n"
                                     "此设置不会自动联系他人或上传原件。"))
        << message_;
    auto calls = sent();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(
        json(body(calls[0])),
        json(
            R"({"expectedRevision":2,"preferences":{"enabled":true,"functions":["go"],"purposes":["conversation"],"temporary":null}})"));

    clearLog();
    answerWith("decline");
    Value declined =
        client_->call("nimbra_discovery_preferences_save", R"({"expectedRevision":2,"preferences":{"enabled":false}})");
    EXPECT_EQ(structured(declined), R"({"sideEffect":false,"state":"declined"})");
    EXPECT_EQ(asked_, 2);
    EXPECT_TRUE(sent().empty());

    // A wish the service would refuse is refused before the question.
    Value repeated =
        client_->call("nimbra_discovery_preferences_save",
                      R"({"expectedRevision":2,"preferences":{"enabled":true,"purposes":["reuse","reuse"]}})");
    EXPECT_EQ(structured(repeated), R"({"error":"invalid_project_request"})");
    EXPECT_EQ(asked_, 2);
    EXPECT_TRUE(sent().empty());
}

TEST_F(RemoteExtended, ChoiceWritesAreCheckedBeforeTheQuestionAndNamedForWhatTheyDo) {
    answerWith("accept");
    Value refused =
        client_->call("nimbra_choice_preferences_save",
                      R"({"endpoint":"https://svc.example","expectedRevision":1,"enabled":true,"snapshotIds":[]})");
    EXPECT_EQ(structured(refused), R"({"error":"invalid_choice_snapshot_request"})");
    EXPECT_EQ(asked_, 0);

    Value deleted =
        client_->call("nimbra_choice_delete", ids(R"({"snapshotId":"$id","expectedRevision":1.0})").c_str());
    ASSERT_FALSE(deleted.find("isError")) << structured(deleted);
    EXPECT_EQ(asked_, 1);
    EXPECT_TRUE(message_.starts_with("删除所选的选择记录。")) << message_;
    EXPECT_EQ(message_.find("保存所选设置"), std::string::npos) << message_;

    Value saved =
        client_->call("nimbra_choice_preferences_save",
                      R"({"endpoint":"https://svc.example","expectedRevision":1,"enabled":false,"snapshotIds":[]})");
    ASSERT_FALSE(saved.find("isError")) << structured(saved);
    EXPECT_TRUE(message_.starts_with("保存所选设置。")) << message_;
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(RemoteExtended, AScopeChangedDuringTheChoiceIsRefused) {
    answerWith("accept", [this] {
        std::string text = identity_.selection;
        text.replace(text.find(R"("revision":1)"), 12, R"("revision":2)");
        test::writeFile(connectionRecordPath(dir_.path(), "native-selection:" + double_->endpoint()), text);
    });
    Value result = client_->call("nimbra_choice_delete", ids(R"({"snapshotId":"$id","expectedRevision":1})").c_str());
    ASSERT_TRUE(result.find("isError"));
    EXPECT_EQ(structured(result), R"({"error":"native_choice_binding_changed"})");
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace nimbra::native
