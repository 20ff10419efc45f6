// The A2A client's JSON codec and the small value helpers every part of the
// agent-to-agent client shares, with its one error type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fault/fault.h"
#include "protocol/json.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

// Reads a journal or record text: a leading byte-order mark and surrounding
// Unicode white space are dropped; objects become name-ordered maps, numbers
// keep their decimal text and a string holding an escaped lone surrogate
// becomes a protocol::Raw holding its literal byte for byte. Anything but one
// valid JSON value (invalid UTF-8 included) fails with "A2A: invalid journal
// JSON".
Result<protocol::Value> a2aDecodeJSON(std::string_view text);

// Compact JSON: objects with members in ascending byte order of their names,
// raw strings written unchanged, strings and numbers as EncodeJS writes them,
// ordered objects in their own order. Fails only where EncodeJS fails.
Result<std::string> a2aEncodeJSON(const protocol::Value& value);

// The same text as protocol::Indent of a2aEncodeJSON, written in one pass.
Result<std::string> a2aEncodeIndented(const protocol::Value& value, std::string_view indent);

// A deep copy of an object through the codec; nothing when it cannot be
// written, read back, or is no object.
std::optional<protocol::Value> a2aClone(const protocol::Value& object);

// Whether the JSON text of one string literal holds an escaped lone surrogate.
bool a2aLoneEscape(std::string_view literal);

// The JSON text of a string made of prefix followed by the lone unit high,
// written as a lower-case \u escape.
std::string a2aSurrogateTail(std::string_view prefix, char16_t high);

// A JSON number (or a native integer) as an integer of magnitude at most
// 2^53 - 1: the integer and whether it is one. Texts, booleans and the rest
// give (0, false).
std::pair<int64_t, bool> a2aSafeInteger(const protocol::Value& value);
std::pair<int64_t, bool> a2aSafeInteger(int64_t value);

// A value as a name-ordered object (an ordered object gives its members), or
// nothing for anything that is not an object.
inline std::optional<protocol::Value> a2aObject(const protocol::Value& value) {
    return protocol::ObjectOrNone(value);
}

// Lower-case hexadecimal SHA-256 of the bytes.
std::string a2aHash(std::string_view bytes);

// The text of a value as a script engine's String() gives it, numbers in
// their canonical form (2.50 gives "2.5"), null as the empty text.
std::string a2aJSString(const protocol::Value& value);

// 1 to 512 UTF-16 code units, none of them a control character (Cc).
bool a2aIdentifier(std::string_view text);

// A bearer credential of the token68 alphabet with at most two trailing "=",
// 1 to 4,096 characters before them.
bool a2aCredentialValid(std::string_view credential);

// A journalled peer call whose outcome is unsettled (no reason) or that the
// peer refused (the A2A error name as reason).
struct A2aOperationError {
    std::string AssociationID;
    std::string Reason;

    std::string text() const;
    fault::Error error() const;
    // The operation error in the chain of error, when there is one.
    static std::optional<A2aOperationError> in(const fault::Error& error);
};

// The plain refusal "A2A: " + cause.
fault::Error a2aError(std::string_view cause);
inline std::unexpected<fault::Error> a2aFail(std::string_view cause) { return std::unexpected(a2aError(cause)); }

}  // namespace nimbra::native
