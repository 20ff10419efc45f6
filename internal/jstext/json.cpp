// Reading JSON so that strings keep their UTF-16 units, and writing values back
// unit for unit.
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include <utility>

#include "jstext/jstext.h"
#include "protocol/ordered.h"

namespace nimbra::jstext {

namespace {

constexpr std::string_view kInvalidString = "invalid JavaScript JSON string";
constexpr std::string_view kInvalidValue = "invalid JSON value";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Numbers take the value of their nearest double, written back in ECMAScript form.
Result<void> normaliseNumbers(protocol::Value& v) {
    switch (v.kind()) {
        case protocol::Value::Kind::Number:
            v = protocol::Number{TRY(protocol::CanonicalNumber(v.number().text))};
            break;
        case protocol::Value::Kind::Array:
            for (auto& item : v.array()) TRY(normaliseNumbers(item));
            break;
        case protocol::Value::Kind::Object:
            for (auto& [_, item] : v.object()) TRY(normaliseNumbers(item));
            break;
        default:
            break;
    }
    return {};
}

// Keys of a map in ECMAScript property order: array indexes ascending, then
// the others in byte order (the map's own order).
std::vector<std::string> propertyOrder(const protocol::Object& map) {
    std::vector<std::pair<uint32_t, const std::string*>> indexes;
    for (const auto& [key, _] : map) {
        uint32_t index = 0;
        if (protocol::isArrayIndex(key, &index)) indexes.emplace_back(index, &key);
    }
    std::sort(indexes.begin(), indexes.end());
    std::vector<std::string> keys;
    keys.reserve(map.size());
    for (const auto& [_, key] : indexes) keys.push_back(*key);
    for (const auto& [key, _] : map)
        if (!protocol::isArrayIndex(key)) keys.push_back(key);
    return keys;
}

}  // namespace

Result<String> ParseJSON(std::string_view b) {
    if (b.size() < 2 || b.front() != '"' || b.back() != '"' || !protocol::Valid(b))
        return failPlain(std::string(kInvalidString));
    // The literal is valid, so every escape is complete and the last byte is its closing quote.
    std::u16string units;
    const std::size_t end = b.size() - 1;
    for (std::size_t i = 1; i < end;) {
        if (b[i] != '\\') {
            protocol::appendUtf16(units, protocol::decodeUtf8(b, i));
            continue;
        }
        const char e = b[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                units += u'\b';
                break;
            case 'f':
                units += u'\f';
                break;
            case 'n':
                units += u'\n';
                break;
            case 'r':
                units += u'\r';
                break;
            case 't':
                units += u'\t';
                break;
            case 'u': {
                char16_t u = 0;
                for (std::size_t k = 0; k < 4; ++k) u = static_cast<char16_t>(u * 16 + hexValue(b[i + k]));
                units += u;
                i += 4;
                break;
            }
            default:
                units += static_cast<char16_t>(e);
                break;
        }
    }
    return String(std::move(units));
}

Result<protocol::Value> ValueJSON(std::string_view bytes) {
    auto s = TRY(ParseJSON(bytes));
    if (s.HasUnpaired()) return protocol::Value(s.units());
    return protocol::Value(s.Decoded());
}

Result<protocol::Value> DecodeJSON(std::string_view bytes) {
    // Unicode white space around the text goes (U+0085 too, not U+FEFF). The
    // reader keeps a string with an unpaired surrogate as its units and reads
    // member names as plain text (U+FFFD in place of such a surrogate).
    auto parsed = protocol::Parse(protocol::TrimSpace(bytes), protocol::ParseOptions{.keepUnpairedSurrogates = true});
    if (!parsed) return failPlain(std::string(kInvalidValue));
    TRY(normaliseNumbers(*parsed));
    return parsed;
}

namespace {

// The JSON string literal of a plain text, as From(text).MarshalJSON() writes
// it; a text of printable ASCII without quote or backslash is its own units,
// so it is written as it is rather than through UTF-16.
std::string quotedText(const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
    });
    if (!plain) return From(text).MarshalJSON();
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

}  // namespace

Result<std::string> encodeObject(const std::vector<std::string>& keys, const protocol::Object& map) {
    std::string out = "{";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ',';
        out += quotedText(keys[i]);
        out += ':';
        auto it = map.find(keys[i]);
        if (it == map.end())
            out += "null";
        else
            out += TRY(EncodeJSON(it->second));
    }
    out += '}';
    return out;
}

Result<std::string> EncodeJSON(const protocol::Value& value) {
    using Kind = protocol::Value::Kind;
    switch (value.kind()) {
        case Kind::Units:
            return String(value.units()).MarshalJSON();
        case Kind::String:
            return quotedText(value.string());
        case Kind::Array: {
            std::string out = "[";
            for (std::size_t i = 0; i < value.array().size(); ++i) {
                if (i > 0) out += ',';
                out += TRY(EncodeJSON(value.array()[i]));
            }
            out += ']';
            return out;
        }
        case Kind::Ordered:
            return encodeObject(value.ordered().keys(), value.ordered().values());
        case Kind::Object:
            return encodeObject(propertyOrder(value.object()), value.object());
        case Kind::Raw:
            return detail::encodeWritten(value.raw().text);
        case Kind::Null:
        case Kind::Bool:
        case Kind::Number:
            break;
    }
    return protocol::EncodeJS(value);
}

namespace detail {

Result<std::string> encodeWritten(std::string_view text) {
    if (!text.empty() && text.front() == '"') return TRY(ParseJSON(text)).MarshalJSON();
    // Read back with order and unpaired surrogates kept, so the text comes out
    // as EncodeJS writes it except that no unit is replaced.
    auto value = TRY(protocol::Parse(text, protocol::ParseOptions{.ordered = true, .keepUnpairedSurrogates = true}));
    return EncodeJSON(value);
}

}  // namespace detail

bool HasRepeatedMember(std::string_view json) {
    // One set of names per open object; arrays hold a marker so that the
    // stack follows the nesting.
    std::vector<std::set<std::u16string>> open;
    std::vector<bool> isObject;
    bool expectName = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
            if (expectName && !isObject.empty() && isObject.back()) {
                auto name = ParseJSON(json.substr(i, end - i + 1));
                if (!name || !open.back().insert(name->units()).second) return true;
                expectName = false;
            }
            i = end;
        } else if (c == '{') {
            open.emplace_back();
            isObject.push_back(true);
            expectName = true;
        } else if (c == '[') {
            open.emplace_back();
            isObject.push_back(false);
        } else if (c == '}' || c == ']') {
            if (!open.empty()) {
                open.pop_back();
                isObject.pop_back();
            }
            expectName = false;
        } else if (c == ',') {
            expectName = !isObject.empty() && isObject.back();
        }
    }
    return false;
}

protocol::Value ScriptCopy(const protocol::Value& value) {
    auto encoded = EncodeJSON(value);
    if (!encoded) return protocol::Value();
    auto decoded = DecodeJSON(*encoded);
    return decoded ? std::move(*decoded) : protocol::Value();
}

bool SameJSON(const protocol::Value& a, const protocol::Value& b) {
    auto left = EncodeJSON(a);
    auto right = EncodeJSON(b);
    return left && right && *left == *right;
}

}  // namespace nimbra::jstext
