// Text values that behave as JavaScript strings: UTF-16 code units that may hold
// unpaired surrogates, with a JSON reader and writer that keep them intact.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::jstext {

// A sequence of UTF-16 code units, any values. Operations never change their argument.
class String {
public:
    String() = default;
    explicit String(std::u16string units) : units_(std::move(units)) {}

    const std::u16string& units() const { return units_; }
    std::size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }

    // The JSON string literal: pairs as UTF-8, unpaired surrogates as \udxxx,
    // only quote, backslash and controls escaped (U+2028/U+2029 stay raw).
    std::string MarshalJSON() const;
    // Without leading and trailing JavaScript white space.
    String Trim() const;
    // UTF-8 text; each unpaired surrogate becomes U+FFFD.
    std::string Decoded() const;
    // Units minus surrogate pairs: a pair counts one, an unpaired surrogate one.
    std::size_t CodePointLen() const;
    bool HasUnpaired() const;

    bool operator==(const String&) const = default;

private:
    std::u16string units_;
};

// The UTF-16 form of UTF-8 text; each byte outside a well-formed sequence becomes one U+FFFD.
String From(std::string_view text);

// Whether the unit is JavaScript white space (U+0085 and U+180E are not).
bool IsSpace(char16_t unit);

// The units of exactly one JSON string literal (no white space around it);
// fails with "invalid JavaScript JSON string".
Result<String> ParseJSON(std::string_view bytes);

// One JSON string literal as a plain text (String kind) when every surrogate is
// paired, else as Units; fails as ParseJSON.
Result<protocol::Value> ValueJSON(std::string_view bytes);

// Whether some object of a JSON text names one member twice. Names are
// compared as the UTF-16 texts their escapes spell, so "a" and "\u0061" are
// one name and unpaired surrogates count unit for unit; a name that does not
// read counts as a repeat. The text is taken as well-formed JSON and walked
// without recursion.
bool HasRepeatedMember(std::string_view json);

// Any JSON text, trimmed of Unicode white space. Strings with an unpaired
// surrogate become Units; numbers hold the ECMAScript text of their nearest
// double (-0 gives 0, an underflow 0); objects are maps, a repeated name keeps
// its last value. Fails with "invalid JSON value", or a range error for a
// number beyond the double range.
Result<protocol::Value> DecodeJSON(std::string_view bytes);

// JSON text of a value with strings written unit for unit (MarshalJSON):
// ordered objects in their property order, maps with array-index keys first
// (ascending) then byte order, everything else as EncodeJS writes it.
Result<std::string> EncodeJSON(const protocol::Value& value);
inline Result<std::string> EncodeJSON(const String& value) {
    return value.MarshalJSON();
}

// A deep copy of the value as a script reads it back: EncodeJSON then
// DecodeJSON. It is not a plain copy on purpose: stored documents are kept in
// the form a script would hold them (numbers as the text of their nearest
// double, ordered objects as maps), so a copy of one compares and writes the
// same as one read from disk. Null when either step fails.
protocol::Value ScriptCopy(const protocol::Value& value);
// Whether both values encode (EncodeJSON) to the same bytes.
bool SameJSON(const protocol::Value& a, const protocol::Value& b);

// The object writer behind both object forms of EncodeJSON; a key missing from
// the map is written with the value null.
Result<std::string> encodeObject(const std::vector<std::string>& keys, const protocol::Object& map);

namespace detail {
// EncodeJSON of the compact JSON text a value's own writer produced.
Result<std::string> encodeWritten(std::string_view text);
}  // namespace detail

// EncodeJSON of a record, map or any other type with a Codec: its Encode text
// read back and written as above (String members keep their units).
template <class T>
requires(!std::is_same_v<T, protocol::Value> && !std::is_same_v<T, String> &&
         requires { sizeof(protocol::Codec<T>); }) Result<std::string> EncodeJSON(const T& value) {
    auto text = TRY(protocol::Encode(value));
    return detail::encodeWritten(text);
}

}  // namespace nimbra::jstext

namespace nimbra::protocol {

// A String field is written unit for unit (as Encode writes Units) and read
// from either string kind.
template <>
struct Codec<jstext::String> {
    static Result<void> encode(std::string& out, const jstext::String& v) {
        appendQuotedUnits(out, v.units());
        return {};
    }
    static Result<void> decode(const Value& in, jstext::String& out, const DecodeContext&) {
        if (in.isNull()) return {};
        if (in.isUnits()) {
            out = jstext::String(in.units());
            return {};
        }
        if (in.isString()) {
            out = jstext::From(in.string());
            return {};
        }
        return detail::decodeError("expected a string");
    }
};

}  // namespace nimbra::protocol
