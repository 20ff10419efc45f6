// The integration pack through the local-only tool server: registration,
// input normalisation, the drafts, privacy and settings flows, the menu and
// the refusals, each against a fresh data directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/history/history_capture.h"
#include "native/integration/integration_menu.h"
#include "native/integration/integration_pack.h"
#include "native/integration/integration_values.h"
#include "native/server/tool_server.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/tool/result_budget.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kForm = R"({"elicitation":{"form":{}}})";
constexpr const char* kConfirm = R"({"confirmation":"I_CONFIRM_LOCAL_NIMBRA_INITIALIZATION"})";

class IntegrationPack : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::move(newLocalToolServer(*NewStore(dir_.path(), "")).value());
        client_ = std::make_unique<native::testing::TestClient>(server_->server(), "2025-06-18", kForm);
        client_->onRequest([this](const std::string& method, const Value& params) {
            EXPECT_EQ(method, "elicitation/create");
            asked_.push_back(*params.findString("message"));
            return Value(Object{
                {"result", Value(Object{{"action", Value(answer_)}, {"content", Value(Object{{"confirm", true}})}})}});
        });
    }
    void TearDown() override { server_->Close(); }

    // The structured answer, with "error" holding the code of a failure.
    Value call(const std::string& tool, const std::string& args = "{}") {
        // One line on the wire, whatever the layout of the fixture text.
        const std::string line = *protocol::Encode(*protocol::Parse(args, {.keepUnpairedSurrogates = true}));
        Value result = client_->call(tool, line.c_str());
        const Value* content = result.find("structuredContent");
        return content != nullptr ? *content : Value();
    }
    std::string error(const std::string& tool, const std::string& args = "{}") {
        const Value result = call(tool, args);
        const std::string* code = result.findString("error");
        return code != nullptr ? *code : "none";
    }
    Value initialize() {
        Value result = call("nimbra_integration_initialize", kConfirm);
        EXPECT_EQ(result.find("error"), nullptr) << *protocol::Encode(result);
        return result;
    }
    Value state() {
        return *protocol::Parse(test::readFile(dir_ / "nimbra-local-state.json"), {.keepUnpairedSurrogates = true});
    }
    std::size_t listSize(std::string_view name) { return state().find(name)->array().size(); }
    std::string newCase(const std::string& title = "Flaky build") {
        Value draft = call("nimbra_case_create_escalation_draft",
                           R"({"title":")" + title + R"(","failureSummary":"The linker fails at random"})");
        return *draft.findString("id");
    }

    test::TempDir dir_;
    std::unique_ptr<ToolServer> server_;
    std::unique_ptr<native::testing::TestClient> client_;
    std::vector<std::string> asked_;
    std::string answer_ = "accept";
};

TEST_F(IntegrationPack, RegistersTheNamesOfTheContractLastAndOnce) {
    std::vector<std::string> names;
    const Value listed = client_->listTools();
    for (const Value& tool : listed.find("tools")->array()) names.push_back(*tool.findString("name"));
    const std::vector<std::string> pack = integrationToolNames();
    ASSERT_GE(names.size(), pack.size());
    EXPECT_TRUE(std::equal(pack.begin(), pack.end(), names.end() - static_cast<std::ptrdiff_t>(pack.size())));
    EXPECT_TRUE(std::is_sorted(pack.begin(), pack.end()));
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size());
    EXPECT_EQ(integrationContract().object().size(), 34u);
    // Only the texts judged after trimming lose their upper bound.
    Value schema = integrationRegistrationSchema("nimbra_case_create_escalation_draft");
    EXPECT_EQ(schema.find("properties")->find("title")->find("maxLength"), nullptr);
    EXPECT_NE(schema.find("properties")->find("title")->find("minLength"), nullptr);
    EXPECT_NE(integrationRegistrationSchema("nimbra_local_upload_privacy_set")
                  .find("properties")
                  ->find("nimbraId")
                  ->find("maxLength"),
              nullptr);
}

