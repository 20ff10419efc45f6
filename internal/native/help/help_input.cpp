// The input check of the help tools and the default filling it shares with
// the help records.
#include "native/help/help_input.h"

#include <set>
#include <string>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/connection/connection.h"
#include "native/help/help_contract.h"
#include "native/help/trust_json.h"
#include "native/contract/contract_schema.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kQueryTool = "nimbra_help_query";
// Keyword queries: at most this many UTF-16 units once trimmed, and the
// page size of each of their two requests.
constexpr std::size_t kKeywordQueryMaxUnits = 200;
constexpr int kKeywordQueryLimit = 5;

Result<Value> schemaRefusal(std::string_view tool) {
    if (tool == kQueryTool) return fail("help_query_input_invalid", 409);
    return fail("native_remote_input_invalid", 400);
}

// The keyword query as its two source requests: a capsule search, then the
// participant directory.
Result<Value> keywordRequests(std::string_view query) {
    Object searchQuery{{"query", Value(query)}, {"limit", Value(kKeywordQueryLimit)}};
    Object search{{"requestId", Value(TRY(identityformat::RandomUUID()))},
                  {"kind", Value("search-v2")},
                  {"input", Value(Object{{"type", Value("capsule")}, {"query", Value(std::move(searchQuery))}})}};
    Object participants{{"requestId", Value(TRY(identityformat::RandomUUID()))},
                        {"kind", Value("participants-v2")},
                        {"input", Value(Object{{"query", Value(query)}, {"limit", Value(kKeywordQueryLimit)}})}};
    return Value(Array{Value(std::move(search)), Value(std::move(participants))});
}

void trimMember(Value& object, std::string_view name) {
    if (Value* member = object.find(name)) *member = helpTrim(*member);
}

void trimElements(Value& object, std::string_view name) {
    Value* list = object.find(name);
    if (list == nullptr || !list->isArray()) return;
    for (Value& element : list->array()) element = helpTrim(element);
}

// Whether the member of each element of the list (or the element itself when
// member is empty) is different from all the others; non-texts count as "".
bool pairwiseDifferent(const Value* list, std::string_view member) {
    if (list == nullptr || !list->isArray()) return true;
    std::set<std::string> seen;
    for (const Value& element : list->array()) {
        const Value* id = member.empty() ? &element : (element.isObject() ? element.find(member) : nullptr);
        std::string key = id != nullptr && id->isString() ? id->string() : std::string();
        if (!seen.insert(std::move(key)).second) return false;
    }
    return true;
}

}  // namespace

Value helpTrim(const Value& value) {
    if (value.isString()) return Value(protocol::TrimScriptSpace(value.string()));
    if (value.isUnits()) return Value(jstext::String(value.units()).Trim().units());
    return value;
}

bool helpDefaultBranchMatches(const Value& branch, const Value& object) {
    if (!branch.isObject() || !object.isObject()) return false;
    const Value* properties = branch.find("properties");
    if (properties != nullptr && !properties->isObject()) properties = nullptr;
    if (const Value* required = branch.find("required"); required && required->isArray()) {
        for (const Value& name : required->array()) {
            if (!name.isString() || object.find(name.string())) continue;
            const Value* property = properties ? properties->find(name.string()) : nullptr;
            if (property == nullptr || !property->isObject() || !property->find("default")) return false;
        }
    }
    if (properties == nullptr) return true;
    for (const auto& [name, property] : properties->object()) {
        if (!property.isObject()) continue;
        const Value* member = object.find(name);
        if (const Value* constant = property.find("const")) {
            if (member == nullptr || !connectionEqual(*member, *constant)) return false;
        }
        if (const Value* values = property.find("enum"); values && values->isArray() && member) {
            bool any = false;
            for (const Value& allowed : values->array()) any = any || connectionEqual(*member, allowed);
            if (!any) return false;
        }
    }
    return true;
}

void helpDefaults(const Value& schema, Value& value) {
    if (!schema.isObject()) return;
    if (value.isObject()) {
        for (const char* alternatives : {"oneOf", "anyOf"}) {
            const Value* branches = schema.find(alternatives);
            if (branches == nullptr || !branches->isArray()) continue;
            for (const Value& branch : branches->array())
                if (helpDefaultBranchMatches(branch, value)) helpDefaults(branch, value);
        }
        const Value* properties = schema.find("properties");
        if (properties == nullptr || !properties->isObject()) return;
        for (const auto& [name, property] : properties->object()) {
            if (!property.isObject()) continue;
            Value* member = value.find(name);
            if (member == nullptr) {
                const Value* fallback = property.find("default");
                if (fallback == nullptr) continue;
                member = &value.object().insert_or_assign(name, *fallback).first->second;
            }
            helpDefaults(property, *member);
        }
        return;
    }
    if (value.isArray()) {
        const Value* items = schema.find("items");
        if (items == nullptr) return;
        for (Value& element : value.array()) helpDefaults(*items, element);
    }
}

Result<Value> helpInput(std::string_view tool, const Value& input) {
    auto normalised = TRY(trustJSON(input));
    if (!normalised) return schemaRefusal(tool);
    Value value = std::move(*normalised);

    if (tool == "nimbra_help_start") trimMember(value, "localTaskRef");
    if (tool == kQueryTool && value.find("query")) {
        const Value* given = value.find("query");
        const std::string text = given->isString() ? given->string() : std::string();
        const std::string_view trimmed = protocol::TrimSpace(text);
        if (value.find("requests") || trimmed.empty() || protocol::TextLength(trimmed) > kKeywordQueryMaxUnits)
            return fail("help_query_input_invalid", 409);
        Value requests = TRY(keywordRequests(trimmed));
        value.object().erase("query");
        value.object().insert_or_assign("requests", std::move(requests));
    }
    if (tool == "nimbra_help_compose") {
        if (Value* offers = value.find("offers"); offers && offers->isArray()) {
            for (Value& offer : offers->array()) {
                if (!offer.isObject()) continue;
                trimMember(offer, "helpDescription");
                trimMember(offer, "userFacingReason");
                trimElements(offer, "environmentDifferences");
                trimElements(offer, "conditions");
            }
        }
    }

    const Value* entry = helpContractEntry(tool);
    const jsonschema::Schema* compiled = helpCompiledSchema(tool);
    if (entry == nullptr || compiled == nullptr || !tool.starts_with("nimbra_help_"))
        return fail("native_remote_input_invalid", 400);
    helpDefaults(*entry->find("schema"), value);
    if (!remoteValidate(*compiled, value, "native_remote_input_invalid")) return schemaRefusal(tool);

    const bool unique = tool == kQueryTool               ? pairwiseDifferent(value.find("requests"), "requestId")
                        : tool == "nimbra_help_compose" ? pairwiseDifferent(value.find("offers"), "id")
                        : tool == "nimbra_help_select"  ? pairwiseDifferent(value.find("offerIds"), "")
                                                        : true;
    if (!unique) return fail("help_operation_failed", 409);
    return value;
}

}  // namespace nimbra::native
