// The value rules every trust document shares (integers, texts counted in code
// points, origins, source references, audiences, canonical forms) and the small
// text helpers of the summary and the credential. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::trustpackages {

using protocol::Array;
using protocol::Number;
using protocol::Object;
using protocol::Value;

inline constexpr int64_t kMaxSafeInteger = 9'007'199'254'740'991;
// The last second of the ECMAScript time range.
inline constexpr int64_t kMaxDateSeconds = 8'640'000'000'000;
inline constexpr int64_t kMaxSpanSeconds = 2'592'000;

inline constexpr std::string_view kInvalidInput = "invalid_trust_input";

// The error every trust check reports: the code with status 422.
std::unexpected<fault::Error> refuse(std::string_view code);

// The shared patterns, compiled once.
const re2::RE2& subjectPattern();
const re2::RE2& hashPattern();
const re2::RE2& uuidPattern();
// Whether the value is a plain text matching the pattern (nullptr never matches).
bool matches(const Value* value, const re2::RE2& pattern);

// A member of an object, nullptr when absent or when value is no object.
const Value* member(const Value& value, std::string_view name);

// Whether the value is a text: plain UTF-8 or UTF-16 units.
bool isText(const Value* value);
// UTF-16 units of a text value; no units for anything else.
std::u16string units(const Value* value);
// The UTF-8 form of a text, each unpaired surrogate written as U+FFFD; empty
// for anything else.
std::string wireString(const Value* value);
// Code points of a text: a pair counts one, an unpaired surrogate one.
std::size_t codePoints(const Value& value);
// A plain text when the units are well-formed UTF-16, else the units themselves.
Value textValue(std::u16string units);
// A text value's own UTF-8 when plain; "" otherwise.
const std::string& plainText(const Value* value);

// A text whose code-point length lies in [min, max].
bool boundedText(const Value* value, std::size_t min, std::size_t max);
// A finite whole number in [min, 2^53 - 1], judged by its exact value.
bool integer(const Value* value, int64_t min);
// A number cut toward zero (beyond the 64-bit range the nearest bound); 0 for
// anything that is no number.
int64_t readInt(const Value* value);
// An https origin exactly as the URL serialiser writes it (no path, no
// trailing slash, lower-case host, no default port).
bool origin(const Value* value);
bool sourceRef(const Value* value);
bool audience(const Value* value);
// Endpoint, kind, id and version joined by NUL.
std::string sourceKey(const Value* ref);

// The RFC 8785 text of a value; strings keep unpaired surrogates as \udxxx
// escapes, as JavaScript's stringify writes them.
Result<std::string> canonical(const Value& value);
// Both canonical forms exist and are equal; an absent value counts as null.
bool same(const Value* a, const Value* b);
// The same JSON type and the same value (texts by their units, numbers by value).
bool equalValue(const Value* a, const Value* b);

// One JSON object read with the UTF-16-preserving reader. A reader failure is
// passed on; another kind of value is invalid_trust_input.
Result<Value> decodeObject(std::string_view bytes);
// The same for text that was signed or is checked as received: a member name
// repeated in any object of it fails with code, since readers that keep the
// first and the last value would see different documents in the same bytes.
Result<Value> decodeSignedObject(std::string_view bytes, std::string_view code);

// JavaScript Array.prototype.join on UTF-16 texts.
std::u16string jsJoin(const std::vector<std::u16string>& texts, std::u16string_view separator);
// "> " before the text and after every line feed in it.
std::u16string quote(const Value* value);
// The ECMAScript toISOString form of Unix seconds: four-digit years, and from
// the year 10000 on "+" and six digits.
std::string date(int64_t seconds);

}  // namespace nimbra::trustpackages