TEST_F(IntegrationPack, NormalisesInputByTrimmingDefaultsAndDroppingUnknownMembers) {
    initialize();
    const std::string letters(118, 'a');
    const std::string spaces(5, ' ');
    Value long_ = call("nimbra_case_create_escalation_draft", R"({"title":")" + spaces + letters + spaces +
                                                                  R"(","failureSummary":"  eight chars  ","extra":1})");
    EXPECT_EQ(*long_.findString("title"), letters);
    EXPECT_EQ(*long_.findString("failureSummary"), "eight chars");
    EXPECT_EQ(long_.find("extra"), nullptr);
    EXPECT_EQ(error("nimbra_case_create_escalation_draft", R"({"title":"  ab  ","failureSummary":"long enough"})"),
              "local_integration_input_invalid");
    EXPECT_EQ(error("nimbra_local_upload_privacy_set", R"({"level":"local-only","extra":1})"),
              "local_integration_input_invalid");
    EXPECT_EQ(error("nimbra_local_upload_privacy_get", R"({"x":1})"), "local_integration_input_invalid");

    Value approaches =
        call("nimbra_case_create_escalation_draft",
             R"({"title":"Approaches","failureSummary":"Trimmed approaches","attemptedApproaches":[" one ","two"]})");
    EXPECT_EQ(*approaches.find("attemptedApproaches"), Value(protocol::Array{"one", "two"}));

    // An unpaired surrogate survives trimming and is stored as UTF-16 text.
    Value lone = call("nimbra_case_create_escalation_draft",
                      R"({"title":" \ud800abc ","failureSummary":"lone surrogate in the title"})");
    ASSERT_EQ(lone.find("error"), nullptr);
    EXPECT_NE(test::readFile(dir_ / "nimbra-local-state.json").find(R"("title":"\ud800abc")"), std::string::npos);
    Value listing = call("nimbra_history_list_local_drafts", R"({"limit":1})");
    EXPECT_EQ(*listing.find("cases")->array()[0].findString("id"), *lone.findString("id"));
}

TEST_F(IntegrationPack, CaseDisclosureAndProofFlow) {
    initialize();
    const std::string caseId = newCase();
    Value plan =
        call("nimbra_case_preview_disclosure",
             R"({"caseId":")" + caseId + R"(","include":["verification_note","failure_summary","verification_note"]})");
    EXPECT_EQ(*plan.findString("recipient"), "selected-future-resolver");
    EXPECT_EQ(*plan.findString("purpose"), "private AI Coding review");
    EXPECT_EQ(*plan.find("include"), Value(protocol::Array{"verification_note", "failure_summary"}));
    EXPECT_TRUE(plan.findString("id")->starts_with("disclosure_"));
    EXPECT_EQ(plan.findString("id")->size(), std::string("disclosure_").size() + 32);
    const auto created = *parseDateTime(*plan.findString("createdAt"));
    EXPECT_EQ(*parseDateTime(*plan.findString("expiresAt")) - created, std::chrono::hours(24));
    Value month = call("nimbra_case_preview_disclosure", R"({"caseId":")" + caseId + R"(","expiresInHours":720})");
    EXPECT_EQ(*parseDateTime(*month.findString("expiresAt")) - *parseDateTime(*month.findString("createdAt")),
              std::chrono::hours(720));

    const std::string confirm = R"({"caseId":")" + caseId + R"(","disclosurePlanId":")" + *plan.findString("id") +
                                R"(","verificationNote":"  the fix holds on CI  "})";
    Value proof = call("nimbra_case_confirm_local_proof_draft", confirm);
    EXPECT_EQ(*proof.find("consentGrant")->findString("status"), "active");
    EXPECT_EQ(*proof.find("localProofDraft")->findString("verificationNote"), "the fix holds on CI");
    Value again = call("nimbra_case_confirm_local_proof_draft", confirm);
    EXPECT_NE(*again.find("consentGrant")->findString("id"), *proof.find("consentGrant")->findString("id"));
    EXPECT_EQ(listSize("consentGrants"), 2u);
    EXPECT_EQ(listSize("localProofDrafts"), 2u);
    Value listing = call("nimbra_history_list_local_drafts");
    EXPECT_EQ(*listing.find("cases")->array()[0].findString("status"), "local-proof-draft");
    EXPECT_EQ(*listing.find("disclosurePlans")->array()[1].findString("status"), "confirmed");

    const std::string grant = *proof.find("consentGrant")->findString("id");
    Value revoked = call("nimbra_consent_revoke", R"({"consentGrantId":")" + grant + R"("})");
    EXPECT_EQ(*revoked.findString("status"), "revoked");
    const std::size_t events = listSize("auditEvents");
    Value twice = call("nimbra_consent_revoke", R"({"consentGrantId":")" + grant + R"("})");
    EXPECT_EQ(twice, revoked);
    EXPECT_EQ(listSize("auditEvents"), events);
}

