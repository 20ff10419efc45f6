// The check the service applies to a verification record: an evidence report,
// a verification report or the revocation of an earlier one. Stateless; any
// thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::verificationrecords {

// The one failure of the package: invalid_verification_record (400).
inline constexpr std::string_view kInvalidRecord = "invalid_verification_record";

// The record of payload as a JSON object (numbers as decimal text) with its
// trimmed texts replaced by the trimmed text, or invalid_verification_record
// (400) for anything the service refuses: more than 24,000 bytes, not one
// strict JSON object, an unknown kind, a missing or unknown member, or a
// member of the wrong form. Lengths count UTF-16 code units.
Result<protocol::Value> parseRecord(std::string_view payload);

// Whether the member is a JSON number whose double value is finite, whole and
// within [min, max]; its notation is free (1.0 and 1e2 are whole).
bool safe(const protocol::Value& record, std::string_view member, double min, double max);
// Whether the member is a text of min to max UTF-16 code units; with trim,
// measured and stored without leading and trailing JavaScript white space.
bool text(protocol::Value& record, std::string_view member, std::size_t min, std::size_t max, bool trim);
// Whether the member is an RFC 3339 date-time text ending in "Z".
bool date(const protocol::Value& record, std::string_view member);
// Whether the value is exactly {id, version} (typed: and a type of "attempt",
// "intervention" or "result").
bool reference(const protocol::Value& value, bool typed);

}  // namespace nimbra::verificationrecords
