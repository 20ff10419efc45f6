// The discovery wish check, step by step in the service's order.
#include "projects/projects.h"

#include <cmath>
#include <string>

#include "protocol/members.h"

namespace nimbra::projects {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kTagCount = 16;
constexpr std::size_t kTagLength = 80;
constexpr std::size_t kPurposeCount = 4;
constexpr double kSafeMax = 9007199254740991.0;

Result<Value> refused() {
    return std::unexpected(fault::Error(std::string(kInvalidRequest), 400));
}

// The members of an object of either form, or nothing for any other value.
std::optional<Object> members(const Value* value) {
    if (!value) return std::nullopt;
    if (value->isObject()) return value->object();
    if (!value->isOrdered()) return std::nullopt;
    Object out;
    for (const std::string& name : value->ordered().insertionOrder())
        out.insert_or_assign(name, *value->ordered().find(name));
    return out;
}

const Value* member(const Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

bool purposes(const Value& list) {
    if (!list.isArray() || list.array().empty() || list.array().size() > kPurposeCount) return false;
    const Array& items = list.array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!items[i].isString()) return false;
        const std::string& purpose = items[i].string();
        if (purpose != "conversation" && purpose != "reuse" && purpose != "collaboration" && purpose != "recruitment")
            return false;
        for (std::size_t j = 0; j < i; ++j)
            if (items[j].string() == purpose) return false;
    }
    return true;
}

std::optional<Value> temporary(const Value& given) {
    auto state = members(&given);
    if (!state || !protocol::HasOnlyMembers(*state, {"until", "contact", "purposes", "functions"})) return std::nullopt;
    const Value* until = member(*state, "until");
    const Value* contact = member(*state, "contact");
    if (!until || !integer(*until, 1, kSafeMax)) return std::nullopt;
    if (!contact || !contact->isString() || (contact->string() != "welcome" && contact->string() != "paused"))
        return std::nullopt;
    if (const Value* list = member(*state, "purposes"); list && !purposes(*list)) return std::nullopt;
    if (const Value* list = member(*state, "functions")) {
        auto trimmed = tags(*list, false);
        if (!trimmed) return std::nullopt;
        state->insert_or_assign("functions", std::move(*trimmed));
    }
    return Value(std::move(*state));
}

}  // namespace

std::string_view trim(std::string_view text) {
    return protocol::TrimScriptSpace(text);
}

bool integer(const Value& value, double min, double max) {
    double d = 0;
    if (!value.isNumber() || !protocol::detail::decodeDouble(value, d)) return false;
    return std::isfinite(d) && std::trunc(d) == d && d >= min && d <= max;
}

std::optional<Value> tags(const Value& value, bool atLeastOne) {
    if (!value.isArray() || value.array().size() > kTagCount || (atLeastOne && value.array().empty()))
        return std::nullopt;
    Array out;
    out.reserve(value.array().size());
    for (const Value& item : value.array()) {
        if (!item.isString()) return std::nullopt;
        const std::string_view tag = trim(item.string());
        const std::size_t length = protocol::CodePointCount(tag);
        if (length < 1 || length > kTagLength) return std::nullopt;
        out.emplace_back(tag);
    }
    return Value(std::move(out));
}

Result<Value> parseWish(const Value* wish) {
    auto copy = members(wish);
    if (!copy || !protocol::HasOnlyMembers(*copy, {"enabled", "purposes", "functions", "temporary"})) return refused();
    const Value* enabled = member(*copy, "enabled");
    if (!enabled || !enabled->isBool()) return refused();
    if (!member(*copy, "purposes")) copy->insert_or_assign("purposes", Value(Array{Value("conversation")}));
    if (!purposes(*member(*copy, "purposes"))) return refused();
    const Value* functions = member(*copy, "functions");
    auto trimmed = functions ? tags(*functions, false) : std::optional<Value>(Value(Array()));
    if (!trimmed) return refused();
    copy->insert_or_assign("functions", std::move(*trimmed));
    const Value* state = member(*copy, "temporary");
    if (!state || state->isNull()) {
        copy->insert_or_assign("temporary", Value(nullptr));
        return Value(std::move(*copy));
    }
    auto checked = temporary(*state);
    if (!checked) return refused();
    copy->insert_or_assign("temporary", std::move(*checked));
    return Value(std::move(*copy));
}

}  // namespace nimbra::projects
