// The discovery checks, step by step in the service's order; the first
// failing step refuses the request.
#include "opportunities/opportunities.h"

#include <cmath>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "protocol/members.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::opportunities {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::subjectPattern;

constexpr std::size_t kTitleLength = 120;
constexpr std::size_t kTagLength = 80;
constexpr std::size_t kTagCount = 16;
constexpr std::size_t kCursorLength = 4096;
constexpr std::size_t kPurposeCount = 4;
constexpr int64_t kLimitDefault = 20;


template <class T = Value>
Result<T> refused() {
    return std::unexpected(fault::Error(std::string(kInvalidQuery), kInvalidStatus));
}

bool matches(const Value* value, const RE2& pattern) {
    return value && value->isString() && RE2::FullMatch(value->string(), pattern);
}

// A text whose trimmed form has min to max code points, trimmed.
std::optional<std::string_view> trimmedText(const Value* value, std::size_t min, std::size_t max) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string_view trimmed = trim(value->string());
    const std::size_t length = protocol::CodePointCount(trimmed);
    if (length < min || length > max) return std::nullopt;
    return trimmed;
}

const Value* member(const Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}
Value* member(Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// A decoded object's members, or nothing for any other value.
const Object* members(const Value* value) {
    return value && value->isObject() ? &value->object() : nullptr;
}

bool purposes(Value& list) {
    if (!list.isArray() || list.array().empty() || list.array().size() > kPurposeCount) return false;
    const Array& items = list.array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value& item = items[i];
        if (!item.isString()) return false;
        const std::string& purpose = item.string();
        if (purpose != "conversation" && purpose != "reuse" && purpose != "collaboration" && purpose != "recruitment")
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (items[j].string() == purpose) return false;
    }
    return true;
}

bool cursor(Object& options, const std::string& name) {
    Value* value = member(options, name);
    if (!value) {
        options.insert_or_assign(name, Value(nullptr));
        return true;
    }
    if (value->isNull()) return true;
    if (!value->isString()) return false;
    const std::size_t length = protocol::CodePointCount(value->string());
    return length >= 1 && length <= kCursorLength;
}

bool limit(Object& options, const std::string& name) {
    Value* value = member(options, name);
    if (!value) {
        options.insert_or_assign(name, Value(static_cast<long long>(kLimitDefault)));
        return true;
    }
    const auto integer = safeInt(*value, 1, static_cast<double>(kLimitDefault));
    if (!integer) return false;
    *value = Value(static_cast<long long>(*integer));
    return true;
}

}  // namespace

std::string_view trim(std::string_view text) {
    return protocol::TrimScriptSpace(text);
}

std::optional<int64_t> safeInt(const Value& value, double min, double max) {
    double d = 0;
    if (!value.isNumber() || !protocol::detail::decodeDouble(value, d)) return std::nullopt;
    if (!std::isfinite(d) || std::trunc(d) != d || d < min || d > max) return std::nullopt;
    return static_cast<int64_t>(d);
}

Result<Value> Tags(const Value& value, bool required) {
    if (!value.isArray() || value.array().size() > kTagCount || (required && value.array().empty())) return refused();
    Array tags;
    tags.reserve(value.array().size());
    for (const Value& item : value.array()) {
        auto tag = trimmedText(&item, 1, kTagLength);
        if (!tag) return refused();
        tags.emplace_back(*tag);
    }
    return Value(std::move(tags));
}

Result<Value> ParseContext(const Value* context) {
    const Object* given = members(context);
    Object copy = given ? *given : Object();
    const Value* kind = member(copy, "kind");
    if (kind && kind->isString() && kind->string() == "project") {
        if (!protocol::HasOnlyMembers(copy, {"kind", "projectId"}) ||
            !matches(member(copy, "projectId"), uuidPattern()))
            return refused();
        return Value(std::move(copy));
    }
    if (!kind || !kind->isString() || kind->string() != "ephemeral" ||
        !protocol::HasOnlyMembers(copy, {"kind", "title", "functions", "technologies"}))
        return refused();
    auto title = trimmedText(member(copy, "title"), 1, kTitleLength);
    if (!title) return refused();
    copy.insert_or_assign("title", Value(*title));
    const Value* functions = member(copy, "functions");
    if (!functions) return refused();
    copy.insert_or_assign("functions", TRY(Tags(*functions, true)));
    const Value* technologies = member(copy, "technologies");
    copy.insert_or_assign("technologies", technologies ? TRY(Tags(*technologies, false)) : Value(Array()));
    return Value(std::move(copy));
}

Result<Value> ParseRef(const Value* reference) {
    const Object* given = members(reference);
    if (!given || !matches(member(*given, "subjectId"), subjectPattern()) ||
        !matches(member(*given, "projectId"), uuidPattern()))
        return refused();
    const Value* source = member(*given, "sourceKind");
    const std::string none;
    const std::string& kind = source && source->isString() ? source->string() : none;
    bool allowed = false;
    std::vector<std::string_view> further;
    if (kind.empty()) {
        allowed = protocol::HasOnlyMembers(*given, {"subjectId", "projectId", "statementId"});
        further = {"statementId"};
    } else if (kind == "project") {
        allowed = protocol::HasOnlyMembers(
            *given, {"sourceKind", "subjectId", "projectId", "documentEventId", "policyEventId"});
        further = {"documentEventId", "policyEventId"};
    } else if (kind == "recruitment") {
        allowed =
            protocol::HasOnlyMembers(*given, {"sourceKind", "subjectId", "projectId", "recruitmentId", "eventId"});
        further = {"recruitmentId", "eventId"};
    } else {
        return refused();
    }
    if (!allowed) return refused();
    for (std::string_view name : further)
        if (!matches(member(*given, name), uuidPattern())) return refused();
    return Value(*given);
}

Result<Value> parseOptions(const Value* options, bool detail) {
    const Object* given = members(options);
    if (!given) return refused();
    const bool allowed = detail ? protocol::HasOnlyMembers(*given, {"context", "purposes", "opportunityRef",
                                                                    "experienceAfter", "experienceLimit"})
                                : protocol::HasOnlyMembers(*given, {"context", "purposes", "after", "limit"});
    if (!allowed) return refused();
    Object copy = *given;
    copy.insert_or_assign("context", TRY(ParseContext(member(copy, "context"))));
    Value* list = member(copy, "purposes");
    if (!list) list = &copy.insert_or_assign("purposes", Value(Array{Value("conversation")})).first->second;
    if (!purposes(*list)) return refused();
    if (detail) copy.insert_or_assign("opportunityRef", TRY(ParseRef(member(copy, "opportunityRef"))));
    if (!cursor(copy, detail ? "experienceAfter" : "after") || !limit(copy, detail ? "experienceLimit" : "limit"))
        return refused();
    return Value(std::move(copy));
}

}  // namespace nimbra::opportunities
