// Comparison keys of JSON-RPC request ids.
#include "mcp/request_id.h"

#include <algorithm>
#include <cstdint>

#include "protocol/json.h"

namespace nimbra::mcp {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// An exact normal form of a valid JSON number: sign, significant digits
// without leading or trailing zeros, and the power of ten they are scaled by.
std::string numberKey(std::string_view t) {
    // Exponents beyond this are held at it; no id needs them.
    constexpr int64_t kExponentLimit = 1'000'000'000'000'000;
    std::size_t i = 0;
    bool negative = t[i] == '-';
    if (negative) ++i;
    std::string digits;
    int64_t exponent = 0;
    while (i < t.size() && isDigit(t[i])) digits += t[i++];
    if (i < t.size() && t[i] == '.') {
        for (++i; i < t.size() && isDigit(t[i]); ++i) {
            digits += t[i];
            --exponent;
        }
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool down = i < t.size() && t[i] == '-';
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
        int64_t e = 0;
        for (; i < t.size() && isDigit(t[i]); ++i) e = std::min(kExponentLimit, e * 10 + (t[i] - '0'));
        exponent += down ? -e : e;
    }
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return "n0";  // every zero, -0 included
    digits.erase(0, first);
    std::size_t last = digits.find_last_not_of('0');
    exponent += static_cast<int64_t>(digits.size() - last - 1);
    digits.erase(last + 1);
    return std::string("n") + (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

// Whether a string literal holds a byte outside a well-formed UTF-8 sequence.
bool hasIllFormedBytes(std::string_view literal) {
    for (std::size_t i = 0; i < literal.size();) {
        if (static_cast<unsigned char>(literal[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t at = i;
        if (protocol::decodeUtf8(literal, i) == 0xFFFD && i - at == 1) return true;
    }
    return false;
}

}  // namespace

std::string requestIdKey(std::string_view idText) {
    std::string_view text = protocol::TrimSpace(idText);
    if (text.empty()) return {};
    if (text.front() == '"') {
        auto value = protocol::Parse(text, protocol::ParseOptions{.keepUnpairedSurrogates = true});
        if (!value) return {};
        if (value->isUnits()) {
            std::string key = "u";
            for (char16_t unit : value->units()) {
                key += static_cast<char>(unit >> 8);
                key += static_cast<char>(unit & 0xFF);
            }
            return key;
        }
        if (!value->isString()) return {};
        // The reader replaces such bytes; the exact text keeps two of them apart.
        if (hasIllFormedBytes(text)) return "r" + std::string(text);
        return "s" + value->string();
    }
    if (text.front() == '-' || isDigit(text.front())) {
        if (!protocol::validNumber(text)) return {};
        return numberKey(text);
    }
    return {};
}

}  // namespace nimbra::mcp