TEST_F(IntegrationPack, AFailedConfirmationRecordsNothing) {
    initialize();
    const std::string first = newCase("First case");
    const std::string other = newCase("Other case");
    Value plan = call("nimbra_case_preview_disclosure", R"({"caseId":")" + first + R"("})");
    const std::string before = test::readFile(dir_ / "nimbra-local-state.json");
    struct Case {
        std::string args;
        const char* code;
    };
    const std::string planId = *plan.findString("id");
    const Case cases[] = {
        {R"({"caseId":")" + other + R"(","disclosurePlanId":")" + planId + R"(","verificationNote":"a long note"})",
         "local_consent_case_mismatch"},
        {R"({"caseId":")" + first + R"(","disclosurePlanId":")" + planId + R"(","verificationNote":"   short    "})",
         "local_integration_input_invalid"},
        {R"({"caseId":")" + first + R"(","disclosurePlanId":"disclosure_unknown","verificationNote":"a long note"})",
         "local_integration_record_not_found"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error("nimbra_case_confirm_local_proof_draft", c.args), c.code);
        EXPECT_EQ(test::readFile(dir_ / "nimbra-local-state.json"), before) << c.code;
    }
    // An expired plan is refused, whatever its stored expiry says.
    Value stateValue = state();
    stateValue.object()["disclosurePlans"].array()[0].object()["expiresAt"] = Value("not a time");
    test::writeFile(dir_ / "nimbra-local-state.json", *protocol::Encode(stateValue));
    EXPECT_EQ(error("nimbra_case_confirm_local_proof_draft", R"({"caseId":")" + first + R"(","disclosurePlanId":")" +
                                                                 planId + R"(","verificationNote":"a long note"})"),
              "local_disclosure_expired");
}

TEST_F(IntegrationPack, ListingIsNewestFirstAndCutPerList) {
    initialize();
    std::vector<std::string> ids;
    for (int i = 0; i < 25; ++i) ids.push_back(newCase("Case number " + std::to_string(i)));
    // A host that carries the whole listing gets the last twenty of each list.
    native::testing::TestClient opencode(server_->server(), "2025-06-18", "{}",
                                         R"({"name":"opencode","version":"1.19.5"})");
    Value listing = *opencode.call("nimbra_history_list_local_drafts", "{}").find("structuredContent");
    const auto& cases = listing.find("cases")->array();
    ASSERT_EQ(cases.size(), 20u);
    EXPECT_EQ(*cases.front().findString("id"), ids.back());
    EXPECT_EQ(*cases.back().findString("id"), ids[5]);
    EXPECT_EQ(listing.find("auditEvents")->array().size(), 20u);
    EXPECT_EQ(listing.find("consentGrants")->array().size(), 0u);
    EXPECT_EQ(*listing.find("recoveryRequired"), Value(false));
    // A client whose cut is not known gets the newest drafts its budget holds,
    // exactly the listing of that smaller limit, never a refusal.
    Value shorter = call("nimbra_history_list_local_drafts");
    ASSERT_EQ(shorter.find("error"), nullptr) << *protocol::Encode(shorter);
    const std::size_t n = shorter.find("cases")->array().size();
    EXPECT_GE(n, 1u);
    EXPECT_LT(n, 20u);
    EXPECT_EQ(*shorter.find("cases")->array().front().findString("id"), ids.back());
    EXPECT_LE(modelReadBytes(mcp::KnownClient::Unknown, shorter), kCarefulResultBudget);
    EXPECT_EQ(shorter, call("nimbra_history_list_local_drafts", "{\"limit\":" + std::to_string(n) + "}"));
}

