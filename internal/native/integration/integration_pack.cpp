// The integration contract, input normalisation and the dispatch of the
// pack's tools to their operations.
#include "native/integration/integration_pack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <span>

#include "jstext/jstext.h"
#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_plan.h"
#include "native/integration/integration_connection.h"
#include "native/integration/integration_drafts.h"
#include "native/integration/integration_menu.h"
#include "native/integration/integration_privacy.h"
#include "native/initialization/integration_snapshot.h"
#include "native/integration/integration_values.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view integrationContract;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// Served on both servers by the local history, local material and inline
// local work and archive tools.
const std::set<std::string_view> kServedElsewhere = {
    "nimbra_local_work_list",       "nimbra_local_work_get",         "nimbra_local_work_pending",
    "nimbra_local_work_summary",    "nimbra_local_work_note",        "nimbra_local_work_export",
    "nimbra_local_work_delete",     "nimbra_local_archive_settings", "nimbra_local_archive_configure",
    "nimbra_local_archive_list",    "nimbra_local_archive_export",   "nimbra_local_archive_delete",
    "nimbra_local_archive_cleanup",
};

// Texts measured again after trimming: (tool, path of the text schema).
// An item of a list is named by the list and "[]".
const std::multimap<std::string_view, std::vector<std::string_view>> kTrimmedTexts = {
    {"nimbra_case_create_escalation_draft", {"title"}},
    {"nimbra_case_create_escalation_draft", {"failureSummary"}},
    {"nimbra_case_create_escalation_draft", {"attemptedApproaches", "[]"}},
    {"nimbra_case_preview_disclosure", {"recipient"}},
    {"nimbra_case_preview_disclosure", {"purpose"}},
    {"nimbra_case_confirm_local_proof_draft", {"verificationNote"}},
    {"nimbra_integration_initialize", {"modules", "[]"}},
    {"nimbra_integration_preview_initialization", {"modules", "[]"}},
};

const Value& entryOf(const Value& contract, std::string_view tool) {
    static const Value kNone;
    const Value* entry = contract.find(tool);
    return entry != nullptr ? *entry : kNone;
}

Value schemaOf(std::string_view tool) {
    const Value contract = integrationContract();
    const Value* schema = entryOf(contract, tool).find("schema");
    return schema != nullptr ? *schema : Value(Object{{"type", Value("object")}});
}

// Trims each text in place at path (a list's items for "[]").
void trimAt(Value& value, std::span<const std::string_view> path) {
    if (path.empty()) {
        value = integrationTrim(value);
        return;
    }
    if (path.front() == "[]") {
        if (value.isArray())
            for (Value& item : value.array()) trimAt(item, path.subspan(1));
        return;
    }
    if (Value* member = value.isObject() ? value.find(path.front()) : nullptr) trimAt(*member, path.subspan(1));
}

Value* schemaAt(Value& schema, std::span<const std::string_view> path) {
    Value* at = &schema;
    for (std::string_view step : path) {
        at = at->isObject() ? at->find(step == "[]" ? "items" : "properties") : nullptr;
        if (at != nullptr && step != "[]") at = at->isObject() ? at->find(step) : nullptr;
        if (at == nullptr) return nullptr;
    }
    return at;
}

template <class T>
Result<T> strictly(const Value& value) {
    const std::string encoded = TRY(protocol::Encode(value));
    return protocol::Decode<T>(encoded);
}

Result<Value> identityStatus(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    TRY(integrationModules(snapshot, {"nimbra-id"}));
    auto count = [&](std::string_view name) {
        const Value* list = snapshot.state.find(name);
        return Value(list != nullptr && list->isArray() ? static_cast<int64_t>(list->array().size()) : 0);
    };
    const Value* integration = snapshot.state.find("integration");
    const Value* modules = integration != nullptr && integration->isObject() ? integration->find("modules") : nullptr;
    return Value(Object{
        {"dataDir", Value(store.directory())},
        {"nimbraId", snapshot.identity},
        {"modules", modules != nullptr ? *modules : Value(nullptr)},
        {"counts", Value(Object{{"cases", count("cases")},
                                {"disclosurePlans", count("disclosurePlans")},
                                {"consentGrants", count("consentGrants")},
                                {"localProofDrafts", count("localProofDrafts")}})},
    });
}

Result<Value> identityDescription(const Context& ctx, const Store& store) {
    LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    TRY(integrationModules(snapshot, {"nimbra-id"}));
    return Value(Object{{"nimbraId", snapshot.identity}, {"description", integrationDescribe(snapshot.identity)}});
}

Result<Value> initializeCall(const Context& ctx, const Store& store, const Value& input,
                             const std::optional<ChoiceScope>& scope) {
    Object members;
    for (std::string_view name : {"initializationPath", "profile", "modules", "subjectType", "uploadPrivacy"})
        if (const Value* member = input.find(name)) members[name] = *member;
    InitializationInput decoded = TRY(strictly<InitializationInput>(Value(std::move(members))));
    Value outcome = TRY(Initialize(ctx, store, true, scope, decoded));
    const Value* result = outcome.find("result");
    if (result == nullptr || !result->isObject()) return fail("local_initialization_incomplete", 409);
    return *result;
}

}  // namespace

