// The instant an RFC 3339 date-time text names.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace nimbra::native {

// The instant of an RFC 3339 date-time (fraction optional, "Z" or an offset,
// a calendar day that exists); nothing when the text is not one. With
// utcOnly, only "Z" is accepted.
using DateTimeInstant = std::chrono::sys_time<std::chrono::microseconds>;
// (Microseconds, so that far-off years do not overflow.)
std::optional<DateTimeInstant> parseDateTime(std::string_view text, bool utcOnly = false);

}  // namespace nimbra::native
