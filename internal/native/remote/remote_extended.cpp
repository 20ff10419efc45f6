// The extended family's contract, tables, checks and requests. Registration
// and the reviewed writes are in remote_extended_tools.cpp.
#include "native/remote/remote_extended.h"

#include <cinttypes>
#include <cstdio>

#include "choicesnapshots/choicesnapshots.h"
#include "identityformat/control_values.h"
#include "jstext/jstext.h"
#include "native/contract/contract_schema.h"
#include "opportunities/opportunities.h"
#include "projects/projects.h"
#include "searchv2/searchv2.h"

namespace nimbra::embedded {
extern const std::string_view remoteExtendedContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "native_remote_input_invalid";
constexpr long long kSafeMax = 9007199254740991LL;

Result<Value> invalid() {
    return fail(std::string(kInvalid), 400);
}

Value closedObject(Object properties, Array required) {
    return Value(Object{{"type", Value("object")},
                        {"properties", Value(std::move(properties))},
                        {"additionalProperties", Value(false)},
                        {"required", Value(std::move(required))}});
}

Value purposesSchema() {
    return Value(
        Object{{"type", Value("array")},
               {"minItems", Value(1)},
               {"maxItems", Value(4)},
               {"items", Value(Object{{"type", Value("string")},
                                      {"enum", Value(Array{Value("conversation"), Value("reuse"),
                                                           Value("collaboration"), Value("recruitment")})}})}});
}

Value functionsSchema() {
    return Value(
        Object{{"type", Value("array")},
               {"maxItems", Value(16)},
               {"items", Value(Object{{"type", Value("string")}, {"minLength", Value(1)}, {"maxLength", Value(80)}})}});
}

Value integerSchema(long long minimum) {
    return Value(Object{{"type", Value("integer")}, {"minimum", Value(minimum)}, {"maximum", Value(kSafeMax)}});
}

Value wishSchema() {
    Value temporary = closedObject(
        Object{{"until", integerSchema(1)},
               {"contact",
                Value(Object{{"type", Value("string")}, {"enum", Value(Array{Value("welcome"), Value("paused")})}})},
               {"purposes", purposesSchema()},
               {"functions", functionsSchema()}},
        Array{Value("until"), Value("contact")});
    return closedObject(
        Object{{"enabled", Value(Object{{"type", Value("boolean")}})},
               {"purposes", purposesSchema()},
               {"functions", functionsSchema()},
               {"temporary",
                Value(Object{{"anyOf", Value(Array{std::move(temporary), Value(Object{{"type", Value("null")}})})}})}},
        Array{Value("enabled")});
}

const char* purposeLabel(std::string_view purpose) {
    if (purpose == "conversation") return "交流";
    if (purpose == "reuse") return "复用";
    if (purpose == "collaboration") return "协作";
    if (purpose == "recruitment") return "招募";
    return "";
}

// The texts of a list member; a member that is not a list of texts is empty.
std::vector<std::string> texts(const Value* object, std::string_view member) {
    const Value* list = object ? object->find(member) : nullptr;
    std::vector<std::string> out;
    if (!list || !list->isArray()) return out;
    for (const Value& item : list->array()) {
        if (!item.isString()) return {};
        out.push_back(item.string());
    }
    return out;
}

std::string joined(const std::vector<std::string>& items, bool labels) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i)
        out += (i ? "、" : "") + std::string(labels ? purposeLabel(items[i]) : items[i]);
    return out;
}

std::string utcSeconds(const Value* until) {
    double seconds = 0;
    if (!until || !until->isNumber() || !protocol::detail::decodeDouble(*until, seconds)) return "";
    const auto whole = static_cast<int64_t>(seconds);
    int64_t days = whole / 86400, rest = whole % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0, month = 0, day = 0;
    identityformat::civilFromDays(days, year, month, day);
    char text[64];
    std::snprintf(text, sizeof text,
                  "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64 ":%02" PRId64 " UTC", year,
                  month, day, rest / 3600, rest / 60 % 60, rest % 60);
    return text;
}

Result<Value> checked(std::string_view tool, const std::string& text, Value copy, const remoteContractEntry& entry) {
    if (tool == "nimbra_search_v2_query") return searchv2::ParseQuery(text);
    if (tool == "nimbra_search_v2_reference") return searchv2::ParseReference(text);
    if (tool == "nimbra_discovery_v2_query") return opportunities::parseOptions(&copy, false);
    if (tool == "nimbra_discovery_v2_detail") return opportunities::parseOptions(&copy, true);
    if (tool == "nimbra_discovery_preferences_save") {
        const Value* wish = copy.find("preferences");
        Value canonical = TRY(projects::parseWish(wish && wish->isAnyObject() ? wish : nullptr));
        copy.object().insert_or_assign("preferences", std::move(canonical));
        return copy;
    }
    if (auto action = remoteChoiceActions().find(tool); action != remoteChoiceActions().end())
        return choicesnapshots::Parse(action->second, copy);
    remoteDefaults(entry.schema, copy);
    return copy;
}