Value integrationContract() {
    auto contract = protocol::Parse(embedded::integrationContract);
    if (!contract || !contract->isObject()) {
        // The document is part of the program; a build carrying a broken one must not run.
        std::fprintf(stderr, "the embedded integration contract is not a JSON object\n");
        std::abort();
    }
    return std::move(*contract);
}

std::vector<std::string> integrationToolNames() {
    std::vector<std::string> names;
    const Value contract = integrationContract();
    for (const auto& [name, entry] : contract.object())
        if (!kServedElsewhere.contains(name)) names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

bool integrationWritingTool(std::string_view tool) {
    return tool == "nimbra_local_upload_privacy_set" || tool == "nimbra_local_settings_save" ||
           tool == "nimbra_local_worker_identity_create" || tool == "nimbra_case_create_escalation_draft" ||
           tool == "nimbra_case_preview_disclosure" || tool == "nimbra_case_confirm_local_proof_draft" ||
           tool == "nimbra_consent_revoke" || tool == "nimbra_integration_initialize";
}

bool integrationReviewedTool(std::string_view tool) {
    return tool == "nimbra_local_upload_privacy_set" || tool == "nimbra_local_settings_save" ||
           tool == "nimbra_local_worker_identity_create";
}

Value integrationRegistrationSchema(std::string_view tool) {
    Value schema = schemaOf(tool);
    auto [first, last] = kTrimmedTexts.equal_range(tool);
    for (auto it = first; it != last; ++it)
        if (Value* text = schemaAt(schema, it->second); text != nullptr && text->isObject())
            text->object().erase("maxLength");
    return schema;
}

Result<Value> integrationInput(std::string_view tool, const Value& arguments) {
    const Value schema = schemaOf(tool);
    Value input = arguments.isObject() ? arguments : Value(Object{});
    const Value* additional = schema.find("additionalProperties");
    if (additional == nullptr || !additional->isBool() || additional->asBool()) {
        const Value* properties = schema.find("properties");
        Object kept;
        for (auto& [name, value] : input.object())
            if (properties != nullptr && properties->isObject() && properties->find(name) != nullptr)
                kept[name] = std::move(value);
        input = Value(std::move(kept));
    }
    remoteDefaults(schema, input);
    auto [first, last] = kTrimmedTexts.equal_range(tool);
    for (auto it = first; it != last; ++it) trimAt(input, it->second);
    const std::string text = TRY(jstext::EncodeJSON(input));
    input = TRY(jstext::DecodeJSON(text));
    if (!remoteChatValidate(schema, input)) return fail("local_integration_input_invalid", 409);
    return input;
}

Result<Value> integrationCall(const Context& ctx, const Store& store, std::string_view tool, const Value& input,
                              const std::optional<ChoiceScope>& scope) {
    if (tool == "nimbra_command") {
        CommandInput command = TRY(strictly<CommandInput>(input));
        return IntegrationCommand(ctx, store, command.command, command.language, command.stage);
    }
    if (tool == "nimbra_consent_revoke") {
        const std::string* id = input.findString("consentGrantId");
        return IntegrationRevoke(ctx, store, id != nullptr ? *id : "", scope);
    }
    if (tool == "nimbra_identity_status") return identityStatus(ctx, store);
    if (tool == "nimbra_identity_describe_xqid") return identityDescription(ctx, store);
    if (tool == "nimbra_connection_status" || tool == "nimbra_connection_preview")
        return IntegrationConnectionStatus(ctx, store);
    if (tool == "nimbra_integration_status") return IntegrationReadStatus(ctx, store);
    if (tool == "nimbra_open_official_website") return integrationOpenWebsite(ctx);
    if (tool == "nimbra_integration_initialize") return initializeCall(ctx, store, input, scope);
    if (tool == "nimbra_case_preview_disclosure") return IntegrationDisclosure(ctx, store, input, scope);
    if (tool == "nimbra_integration_list_modules") return Value(initializationChoices());
    if (tool == "nimbra_history_list_local_drafts") {
        const Value* limit = input.find("limit");
        int64_t n = 0;
        if (limit != nullptr && limit->isNumber())
            n = static_cast<int64_t>(std::strtod(limit->number().text.c_str(), nullptr));
        return IntegrationDrafts(ctx, store, n);
    }
    if (tool == "nimbra_case_create_escalation_draft") return IntegrationCase(ctx, store, input, scope);
    if (tool == "nimbra_case_confirm_local_proof_draft") return IntegrationConfirmProof(ctx, store, input, scope);
    if (tool == "nimbra_integration_preview_initialization") {
        InitializationInput decoded = TRY(strictly<InitializationInput>(input));
        return Value(TRY(initializationPlan(true, decoded)));
    }
    return integrationMaterialCall(ctx, store, tool, input, scope);
}

}  // namespace nimbra::native