TEST_F(IntegrationPack, ADraftAtItsFieldLimitsIsASuccessWrittenOnceAndListed) {
    initialize();
    // Chinese texts at every limit: the title, the summary and eight attempts.
    auto chinese = [](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += "链";
        return out;
    };
    std::string attempts = "[";
    for (int i = 0; i < 8; ++i) attempts += std::string(i ? "," : "") + "\"" + chinese(240) + "\"";
    attempts += "]";
    const std::string arguments = R"({"title":")" + chinese(120) + R"(","failureSummary":")" + chinese(1200) +
                                  R"(","attemptedApproaches":)" + attempts + "}";
    const std::size_t before = listSize("cases");
    Value draft = call("nimbra_case_create_escalation_draft", arguments);
    ASSERT_EQ(draft.find("error"), nullptr) << protocol::Encode(draft)->substr(0, 300);
    ASSERT_NE(draft.findString("id"), nullptr);
    EXPECT_EQ(listSize("cases"), before + 1);
    // The listing holds it, never a refusal.
    Value listing = call("nimbra_history_list_local_drafts");
    ASSERT_EQ(listing.find("error"), nullptr) << protocol::Encode(listing)->substr(0, 300);
    EXPECT_EQ(*listing.find("cases")->array().front().findString("id"), *draft.findString("id"));
}

TEST_F(IntegrationPack, GatesEveryRecordOnInitializationModulesAndRecovery) {
    EXPECT_EQ(error("nimbra_identity_status"), "local_integration_not_initialized");
    EXPECT_EQ(error("nimbra_history_list_local_drafts"), "local_integration_not_initialized");
    // Modules without the case workspace.
    Value minimal = call("nimbra_integration_initialize",
                         R"({"confirmation":"I_CONFIRM_LOCAL_NIMBRA_INITIALIZATION","modules":["nimbra-id"]})");
    ASSERT_EQ(minimal.find("error"), nullptr) << *protocol::Encode(minimal);
    EXPECT_EQ(error("nimbra_case_create_escalation_draft", R"({"title":"A case","failureSummary":"Not enabled"})"),
              "local_integration_module_not_enabled");
    Value status = call("nimbra_identity_status");
    EXPECT_EQ(*status.find("counts")->find("cases"), Value(0));
    EXPECT_EQ(*call("nimbra_identity_describe_xqid").find("description")->findString("format"), "xqid-32-v1");

    test::writeFile(dir_ / ".nimbra-reset.json", "{}");
    EXPECT_EQ(error("nimbra_identity_status"), "local_recovery_required");
    EXPECT_EQ(error("nimbra_case_create_escalation_draft", R"({"title":"A case","failureSummary":"Journal left"})"),
              "local_work_identity_recovery_required");
    EXPECT_EQ(*call("nimbra_local_upload_privacy_get").find("recoveryRequired"), Value(true));
}

TEST_F(IntegrationPack, RefusesAChangeThatWouldOutgrowTheStateDocument) {
    initialize();
    Value stateValue = state();
    stateValue.object()["padding"] = Value(std::string(8 * 1024 * 1024 - 20000, 'x'));
    test::writeFile(dir_ / "nimbra-local-state.json", *protocol::Encode(stateValue));
    const std::string before = test::readFile(dir_ / "nimbra-local-state.json");
    const std::string big(1200, 'y');
    for (int i = 0; i < 20; ++i) {
        std::string code =
            error("nimbra_case_create_escalation_draft", R"({"title":"Big case","failureSummary":")" + big + R"("})");
        if (code == "local_integration_state_full") {
            SUCCEED();
            EXPECT_EQ(*call("nimbra_integration_status").find("initialized"), Value(true));
            return;
        }
        ASSERT_EQ(code, "none");
    }
    FAIL() << "the document grew past what its readers accept";
}

