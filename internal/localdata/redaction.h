// Keeps credentials out of the local data the system stores, shows, exports
// and uploads: credential values become fixed marker texts, each replacement
// reported as an exclusion. Also the JSON writer and order-keeping reader of
// local records.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::localdata {

inline constexpr std::string_view kInvalidJSON = "local_data_invalid_json";

inline constexpr std::string_view kCredential = "credential";
inline constexpr std::string_view kInlineBinary = "inline-binary";
inline constexpr std::string_view kDepthLimit = "depth-limit";

inline constexpr std::string_view kCredentialMarker = "[excluded credential]";
inline constexpr std::string_view kInlineBinaryMarker = "[excluded inline-binary]";
inline constexpr std::string_view kDepthLimitMarker = "[excluded depth-limit]";

// Values nested deeper than this below the root are cut off.
inline constexpr int kMaxRedactionDepth = 48;

// JavaScript white space (U+0009-U+000D, space, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF) as the body of an RE2
// character class.
inline constexpr std::string_view kWhiteSpaceClass =
    "\\t\\n\\x0B\\f\\r \\x{00A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";

// One replaced value: where ("$", "$.messages[2].content") and which kind.
struct Exclusion {
    std::string path;
    std::string kind;

    bool operator==(const Exclusion&) const = default;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("path", &Exclusion::path),
        protocol::field("kind", &Exclusion::kind),
    };
};

// A redacted value and its exclusions in walk order (empty when nothing was excluded).
struct Redaction {
    protocol::Value value;
    std::vector<Exclusion> exclusions;
};

namespace detail {
// Writes escaped U+2028 and U+2029 as the characters themselves.
std::string restoreLineSeparators(std::string_view json);
}  // namespace detail

// Compact JSON for local records: maps by key bytes, records in declaration
// order, ordered objects in their own order, no HTML escaping, U+2028 and
// U+2029 written raw. Fails only for a value without a JSON form.
template <class T>
Result<std::string> Encode(const T& value) {
    auto text = TRY(protocol::Encode(value));
    return detail::restoreLineSeparators(text);
}

// Reads one JSON value: objects become ordered objects (a repeated name keeps
// its first position and its last value; array-index names first, ascending),
// numbers the shortest ECMAScript text of their double value. Fails with a
// plain error: the reader's own, a range error for a number beyond the double
// range, or local_data_invalid_json for anything after the value.
Result<protocol::Value> Parse(std::string_view bytes);

// Parse, then replace credentials, inline binary data and values nested too
// deep by marker texts. Fails only as Parse does.
Result<Redaction> RedactJSON(std::string_view bytes);

// Whether RedactJSON would exclude a credential from bytes, told without
// building the redacted value. Fails only as Parse does.
Result<bool> ContainsCredentialJSON(std::string_view bytes);

// ContainsCredentialJSON of the value's Encode, with the same answer and the
// same failures. Where reading the encoding back cannot change what the check
// sees, the value itself is walked instead of a parsed copy.
Result<bool> ContainsCredential(const protocol::Value& value);

// Encode, then RedactJSON.
template <class T>
Result<Redaction> Redact(const T& value) {
    auto text = TRY(localdata::Encode(value));
    return RedactJSON(text);
}

// The text with private-key blocks, bearer-like tokens and keyed secrets
// (assignments, URL passwords, command-line flags, query parameters) replaced
// by the credential marker; replaced tells whether anything changed.
std::string redactText(std::string_view text, bool& replaced);

}  // namespace nimbra::localdata
