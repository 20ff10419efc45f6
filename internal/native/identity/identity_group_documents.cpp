// Identity group documents: the built-in schema collection, the intent rules,
// the facts key and canonical equality of source references, and the exact
// intent text that every proof hashes.
#include <cmath>
#include <cstdlib>
#include <regex>
#include <set>

#include "jsonschema/schema.h"
#include "jstext/jstext.h"
#include "native/identity/identity_groups.h"
#include "native/contract/contract_schema.h"
#include "protocol/ordered.h"
#include "weburl/weburl.h"

namespace nimbra::embedded {
extern const std::string_view identityGroupSchemaDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "invalid_identity_group";

Result<void> invalid() {
    return fail(std::string(kInvalid), 400);
}

std::string text(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found && found->isString() ? found->string() : std::string();
}

const Array& list(const Value& object, std::string_view name) {
    static const Array empty;
    const Value* found = object.find(name);
    return found && found->isArray() ? found->array() : empty;
}

Result<void> intentRules(const Value& intent) {
    if (!weburl::IsHttpsOrigin(text(intent, "endpoint"))) return invalid();
    const int64_t issued = groupInt(intent.find("issuedAt")), expires = groupInt(intent.find("expiresAt"));
    if (!(issued < expires) || expires > issued + 86400) return invalid();
    if (text(intent, "kind") == "revoke") return {};
    const Array& members = list(intent, "memberIds");
    if (members.size() < 2 || members.size() > 8) return invalid();
    std::set<std::string> memberSet;
    for (const Value& member : members)
        if (!memberSet.insert(member.isString() ? member.string() : std::string()).second) return invalid();
    if (!memberSet.contains(text(intent, "canonicalDisplayId"))) return invalid();
    std::set<std::string> viewers;
    for (const Value& viewer : list(intent, "viewers"))
        if (!viewers.insert(viewer.isString() ? viewer.string() : std::string()).second) return invalid();
    std::set<std::string> facts;
    const Array& sources = list(intent, "sourceRefs");
    for (const Value& source : sources) {
        if (!memberSet.contains(text(source, "originalSubjectId"))) return invalid();
        if (!facts.insert(identitygroups::factsKey(source)).second) return invalid();
    }
    std::set<std::string> corrected;
    for (const Value& correction : list(intent, "attributionCorrections")) {
        if (!memberSet.contains(text(correction, "displaySubjectId"))) return invalid();
        const Value* source = correction.find("source");
        if (source == nullptr || !corrected.insert(identitygroups::factsKey(*source)).second) return invalid();
        bool listed = false;
        for (const Value& candidate : sources) listed = listed || identitygroups::canonicalEqual(*source, candidate);
        if (!listed) return invalid();
    }
    return {};
}

// The members of a source reference in the order of the intent text.
Value orderedOf(const Value& object, std::initializer_list<std::string_view> names);
Value sourceOf(const Value& source) {
    return orderedOf(source, {"kind", "id", "version", "caseId", "taskId", "sourceHash", "originalSubjectId"});
}

// An ordered copy of the members present among names, in that order.
Value orderedOf(const Value& object, std::initializer_list<std::string_view> names) {
    OrderedObject out;
    for (std::string_view name : names)
        if (const Value* member = object.find(name)) out.set(std::string(name), *member);
    return Value(std::move(out));
}


}  // namespace

int64_t groupInt(const Value* value) {
    if (value == nullptr) return 0;
    std::string digits;
    if (value->isNumber()) {
        digits = value->number().text;
    } else if (value->isString()) {
        static const std::regex decimal(R"(^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$)");
        if (!std::regex_match(value->string(), decimal)) return 0;
        digits = value->string();
    } else {
        return 0;
    }
    const double read = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(read) || std::fabs(read) > 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(read));
}

namespace identitygroups {

std::string factsKey(const Value& source) {
    return text(source, "kind") + ":" + text(source, "id") + ":" + std::to_string(groupInt(source.find("version")));
}

bool canonicalEqual(const Value& a, const Value& b) {
    auto canonical = [](const Value& v) -> std::optional<std::string> {
        auto wire = jstext::EncodeJSON(v);
        if (!wire) return std::nullopt;
        auto text = protocol::CanonicalizeJSON(*wire);
        if (!text) return std::nullopt;
        return *text;
    };
    auto left = canonical(a), right = canonical(b);
    return left && right && *left == *right;
}

Result<Value> parse(std::string_view schemaName, std::string_view document) {
    auto collection = protocol::Parse(embedded::identityGroupSchemaDocument);
    if (!collection || !collection->isObject()) return std::unexpected(fault::Error::plain("identity group schemas"));
    const Value* schema = collection->find(schemaName);
    if (schema == nullptr) return fail(std::string(kInvalid), 400);
    auto decoded = jstext::DecodeJSON(document);
    if (!decoded || !decoded->isObject()) return fail(std::string(kInvalid), 400);
    Value value = std::move(*decoded);
    if (const Value* properties = schema->find("properties"); properties && properties->isObject())
        for (const auto& [name, property] : properties->object())
            if (const Value* fallback = property.isObject() ? property.find("default") : nullptr;
                fallback && !value.object().contains(name))
                value.object().insert_or_assign(name, *fallback);
    auto compiled = TRY(jsonschema::Compile(*schema));
    TRY(remoteValidate(compiled, value, kInvalid));
    if (schemaName == "identityGroupIntentSchema") TRY(intentRules(value));
    return value;
}

}  // namespace identitygroups

Result<std::string> groupWire(const Value& value) {
    return jstext::EncodeJSON(value);
}

std::optional<Value> groupClone(const Value& value) {
    auto wire = groupWire(value);
    if (!wire) return std::nullopt;
    auto read = jstext::DecodeJSON(*wire);
    if (!read) return std::nullopt;
    return std::move(*read);
}

Result<std::string> groupIntentText(const Value& input) {
    const std::string wire = TRY(groupWire(input));
    Value intent = TRY(identitygroups::parse("identityGroupIntentSchema", wire));
    if (text(intent, "kind") == "revoke")
        return groupWire(orderedOf(intent, {"schemaVersion", "operationId", "groupId", "endpoint", "expectedVersion",
                                            "previousOperationId", "issuedAt", "expiresAt", "kind", "reason"}));
    Array sources, corrections;
    for (const Value& source : list(intent, "sourceRefs")) sources.push_back(sourceOf(source));
    for (const Value& correction : list(intent, "attributionCorrections")) {
        OrderedObject rebuilt;
        if (const Value* source = correction.find("source")) rebuilt.set("source", sourceOf(*source));
        for (std::string_view name : {"displaySubjectId", "reason"})
            if (const Value* member = correction.find(name)) rebuilt.set(std::string(name), *member);
        corrections.emplace_back(std::move(rebuilt));
    }
    intent.object().insert_or_assign("sourceRefs", Value(std::move(sources)));
    intent.object().insert_or_assign("attributionCorrections", Value(std::move(corrections)));
    return groupWire(orderedOf(intent, {"schemaVersion", "operationId", "groupId", "endpoint", "expectedVersion",
                                        "previousOperationId", "issuedAt", "expiresAt", "kind", "memberIds",
                                        "canonicalDisplayId", "visibility", "viewers", "sourceRefs",
                                        "attributionCorrections", "purpose", "capabilityMerged", "accessGranted"}));
}

}  // namespace nimbra::native