bool present(const Value& object, std::string_view member) {
    const Value* value = object.find(member);
    return value && !value->isNull();
}

}  // namespace

Value remoteExtendedContracts() {
    auto parsed = protocol::Parse(embedded::remoteExtendedContractDocument);
    Value document = parsed && parsed->isObject() ? std::move(*parsed) : Value(Object{});
    document.object().insert_or_assign(
        "nimbra_discovery_preferences",
        Value(Object{{"schema", closedObject(Object{}, Array{})},
                     {"description", Value("Read the current identity's global discovery and contact willingness.")},
                     {"write", Value(false)}}));
    Value save = closedObject(Object{{"expectedRevision", integerSchema(0)}, {"preferences", wishSchema()}},
                              Array{Value("expectedRevision"), Value("preferences")});
    document.object().insert_or_assign(
        "nimbra_discovery_preferences_save",
        Value(Object{
            {"schema", std::move(save)},
            {"description",
             Value("Save the current identity's explicitly reviewed discovery willingness at the original revision.")},
            {"write", Value(true)}}));
    return document;
}

const remoteContract& remoteExtendedContract() {
    static const remoteContract contract =
        remoteContract::load("extended", *jstext::EncodeJSON(remoteExtendedContracts()));
    return contract;
}

const std::map<std::string, std::string, std::less<>>& remoteExtendedPaths() {
    static const std::map<std::string, std::string, std::less<>> paths = [] {
        static constexpr std::string_view names[] = {
            "nimbra_discovery_preferences",
            "nimbra_discovery_preferences_save",
            "nimbra_discovery_v2_query",
            "nimbra_discovery_v2_detail",
            "nimbra_search_v2_query",
            "nimbra_search_v2_reference",
            "nimbra_choice_preferences",
            "nimbra_choice_preferences_save",
            "nimbra_choice_put",
            "nimbra_choice_get",
            "nimbra_choice_receipt",
            "nimbra_choice_list",
            "nimbra_choice_delete",
            "nimbra_builder_support_read",
            "nimbra_builder_support_publish",
            "nimbra_builder_pack_export",
            "nimbra_builder_read",
            "nimbra_builder_owned",
            "nimbra_builder_receipt",
            "nimbra_builder_notices",
            "nimbra_worker_pack_manifest",
            "nimbra_worker_pack_candidates",
            "nimbra_worker_pack_use_record",
            "nimbra_worker_pack_use_read",
            "nimbra_worker_pack_uses",
            "nimbra_worker_pack_use_receipt",
            "nimbra_attachment_config",
            "nimbra_attachment_read",
            "nimbra_attachment_owned",
            "nimbra_attachment_revoke",
            "nimbra_target_governance_config",
            "nimbra_target_governance_target",
            "nimbra_target_governance_query",
            "nimbra_target_governance_report",
            "nimbra_target_governance_event",
            "nimbra_target_governance_receipt",
            "nimbra_moderation_config",
            "nimbra_moderation_query",
            "nimbra_moderation_report",
            "nimbra_bookmarks",
            "nimbra_bookmark_status",
            "nimbra_bookmark_command",
            "nimbra_bookmark_receipt",
        };
        static constexpr std::string_view routes[] = {
            "/v1/discovery/preferences/read",
            "/v1/discovery/preferences/save",
            "/v2/discovery/query",
            "/v2/discovery/detail",
            "/v2/search/query",
            "/v2/search/reference",
            "/v2/choice-snapshots/preferences/read",
            "/v2/choice-snapshots/preferences/save",
            "/v2/choice-snapshots/put",
            "/v2/choice-snapshots/get",
            "/v2/choice-snapshots/receipt",
            "/v2/choice-snapshots/list",
            "/v2/choice-snapshots/delete",
            "/v2/builders/support/read",
            "/v2/builders/support/events",
            "/v2/builders/pack/export",
            "/v1/builders/read",
            "/v1/builders/owned/query",
            "/v1/builders/events/receipt",
            "/v1/builders/notices/query",
            "/v2/builders/pack/manifest",
            "/v2/builders/pack-uses/candidates",
            "/v2/builders/pack-uses/events",
            "/v2/builders/pack-uses/read",
            "/v2/builders/pack-uses/query",
            "/v2/builders/pack-uses/receipt",
            "/v2/chat/attachments/config",
            "/v2/chat/attachments/read",
            "/v2/chat/attachments/query",
            "/v2/chat/attachments/revoke",
            "/v2/target-governance/config",
            "/v2/target-governance/target",
            "/v2/target-governance/query",
            "/v2/target-governance/reports",
            "/v2/target-governance/events",
            "/v2/target-governance/receipt",
            "/v1/moderation/config",
            "/v1/moderation/reports/query",
            "/v1/moderation/reports",
            "/v2/reading-bookmarks/query",
            "/v2/reading-bookmarks/status",
            "/v2/reading-bookmarks/command",
            "/v2/reading-bookmarks/receipt",
        };
        static_assert(std::size(names) == 43 && std::size(routes) == 43);
        std::map<std::string, std::string, std::less<>> out;
        for (std::size_t i = 0; i < std::size(names); ++i) out.emplace(names[i], routes[i]);
        return out;
    }();
    return paths;
}