TEST_F(IntegrationPack, PrivacyLevelAndSettingsThroughThePersonsChoice) {
    Value fresh = call("nimbra_local_upload_privacy_get");
    EXPECT_EQ(*fresh.find("nimbraId"), Value(nullptr));
    EXPECT_EQ(*fresh.find("initialized"), Value(false));
    EXPECT_EQ(*fresh.find("settings")->findString("level"), "local-only");
    EXPECT_EQ(error("nimbra_local_upload_privacy_set", R"({"level":"work-content"})"), "local_identity_required");

    initialize();
    Value set = call("nimbra_local_upload_privacy_set", R"({"level":"work-content"})");
    EXPECT_EQ(*set.find("settings")->findString("level"), "work-content");
    EXPECT_EQ(asked_.back(), "保存所选本机设置。\n" + asked_.back().substr(asked_.back().find('\n') + 1));
    const std::size_t events = listSize("auditEvents");
    const Value revision = *state().find("uploadPrivacy")->find("revision");
    for (std::size_t repeat = 1; repeat <= 3; ++repeat) {  // each repeat is recorded; the revision stays
        Value same = call("nimbra_local_upload_privacy_set", R"({"level":"work-content"})");
        EXPECT_EQ(*same.find("settings")->find("revision"), revision);
        EXPECT_EQ(listSize("auditEvents"), events + repeat);
        const Value now = state();
        const Value& last = now.find("auditEvents")->array().back();
        EXPECT_EQ(*last.findString("action"), "upload_privacy.changed");
        EXPECT_EQ(*last.find("details")->findString("level"), "work-content");
    }
    EXPECT_EQ(*state().find("uploadPrivacy")->find("revision"), revision);
    EXPECT_EQ(error("nimbra_local_upload_privacy_set", R"({"level":"local-only","nimbraId":"XQID1other"})"),
              "local_identity_mismatch");

    const std::string save =
        R"({"choiceId":"3f2c8a4e-1b2d-4c3e-8f40-5a6b7c8d9e0f","level":"conversation-archive","conversationMode":"local",
            "sessions":[{"host":"codex","sessionId":"s-1"}],"autoCleanAfterDays":null})";
    EXPECT_EQ(call("nimbra_local_settings_save", save), Value(Object{{"saved", Value(true)}}));
    Value privacy = call("nimbra_local_upload_privacy_get");
    EXPECT_EQ(*privacy.find("settings")->findString("level"), "conversation-archive");
    EXPECT_EQ(*privacy.find("settings")->find("includeFullConversations"), Value(false));
    EXPECT_EQ(*call("nimbra_local_archive_settings").find("settings")->find("enabled"), Value(true));
    const std::string stateBefore = test::readFile(dir_ / "nimbra-local-state.json");
    EXPECT_EQ(call("nimbra_local_settings_save", save), Value(Object{{"saved", Value(true)}}));
    EXPECT_EQ(test::readFile(dir_ / "nimbra-local-state.json"), stateBefore);

    std::string other = save;
    other.replace(other.find("conversation-archive"), std::string("conversation-archive").size(), "work-content");
    EXPECT_EQ(error("nimbra_local_settings_save", other), "local_settings_original_choice_changed");
    EXPECT_EQ(
        error(
            "nimbra_local_settings_save",
            R"({"choiceId":"4f2c8a4e-1b2d-4c3e-8f40-5a6b7c8d9e0f","level":"conversation-archive","conversationMode":"cloud",
                        "targetAccountId":"5f2c8a4e-1b2d-4c3e-8f40-5a6b7c8d9e0f","sessions":[{"host":"codex","sessionId":"s-1"}],"autoCleanAfterDays":null})"),
        "account_target_unavailable");
    EXPECT_EQ(
        error("nimbra_local_settings_save",
              R"({"choiceId":"6f2c8a4e-1b2d-4c3e-8f40-5a6b7c8d9e0f","level":"local-only","conversationMode":"local",
                        "sessions":[],"autoCleanAfterDays":null})"),
        "local_settings_invalid");

    answer_ = "decline";
    Value declined = call("nimbra_local_upload_privacy_set", R"({"level":"local-only"})");
    EXPECT_EQ(*declined.findString("state"), "declined");
    EXPECT_EQ(*call("nimbra_local_upload_privacy_get").find("settings")->findString("level"), "conversation-archive");
}

