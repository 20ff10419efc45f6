// Context grants and events: member names checked as a set, each member by
// its own rule, and the result built anew from the listed members.
#include "context/context.h"

#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "selectedtext/text.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::context {

using protocol::Array;
using protocol::OrderedObject;
using protocol::Value;

namespace {

using Names = std::span<const std::string_view>;

constexpr std::size_t kMaxMaterials = 8;
constexpr std::size_t kMaxLabel = 160;

bool matches(const Value* value, const RE2& pattern) {
    return value != nullptr && value->isString() && RE2::FullMatch(value->string(), pattern);
}

bool uuid(const Value* value) {
    return matches(value, servicepatterns::uuidPattern());
}

// A number whose nearest double is finite, whole and in [min, max].
bool integer(const Value* value, double min, double max = 9007199254740991.0) {
    if (value == nullptr || !value->isNumber()) return false;
    const std::string& text = value->number().text;
    double d = NAN;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    return std::isfinite(d) && std::trunc(d) == d && d >= min && d <= max;
}

// The trimmed text when it is non-empty and at most max code points.
std::optional<std::string> trimmed(const Value* value, std::size_t max) {
    if (value == nullptr || !value->isString()) return std::nullopt;
    std::string text(protocol::TrimScriptSpace(value->string()));
    if (text.empty() || protocol::CodePointCount(text) > max) return std::nullopt;
    return text;
}

// Whether the object's member names are exactly the listed ones.
bool names(const Value& object, Names listed) {
    if (!object.isObject() || object.object().size() != listed.size()) return false;
    for (std::string_view name : listed)
        if (!object.find(name)) return false;
    return true;
}

// A new object of the listed members that are present.
Value fields(const Value& object, Names listed) {
    protocol::Object out;
    for (std::string_view name : listed)
        if (const Value* value = object.find(name)) out.insert_or_assign(std::string(name), *value);
    return Value(std::move(out));
}

constexpr std::string_view kGrant[] = {"schemaVersion", "id", "taskId", "participationId", "participantId",
                          "scopeVersion", "scopeEventId", "expiresAt", "materials"};
constexpr std::string_view kEvent[] = {"schemaVersion", "id", "grantId", "taskId", "participationId",
                          "scopeVersion", "materialsHash", "kind"};

constexpr std::string_view kMaterial[] = {"id", "label", "mediaType", "content"};

std::optional<Value> parseGrant(const Value& grant) {
    if (!names(grant, kGrant) || !matches(grant.find("participantId"), servicepatterns::subjectPattern()) ||
        !integer(grant.find("expiresAt"), 1) || !uuid(grant.find("id")) || !uuid(grant.find("scopeEventId")) ||
        !integer(grant.find("schemaVersion"), 2, 2) || !integer(grant.find("scopeVersion"), 1) ||
        !uuid(grant.find("taskId")) || !uuid(grant.find("participationId")))
        return std::nullopt;
    const Value* materials = grant.find("materials");
    if (!materials->isArray() || materials->array().empty() || materials->array().size() > kMaxMaterials)
        return std::nullopt;
    Array checked;
    std::set<std::string> ids;
    for (const Value& material : materials->array()) {
        if (!names(material, kMaterial)) return std::nullopt;
        auto label = trimmed(material.find("label"), kMaxLabel);
        const Value* content = material.find("content");
        if (!label || !content->isString() || content->string().empty() || !selectedtext::Valid(content->string()) ||
            !uuid(material.find("id")) || !ids.insert(material.find("id")->string()).second ||
            !material.find("mediaType")->isString() || material.find("mediaType")->string() != "text/plain")
            return std::nullopt;
        OrderedObject entry;
        entry.set("id", *material.find("id"));
        entry.set("label", Value(std::move(*label)));
        entry.set("mediaType", Value("text/plain"));
        entry.set("content", *content);
        checked.push_back(Value(std::move(entry)));
    }
    Value out = fields(grant, kGrant);
    out.object().insert_or_assign("materials", Value(std::move(checked)));
    return out;
}

std::optional<Value> parseEvent(const Value& event) {
    if (!names(event, kEvent) || !matches(event.find("materialsHash"), servicepatterns::hashPattern()) ||
        !uuid(event.find("id")) || !uuid(event.find("grantId")) || !integer(event.find("schemaVersion"), 2, 2) ||
        !integer(event.find("scopeVersion"), 1) || !uuid(event.find("taskId")) ||
        !uuid(event.find("participationId")))
        return std::nullopt;
    const Value* kind = event.find("kind");
    if (!kind->isString() || (kind->string() != "accept" && kind->string() != "decline" && kind->string() != "revoke"))
        return std::nullopt;
    return fields(event, kEvent);
}

}  // namespace

Result<Value> ParseHelpPayload(std::string_view kind, std::string_view payload) {
    const fault::Error refused(std::string(kInvalidPayload), 400);
    if (payload.size() > kMaxPayloadBytes) return std::unexpected(refused);
    auto decoded = protocol::Parse(payload, {.strict = true});
    if (!decoded || !decoded->isObject()) return std::unexpected(refused);
    auto out = kind == "context-grant" ? parseGrant(*decoded) : parseEvent(*decoded);
    if (!out) return std::unexpected(refused);
    return std::move(*out);
}

}  // namespace nimbra::context