const std::map<std::string, std::string, std::less<>>& remoteChoiceActions() {
    static const std::map<std::string, std::string, std::less<>> actions = {
        {"nimbra_choice_preferences", "preferences/read"},
        {"nimbra_choice_preferences_save", "preferences/save"},
        {"nimbra_choice_put", "put"},
        {"nimbra_choice_get", "get"},
        {"nimbra_choice_receipt", "receipt"},
        {"nimbra_choice_list", "list"},
        {"nimbra_choice_delete", "delete"},
    };
    return actions;
}

Result<Value> remoteExtendedNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteExtendedContract().find(tool);
    if (!entry) return invalid();
    const std::string text = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return invalid();
    Value body = TRY(checked(tool, text, std::move(*copy), *entry));
    if (tool == "nimbra_moderation_query" && present(body, "caseId") && present(body, "assistanceId")) return invalid();
    TRY(remoteValidate(entry->compiled, body, kInvalid));
    return body;
}

Result<Value> NativeExtendedServices::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    return call(ctx, tool, input, scope);
}

Result<Value> NativeExtendedServices::call(const Context& ctx, std::string_view tool, const Value& input,
                                           const ChoiceScope& expected) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    Value body = TRY(remoteExtendedNormalize(tool, input));
    auto row = remoteExtendedPaths().find(tool);
    std::string path = row == remoteExtendedPaths().end() ? std::string() : row->second;
    std::string method = "POST";
    std::optional<Value> sent;
    const std::string* report = body.findString("reportId");
    const std::string reportId = report ? *report : std::string();
    if (tool == "nimbra_moderation_get") {
        path = "/v1/moderation/reports/" + reportId + "/read";
        sent = Value(Object{});
    } else if (tool == "nimbra_moderation_event" || tool == "nimbra_moderation_receipt") {
        path = "/v1/moderation/reports/" + reportId + (tool == "nimbra_moderation_event" ? "/events" : "/receipt");
        body.object().erase("reportId");
        sent = std::move(body);
    } else if (tool == "nimbra_target_governance_get") {
        path = "/v2/target-governance/" + reportId;
        method = "GET";
    } else if (tool == "nimbra_target_governance_config") {
        method = "GET";
    } else {
        sent = std::move(body);
    }
    if (path.empty()) return invalid();
    return remoteSend(ctx, *runtime, path, sent, method, expected);
}

std::string discoveryPreferencesMessage(const Value& input, const ChoiceScope& scope) {
    const Value* wish = input.find("preferences");
    const Value* enabled = wish ? wish->find("enabled") : nullptr;
    std::string out = "本人设置发现与联系意愿\n";
    out += "澄屿身份：" + scope.Owner + "\n";
    out += "服务：" + scope.Endpoint + "\n";
    out += std::string("状态：") + (enabled && enabled->isBool() && enabled->asBool() ? "开启" : "关闭") + "\n";
    out += "用途：" + joined(texts(wish, "purposes"), true) + "\n";
    const auto functions = texts(wish, "functions");
    out += "功能标签：" + (functions.empty() ? std::string("不限") : joined(functions, false)) + "\n";
    const Value* temporary = wish ? wish->find("temporary") : nullptr;
    if (temporary && temporary->isAnyObject()) {
        const std::string* contact = temporary->findString("contact");
        out += std::string("临时状态：") + (contact && *contact == "paused" ? "暂停联系" : "欢迎联系") + "，截止 " +
               utcSeconds(temporary->find("until")) + "\n";
        if (temporary->find("purposes")) out += "临时用途：" + joined(texts(temporary, "purposes"), true) + "\n";
        if (temporary->find("functions")) {
            const auto list = texts(temporary, "functions");
            out += "临时功能标签：" + (list.empty() ? std::string("不限") : joined(list, false)) + "\n";
        }
    } else {
        out += "临时状态：无\n";
    }
    out += "此设置不会自动联系他人或上传原件。";
    return out;
}

}  // namespace nimbra::native