TEST_F(IntegrationPack, WorkUploadPreviewProjectsTheOwnersWorkBySavedLevel) {
    const std::string args = R"({"host":"codex","sessionId":"s1","nimbraId":"XQID1someoneelse"})";
    EXPECT_EQ(error("nimbra_local_work_upload_preview", args), "local_identity_required");
    initialize();
    EXPECT_EQ(error("nimbra_local_work_upload_preview", args), "local_work_upload_source_required");
    WorkObservationInput observation{
        .host = "codex",
        .sessionId = "s1",
        .sourceId = "src",
        .kind = "message",
        .source = WorkSource{.kind = "host-event", .messageId = "m1"},
        .content = WorkContent{.excerpt = "hello", .retained = "excerpt", .availableFromHost = true},
    };
    auto observed = ObserveWork(Context::background(), *NewStore(dir_.path(), ""), observation);
    ASSERT_TRUE(observed) << observed.error().text();
    Value local = call("nimbra_local_work_upload_preview", args);
    EXPECT_EQ(*local.find("data"), Value(nullptr));
    call("nimbra_local_upload_privacy_set", R"({"level":"history-overview"})");
    Value overview = call("nimbra_local_work_upload_preview", args);
    const Value& data = *overview.find("data");
    EXPECT_EQ(*data.find("nimbraId"), *state().find("auditEvents")->array()[0].find("subjectId"));
    EXPECT_EQ(*data.find("source")->findString("host"), "codex");
    EXPECT_EQ(data.find("observations"), nullptr);
    // The work carries a title from its first message, and one observation.
    EXPECT_EQ(*overview.find("omittedDataTypes"), Value(protocol::Array{"work-summary", "work-content"}));
    EXPECT_EQ(*overview.find("uploadStarted"), Value(false));
}

TEST_F(IntegrationPack, ArchiveUploadPreviewOnlyForASelectedFullConversation) {
    initialize();
    const std::string save = R"({"choiceId":"7f2c8a4e-1b2d-4c3e-8f40-5a6b7c8d9e0f","level":"conversation-archive",
        "conversationMode":"local","sessions":[{"host":"codex","sessionId":"s1"}],"autoCleanAfterDays":null})";
    ASSERT_EQ(call("nimbra_local_settings_save", save), Value(Object{{"saved", Value(true)}}));
    const Store store = *NewStore(dir_.path(), "");
    auto captured = CaptureArchiveMessage(
        Context::background(), store,
        *decodeArchiveCapture(R"({"host":"codex","sessionId":"s1","messageId":"m1","message":{"text":"hello"}})"));
    ASSERT_TRUE(captured) << captured.error().text();
    Value sessions = *ArchiveList(Context::background(), store, ArchiveQuery{});
    const std::string id = *sessions.find("items")->array()[0].findString("archiveSessionId");
    const std::string args = R"({"archiveSessionId":")" + id + R"("})";

    EXPECT_EQ(error("nimbra_local_archive_upload_preview", args), "upload_privacy_conversation_scope_not_allowed");
    call("nimbra_local_upload_privacy_set",
         R"({"level":"conversation-archive","includeFullConversations":true,"sessionIds":[")" + id + R"("]})");
    Value preview = call("nimbra_local_archive_upload_preview", args);
    ASSERT_EQ(preview.find("error"), nullptr) << *protocol::Encode(preview);
    EXPECT_EQ(*preview.find("data")->find("session")->findString("archiveSessionId"), id);
    EXPECT_EQ(preview.find("data")->find("messages")->array().size(), 1u);
    EXPECT_EQ(preview.find("data")->find("selectedCoverage"), nullptr);
    EXPECT_EQ(*preview.find("uploadStarted"), Value(false));
    EXPECT_EQ(
        error("nimbra_local_archive_upload_preview", R"({"archiveSessionId":"00000000-0000-0000-0000-000000000000"})"),
        "local_archive_session_unavailable");
    EXPECT_EQ(error("nimbra_local_archive_upload_preview", R"({"archiveSessionId":"nope"})"),
              "local_integration_input_invalid");
}

