// Order-keeping JSON reading and the two canonical texts: EncodeJS (what
// JSON.stringify(JSON.parse(x)) gives) and RFC 8785 canonical JSON.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::protocol {

inline constexpr std::string_view kOrderedTrailingData = "ordered JSON trailing data";

// One JSON value with objects as OrderedObject (a repeated name keeps its first
// position and takes the later value); numbers keep their text. Trailing data
// fails with "ordered JSON trailing data"; other errors are the reader's text.
Result<Value> DecodeOrdered(std::string_view bytes);

// The ECMAScript canonical text of a value: no white space, objects in
// ECMAScript property order (Object maps: index keys ascending, then byte
// order), strings escaped as JSON.stringify does, numbers in ECMAScript form;
// a number beyond the double range is written null.
Result<std::string> EncodeJSValue(const Value& value);

template <class T>
Result<std::string> EncodeJS(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return EncodeJSValue(value);
    } else {
        auto text = Encode(value);
        if (!text) return std::unexpected(std::move(text).error());
        auto parsed = DecodeOrdered(*text);
        if (!parsed) return std::unexpected(std::move(parsed).error());
        return EncodeJSValue(*parsed);
    }
}

// The ECMAScript Number::toString text of a finite double ("-0" gives "0").
std::string FormatNumberJS(double d);

// Rewrites a number text in ECMAScript form. Fails for an invalid or
// out-of-range text.
Result<std::string> CanonicalNumber(std::string_view text);

// Appends a string as JSON.stringify writes it (only \" \\ \b \f \n \r \t and
// \u00xx for other controls are escaped; U+2028/U+2029 stay raw).
void appendQuotedJS(std::string& out, std::string_view text);

// RFC 8785: members sorted by UTF-16 code units, numbers in ECMAScript form,
// strings as JSON.stringify writes them, no white space.
Result<std::string> CanonicalizeJSON(std::string_view json);

}  // namespace nimbra::protocol
