// Texts, identifiers, times and lookups of the local integration records.
#include "native/integration/integration_values.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "identityformat/sign.h"
#include "jstext/jstext.h"

namespace nimbra::native {

using protocol::Value;

namespace {

bool wellFormed(const std::u16string& units) {
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<std::u16string> integrationUnits(const Value& value) {
    if (value.isString()) return jstext::From(value.string()).units();
    if (value.isUnits()) return value.units();
    return std::nullopt;
}

Value integrationTextValue(std::u16string units) {
    if (wellFormed(units)) return Value(protocol::fromUtf16(units));
    return Value(std::move(units));
}

Value integrationTrim(const Value& value) {
    auto units = integrationUnits(value);
    if (!units) return value;
    return integrationTextValue(jstext::String(std::move(*units)).Trim().units());
}

Result<Value> integrationText(const Value& value, std::size_t maxUnits) {
    auto units = integrationUnits(value);
    if (!units) return fail("local_integration_input_invalid", 409);
    std::u16string trimmed = jstext::String(std::move(*units)).Trim().units();
    if (trimmed.empty() || trimmed.size() > maxUnits) return fail("local_integration_input_invalid", 409);
    return integrationTextValue(std::move(trimmed));
}

Result<std::string> integrationID(std::string_view prefix) {
    auto bytes = TRY(identityformat::RandomBytes(16));
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(prefix);
    out += '_';
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

bool integrationExpired(const Value& value, std::chrono::system_clock::time_point now) {
    if (!value.isString()) return true;
    auto instant = parseDateTime(value.string());
    return !instant || *instant <= std::chrono::time_point_cast<std::chrono::microseconds>(now);
}

int64_t integrationDisclosureHours(const Value* value) {
    if (value == nullptr) return 24;
    double hours = 0;
    if (value->isNumber()) {
        const std::string& text = value->number().text;
        char* end = nullptr;
        hours = std::strtod(text.c_str(), &end);
        if (end == text.c_str()) return 24;
    } else {
        return 24;
    }
    if (!std::isfinite(hours)) return 24;
    hours = std::trunc(hours);
    if (hours < 1) return 1;
    if (hours > 720) return 720;
    return static_cast<int64_t>(hours);
}

Result<Value*> integrationRequired(protocol::Object& state, std::string_view list, std::string_view id) {
    auto it = state.find(list);
    if (it != state.end() && it->second.isArray()) {
        for (Value& element : it->second.array()) {
            if (!element.isObject()) continue;
            const std::string* elementId = element.findString("id");
            if (elementId != nullptr && *elementId == id) return &element;
        }
    }
    return fail("local_integration_record_not_found", 409);
}

}  // namespace nimbra::native
