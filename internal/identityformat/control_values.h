// How the identity checks read JSON values: the way ECMAScript code reads the
// same document (numbers by their double value, truthiness, Date times), plus
// the two plain error texts every control-chain and trust check reports.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "identityformat/sign.h"
#include "protocol/json.h"

namespace nimbra::identityformat {

inline constexpr std::string_view kControlChainInvalid = "identity_control_chain_invalid";
inline constexpr std::string_view kControlChainSignatureInvalid = "identity_control_chain_signature_invalid";

// A new plain error identity_control_chain_invalid.
fault::Error ControlChainInvalid();
// The one shared plain error identity_control_chain_signature_invalid; callers
// tell a bad signature from other failures by comparing against it.
const fault::Error& ErrControlChainSignatureInvalid();
// Whether the error is ErrControlChainSignatureInvalid.
bool IsControlChainSignatureInvalid(const fault::Error& error);

// Exactly one JSON object in valid UTF-8 (white space may follow), numbers kept
// as their text, a repeated member keeping its last value; any other input is
// identity_control_chain_invalid.
Result<protocol::Value> connectionObject(std::string_view bytes);

// The value rule for safe integers: a JSON number whose double value is a whole
// number in [0, 2^53-1], however it is written (1.0, 1e0 and -0 pass). This is
// deliberately not native::connectionSafeInteger, which judges the number text.
bool connectionSafeInteger(const protocol::Value& value);

// The double value of a JSON number truncated toward zero; 0 for any other value.
double integer(const protocol::Value& value);

// Whether the value is a safe integer whose value is n.
bool numberEqual(const protocol::Value& value, int64_t n);

// ECMAScript truthiness; nullptr (an absent member) is false.
bool controlTruthy(const protocol::Value* value);

// A text in the hyphenated 8-4-4-4-12 UUID form, hex digits of either case.
bool controlUUID(const protocol::Value& value);

// The UTC text (YYYY-MM-DDTHH:MM:SS.mmmZ) of an accepted time as a Date reads
// it: absent or null is the epoch, a boolean 0 or 1 ms, a number whole ms
// (|ms| <= 8.64e15), a text a calendar date or an RFC 3339 date-time cut to ms.
// Arrays, objects and unreadable values are identity_control_chain_invalid.
Result<std::string> controlAcceptedAt(const protocol::Value* value);

// The key of the first PEM block of a text: type exactly PUBLIC KEY, nothing
// after its end line but one line break, a PKIX Ed25519 key. Fails with
// identity_control_chain_invalid.
Result<PublicKey> connectionPublicPEM(std::string_view text);

// Whether the text is a public key exactly as PublicPEM writes it.
bool connectionCanonicalPublic(std::string_view text);

// The time text of milliseconds since 1970-01-01T00:00:00Z (years outside
// 0000-9999 in the six-digit signed form that Date uses).
std::string formatMillisUTC(int64_t ms);

// Days since 1970-01-01 of a proleptic Gregorian date, and the date of such a
// day count (month 1 to 12, day 1 to 31).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d);
void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d);

}  // namespace nimbra::identityformat
