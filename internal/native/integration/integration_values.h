// The value rules of the local integration records: trimmed texts counted in
// UTF-16 code units, record identifiers, expiry times and list lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/values/date_time.h"
#include "protocol/json.h"

namespace nimbra::native {

// Text as UTF-16 code units: a plain string converted, a units value as it
// is; nothing for any other value.
std::optional<std::u16string> integrationUnits(const protocol::Value& value);

// A text value of units: a plain string when they are well-formed UTF-16,
// else the units value that keeps the unpaired surrogates.
protocol::Value integrationTextValue(std::u16string units);

// Text without its leading and trailing JavaScript white space; any other
// value unchanged.
protocol::Value integrationTrim(const protocol::Value& value);

// The trimmed text, non-empty and at most maxUnits UTF-16 code units;
// local_integration_input_invalid (409) otherwise, also for a value that is
// no text.
Result<protocol::Value> integrationText(const protocol::Value& value, std::size_t maxUnits);

// prefix + "_" + the 32 lower-case hex digits of a new version-4 UUID. Fails
// only when the random source does.
Result<std::string> integrationID(std::string_view prefix);

// Whether the time has passed: an instant not later than now. A value that is
// no text or no date-time counts as expired, so an unreadable expiry never
// keeps a grant alive.
bool integrationExpired(const protocol::Value& value, std::chrono::system_clock::time_point now);

// The hours of a disclosure plan: 24 when absent, no number, not finite;
// otherwise truncated toward zero and clamped to 1..720.
int64_t integrationDisclosureHours(const protocol::Value* value);

// The first object of the state's list whose id is the text id;
// local_integration_record_not_found (409) when there is none.
Result<protocol::Value*> integrationRequired(protocol::Object& state, std::string_view list, std::string_view id);

}  // namespace nimbra::native