TEST_F(IntegrationPack, MenuAnswersHelpLanguageAndMissingModules) {
    Value help = call("nimbra_command", R"({"command":"help"})");
    EXPECT_EQ(help.find("commands")->array().size(), 10u);
    EXPECT_EQ(*help.findString("route"), "nimbra-command-help");
    Value language = call("nimbra_command", R"({"command":"language"})");
    EXPECT_EQ(*language.findString("state"), "language-selection");
    EXPECT_EQ(*language.find("initializationContract")->findString("phase"), "language-selection");
    EXPECT_EQ(*call("nimbra_command", R"({"command":"hub"})").findString("state"), "needs-initialization");
    Value privacy = call("nimbra_command", R"({"command":"privacy"})");
    EXPECT_EQ(*privacy.find("privacy")->find("initialized"), Value(false));

    call("nimbra_integration_initialize",
         R"({"confirmation":"I_CONFIRM_LOCAL_NIMBRA_INITIALIZATION","modules":["nimbra-id"]})");
    Value needs = call("nimbra_command", R"({"command":"case"})");
    EXPECT_EQ(*needs.findString("state"), "needs-configuration-change");
    EXPECT_EQ(*needs.find("missingModules"), Value(protocol::Array{"case-workspace"}));
    Value console = call("nimbra_command", R"({"command":"open"})");
    bool caseSelectable = true;
    for (const Value& section : console.find("console")->find("sections")->array())
        for (const Value& action : section.find("actions")->array())
            if (*action.findString("id") == "case") caseSelectable = action.find("selectable")->asBool();
    EXPECT_FALSE(caseSelectable);
    EXPECT_EQ(error("nimbra_command", R"({"command":"  SETUP "})"), "local_integration_input_invalid");
    // Reached without the tool's schema, the word is normalised.
    Value setup = *IntegrationCommand(Context::background(), *NewStore(dir_.path(), ""), "\u3000 SETUP \t", "", 0);
    EXPECT_EQ(*setup.findString("command"), "setup");
    EXPECT_TRUE(setup.findString("message")->starts_with("Nimbra is already initialized. Use setup only"));
}

TEST_F(IntegrationPack, MenuLeadsToInitializationThenRoutes) {
    Value open = call("nimbra_command", R"({"language":"en-US"})");
    EXPECT_EQ(*open.findString("state"), "needs-initialization");
    EXPECT_EQ(*open.findString("command"), "open");
    EXPECT_EQ(*open.find("nextTools"),
              Value(protocol::Array{"nimbra_integration_preview_initialization", "nimbra_integration_initialize"}));
    const Value& actions = *open.find("initializationContract")->find("actions");
    EXPECT_EQ(*actions.findString("preview"), "nimbra_integration_preview_initialization");
    EXPECT_EQ(*actions.findString("confirm"), "nimbra_integration_initialize");
    Value status = call("nimbra_command", R"({"command":"status"})");
    EXPECT_EQ(*status.findString("state"), "not-initialized");
    EXPECT_TRUE(status.findString("message")->starts_with("Nimbra is not initialized"));
    Value history = call("nimbra_command", R"({"command":"history"})");
    EXPECT_EQ(*history.findString("state"), "ready");
    EXPECT_EQ(history.find("history")->find("items")->array().size(), 0u);

    initialize();
    Value console = call("nimbra_command", R"({"command":"open","language":"en-US"})");
    EXPECT_EQ(*console.findString("title"), "Nimbra Console");
    EXPECT_NE(*console.find("console")->find("localStatus")->find("nimbraId"), Value(nullptr));
    Value hub = call("nimbra_command", R"({"command":"hub"})");
    EXPECT_EQ(*hub.findString("state"), "planned-service");
    EXPECT_EQ(*hub.find("requestedInitializationPath")->findString("id"), "nimbra-hub");
    Value worker = call("nimbra_command", R"({"command":"worker","language":"zh-CN"})");
    EXPECT_EQ(*worker.findString("title"), "Separate Worker identity");
    Value website = call("nimbra_command", R"({"command":"website"})");
    EXPECT_EQ(*website.findString("state"), "website-entry");
    EXPECT_EQ(website.find("opened"), nullptr);
    Value connect = call("nimbra_command", R"({"command":"connect"})");
    EXPECT_EQ(*connect.findString("state"), "not-connected");
    EXPECT_EQ(*connect.find("connectionContract")->findString("selectionState"), "local-intent-saved");
    EXPECT_EQ(error("nimbra_command", R"({"command":"nope"})"), "local_integration_input_invalid");

    EXPECT_EQ(IntegrationCommand(Context::background(), *NewStore(dir_.path(), ""), "nope", "", 0).error().code(),
              "native_command_unknown");
    EXPECT_EQ(IntegrationCommand(Context::background(), *NewStore(dir_.path(), ""), "nope", "", 0).error().status(),
              409);
    test::writeFile(dir_ / ".nimbra-initialization.json", "{}");
    for (const char* command : {"help", "open", "connect", "privacy"})
        EXPECT_EQ(*call("nimbra_command", std::string(R"({"command":")") + command + R"("})").findString("state"),
                  "recovery-required")
            << command;
}

}  // namespace
}  // namespace nimbra::native
