// Input routines shared by the remote families.
#include "native/remote/remote_input.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "jstext/jstext.h"

namespace nimbra::native {

using protocol::Value;

void remoteTrim(Value* object, std::string_view member) {
    if (!object || !object->isObject()) return;
    Value* text = object->find(member);
    if (!text) return;
    if (text->isString()) {
        *text = Value(jstext::From(text->string()).Trim().Decoded());
    } else if (text->isUnits()) {
        const jstext::String trimmed = jstext::String(text->units()).Trim();
        *text = trimmed.HasUnpaired() ? Value(trimmed.units()) : Value(trimmed.Decoded());
    }
}

double remoteNumber(const Value* value) {
    if (!value || !value->isNumber()) return std::numeric_limits<double>::quiet_NaN();
    const std::string& text = value->number().text;
    char* end = nullptr;
    const double number = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0') return std::numeric_limits<double>::quiet_NaN();
    return number;
}

std::string remoteFormEscape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace nimbra::native
