// The business family: its contract, the advertised schemas, the
// normalisation with each tool's rules, the call and the registration of a
// group; and the fact tools' selector and requests.
#include "native/remote/remote_facts.h"

#include <chrono>
#include <set>
#include <string>

#include "jstext/jstext.h"
#include "native/choice/tool_runtime.h"
#include "native/values/date_time.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_input.h"
#include "native/remote/remote_pages.h"
#include "native/contract/contract_schema.h"
#include "verificationrecords/verificationrecords.h"

namespace nimbra::embedded {
extern const std::string_view remoteFactsContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";
constexpr std::string_view kPreferencesSave = "nimbra_project_v2_preferences_save";
constexpr std::size_t kHistoryQueryWords = 8;

Result<Value> invalid() { return fail(std::string(kRemoteInputInvalid), 400); }

void loosen(Value& node) {
    if (node.isArray()) {
        for (auto& element : node.array())
            if (element.isObject()) loosen(element);
        return;
    }
    if (!node.isObject()) return;
    if (Value* properties = node.find("properties"); properties && properties->isObject()) {
        for (auto& [name, property] : properties->object()) {
            Value* bounded = nullptr;
            if (name == "query" || name == "environment" || name == "reason") bounded = &property;
            if (name == "functions" && property.isObject()) bounded = property.find("items");
            if (bounded && bounded->isObject()) {
                bounded->object().erase("minLength");
                bounded->object().erase("maxLength");
            }
        }
    }
    for (auto& [_, member] : node.object())
        if (member.isObject() || member.isArray()) loosen(member);
}

std::string plainText(const Value* value) {
    if (!value) return {};
    if (value->isString()) return value->string();
    if (value->isUnits()) return jstext::String(value->units()).Decoded();
    return {};
}

// Words of a text split at runs of JavaScript white space.
std::size_t words(const Value* value) {
    if (!value || (!value->isString() && !value->isUnits())) return 0;
    const jstext::String text = value->isString() ? jstext::From(value->string()) : jstext::String(value->units());
    std::size_t count = 0;
    bool inWord = false;
    for (char16_t unit : text.units()) {
        const bool space = jstext::IsSpace(unit);
        if (!space && !inWord) ++count;
        inWord = !space;
    }
    return count;
}

std::optional<int64_t> epochMillis(const Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    auto instant = parseDateTime(value->string());
    if (!instant) return std::nullopt;
    return std::chrono::floor<std::chrono::milliseconds>(*instant).time_since_epoch().count();
}

Result<void> historyRules(Value& input) {
    remoteTrim(input.find("context"), "environment");
    const Value* window = input.find("timeWindow");
    if (window && window->isObject()) {
        const Value* kind = window->find("kind");
        if (kind && kind->isString() && kind->string() == "custom") {
            auto from = epochMillis(window->find("from"));
            auto before = epochMillis(window->find("before"));
            if (!from || !before || *from >= *before) return std::unexpected(invalid().error());
        }
    }
    if (words(input.find("query")) > kHistoryQueryWords) return std::unexpected(invalid().error());
    return {};
}

Result<void> materialRules(const Value& input) {
    const Value* selections = input.find("selections");
    if (!selections || !selections->isArray()) return {};
    std::set<std::string> seen;
    for (const Value& selection : selections->array()) {
        const Value* id = selection.isObject() ? selection.find("materialId") : nullptr;
        const std::string materialId = id && id->isString() ? id->string() : std::string();
        const double start = remoteNumber(selection.isObject() ? selection.find("start") : nullptr);
        const double end = remoteNumber(selection.isObject() ? selection.find("end") : nullptr);
        if (start >= end || !seen.insert(materialId).second) return std::unexpected(invalid().error());
    }
    return {};
}

Result<void> evidenceRules(const Value& input) {
    auto record = verificationrecords::parseRecord(plainText(input.find("payloadJson")));
    if (!record) return std::unexpected(invalid().error());
    const Value* kind = record->find("kind");
    if (!kind || !kind->isString() || kind->string() != "evidence") return std::unexpected(invalid().error());
    return {};
}

Result<void> toolRules(std::string_view tool, Value& input) {
    if (tool == "nimbra_tasks_v2_query" || tool == "nimbra_history_v2_query") remoteTrim(&input, "query");
    if (tool == "nimbra_history_v2_query") return historyRules(input);
    if (tool == "nimbra_task_v2_owner_control_prepare") remoteTrim(&input, "reason");
    if (tool == "nimbra_task_material_prepare") return materialRules(input);
    if (tool == kPreferencesSave) {
        Value* preferences = input.find("preferences");
        Value* temporary = preferences && preferences->isObject() ? preferences->find("temporary") : nullptr;
        if (!remotePreferences(preferences) || !remotePreferences(temporary)) return std::unexpected(invalid().error());
    }
    if (tool == "nimbra_evidence_v2_submit") return evidenceRules(input);
    return {};
}

}  // namespace

const remoteContract& remoteFactsContract() {
    static const remoteContract contract = remoteContract::load("business", embedded::remoteFactsContractDocument);
    return contract;
}

Value remoteFactsInputSchema(std::string_view, const Value& schema) {
    Value copy = schema;
    if (copy.isObject()) {
        const Value* type = copy.find("type");
        if (!type || type->isNull()) copy.object().insert_or_assign("type", Value("object"));
    }
    loosen(copy);
    return copy;
}

bool remotePreferences(Value* preferences) {
    if (!preferences || !preferences->isObject()) return true;
    if (const Value* purposes = preferences->find("purposes"); purposes && purposes->isArray()) {
        std::set<std::string> seen;
        for (const Value& purpose : purposes->array())
            if (!seen.insert(purpose.isString() ? purpose.string() : std::string()).second) return false;
    }
    if (Value* functions = preferences->find("functions"); functions && functions->isArray()) {
        for (auto& function : functions->array())
            if (function.isString()) function = Value(jstext::From(function.string()).Trim().Decoded());
    }
    return true;
}

