// The experience reference check, in the service's order.
#include "experiencereviews/experiencereviews.h"

#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

namespace nimbra::experiencereviews {

using protocol::Value;

namespace {

const RE2& uuidForm() {
    static const RE2 re(
        "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}"
        "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return re;
}

Result<void> refused() { return fail(std::string(kInvalidReference), 400); }

// The value's text (units read as text); empty for anything else.
std::string text(const Value* value) {
    if (value == nullptr) return "";
    if (value->isString()) return value->string();
    if (value->isUnits()) return protocol::fromUtf16(value->units());
    return "";
}

bool safePositive(const Value& value) {
    if (!value.isNumber()) return false;
    double d = std::strtod(value.number().text.c_str(), nullptr);
    return std::isfinite(d) && d == std::trunc(d) && d >= 1 && d <= 9007199254740991.0;
}

}  // namespace

Result<void> ParseRead(const Value& input) {
    if (!input.isAnyObject() || !input.find("id")) return refused();
    auto known = [](std::string_view name) { return name == "id" || name == "version"; };
    if (input.isObject()) {
        for (const auto& [name, member] : input.object())
            if (!known(name)) return refused();
    } else {
        for (const auto& name : input.ordered().insertionOrder())
            if (!known(name)) return refused();
    }
    if (!RE2::FullMatch(text(input.find("id")), uuidForm())) return refused();
    if (const Value* version = input.find("version"); version && !safePositive(*version)) return refused();
    return {};
}

}  // namespace nimbra::experiencereviews
