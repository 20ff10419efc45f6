// The contribution preview check, in the service's order.
#include "contributions/contributions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <set>
#include <string>

#include <re2/re2.h>

#include "protocol/members.h"

namespace nimbra::contributions {

using protocol::Value;

namespace {

const RE2& uuidForm() {
    static const RE2 re(
        "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}"
        "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return re;
}
const RE2& hexForm() {
    static const RE2 re("^[0-9a-f]{64}$");
    return re;
}

Result<void> refused() { return fail(std::string(kInvalidPreview), 400); }

// The value's text: plain, or (with units) a UTF-16 text read as text; empty
// for anything else.
std::string text(const Value* value, bool units) {
    if (value == nullptr) return "";
    if (value->isString()) return value->string();
    if (units && value->isUnits()) return protocol::fromUtf16(value->units());
    return "";
}

// A list of min..max distinct plain texts, each one of allowed.
bool distinctTexts(const Value* list, std::size_t min, std::size_t max, auto allowed) {
    if (list == nullptr || !list->isArray()) return false;
    const auto& items = list->array();
    if (items.size() < min || items.size() > max) return false;
    std::set<std::string> seen;
    for (const Value& item : items) {
        if (!item.isString() || !allowed(item.string())) return false;
        if (!seen.insert(item.string()).second) return false;
    }
    return true;
}

bool sourceRef(const Value& ref) {
    if (!protocol::HasMembers(ref, {"kind", "id", "eventVersion", "payloadHash", "fields"})) return false;
    std::string kind = text(ref.find("kind"), true);
    if (kind != "case-event" && kind != "task-event") return false;
    if (!RE2::FullMatch(text(ref.find("id"), true), uuidForm())) return false;
    if (!RE2::FullMatch(text(ref.find("payloadHash"), true), hexForm())) return false;
    const Value* version = ref.find("eventVersion");
    if (!version->isNumber() || std::strtod(version->number().text.c_str(), nullptr) != 1.0) return false;
    const Value* fields = ref.find("fields");
    auto projection = [](const std::string& name) {
        return std::find(ProjectionFields.begin(), ProjectionFields.end(), name) != ProjectionFields.end();
    };
    if (!distinctTexts(fields, 2, ProjectionFields.size(), projection)) return false;
    auto names = [&](std::string_view field) {
        return std::any_of(fields->array().begin(), fields->array().end(),
                           [&](const Value& item) { return item.string() == field; });
    };
    return names("eventType") && names("actorId");
}

}  // namespace

Result<void> ValidatePreview(const Value& input) {
    if (!protocol::HasMembers(input, {"sourceRefs", "purposes"})) return refused();
    const Value* refs = input.find("sourceRefs");
    if (!refs->isArray() || refs->array().empty() || refs->array().size() > 128) return refused();
    for (const Value& ref : refs->array())
        if (!sourceRef(ref)) return refused();
    auto purpose = [](const std::string& name) { return name == "honor" || name == "requester-history"; };
    if (!distinctTexts(input.find("purposes"), 1, 2, purpose)) return refused();
    return {};
}

}  // namespace nimbra::contributions