Result<Value> remoteFactsNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteFactsContract().find(tool);
    if (!entry) return invalid();
    auto text = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return invalid();
    remoteDefaults(entry->schema, *copy);
    TRY(toolRules(tool, *copy));
    TRY(remoteValidate(entry->compiled, *copy, kRemoteInputInvalid));
    return std::move(*copy);
}

Result<Value> remoteBusinessCall(const Context& ctx, const std::shared_ptr<Runtime>& runtime, std::string_view tool,
                                 const Value& input, const std::optional<ChoiceScope>& chosen,
                                 const remoteRequestBuilder& request) {
    auto normalised = TRY(remoteFactsNormalize(tool, input));
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    if (chosen && *chosen != scope) return fail("native_choice_binding_changed", 409);
    auto built = TRY(request(tool, normalised));
    return remoteSend(ctx, *runtime, built.Path, built.Body, built.Method, scope);
}

Result<remoteRequest> remoteRouteRequest(std::initializer_list<remoteRoute> routes, std::string_view tool,
                                         const Value& input) {
    for (const remoteRoute& route : routes) {
        if (route.tool != tool) continue;
        Value body = input;
        std::string path(route.prefix);
        if (!route.member.empty()) {
            const Value* member = body.isObject() ? body.find(route.member) : nullptr;
            if (!member || !member->isString()) return fail(std::string(kRemoteInputInvalid), 400);
            path += member->string();
            body.object().erase(route.member);
        }
        path += route.suffix;
        remoteRequest built{.Path = std::move(path), .Body = std::nullopt, .Method = std::string(route.method)};
        if (route.method != "GET") built.Body = route.emptyBody ? Value(protocol::Object{}) : std::move(body);
        return built;
    }
    return fail(std::string(kRemoteInputInvalid), 400);
}

bool remoteFactsSelected(std::string_view tool) { return !remoteTaskSelected(tool) && !remoteProjectSelected(tool); }

Result<remoteRequest> remoteFactsRequest(std::string_view tool, const Value& input) {
    return remoteRouteRequest(
        {
            {"nimbra_case_v2_read", "POST", "/v2/cases/", "caseId", "/read"},
            {"nimbra_case_v2_submit", "POST", "/v2/cases/events", "", ""},
            {"nimbra_case_v2_receipt", "POST", "/v2/cases/events/receipt", "", ""},
            {"nimbra_intervention_responses_submit", "POST", "/v2/cases/intervention-responses", "", ""},
            {"nimbra_task_create_link_case", "POST", "/v2/tasks/", "taskId", "/case"},
            {"nimbra_task_case_link_receipt", "POST", "/v2/tasks/", "taskId", "/case-link/receipt"},
            {"nimbra_evidence_v2_submit", "POST", "/v2/verification-records/submit", "", ""},
            {"nimbra_verification_record_submit", "POST", "/v2/verification-records/submit", "", ""},
            {"nimbra_verification_record_read", "POST", "/v2/verification-records/read", "", ""},
            {"nimbra_verification_record_receipt", "POST", "/v2/verification-records/receipt", "", ""},
            {"nimbra_evidence_status", "POST", "/v2/verification-records/status", "", ""},
            {"nimbra_history_v2_query", "POST", "/v2/history/query", "", ""},
        },
        tool, input);
}

void registerRemoteBusinessTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime, const remoteToolSelector& selected,
                                 const remoteRequestBuilder& request) {
    for (const auto& [name, entry] : remoteFactsContract().entries()) {
        if (!selected(name)) continue;
        mcp::Tool tool{
            .name = name,
            .description = entry.description,
            .inputSchema = remoteFactsInputSchema(name, entry.schema),
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry.write},
        };
        std::optional<remotePaging> paging;
        if (!entry.write && name != kPreferencesSave) paging = remotePagingOf(entry.schema);
        jsonschema::Schema compiled = entry.compiled;
        auto handler = [name, tools, runtime, request, write = entry.write, paging, compiled](
                           mcp::CallContext& call, mcp::CallToolRequest& arguments) -> Result<mcp::CallToolResult> {
            auto input = protocol::Decode<Value>(arguments.arguments.value_or("{}"));
            if (!input) return toolError(fault::Error(std::string(kRemoteInputInvalid), 400));
            if (name == kPreferencesSave) {
                auto normalised = remoteFactsNormalize(name, *input);
                if (!normalised) return toolError(normalised.error());
                if (!tools) return toolError(fault::Error("native_choice_unavailable", 503));
                return tools->reviewOn(call, arguments, *normalised, "保存这个项目的发现偏好。",
                                       [runtime, name, normalised = *normalised, request](
                                           const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                                           return remoteBusinessCall(ctx, runtime, name, normalised, scope, request);
                                       });
            }
            auto read = [&](const Value& in) {
                return remoteBusinessCall(call.context, runtime, name, in, std::nullopt, request);
            };
            auto answer = paging ? remoteReadWithinBudget(call.session, name, *paging, *input, read,
                                                          [&](const Value& in) {
                                                              return compiled.validate(in).has_value() &&
                                                                     remoteFactsNormalize(name, in).has_value();
                                                          })
                                 : read(*input);
            if (!answer) return remoteFailureResult(answer.error(), write);
            return toolAnswer(toolResult(*answer));
        };
        addNativeTool(server, std::move(tool), std::string(kRemoteInputInvalid), std::move(handler));
    }
}

}  // namespace nimbra::native
