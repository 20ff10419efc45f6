// The checks the service applies to discovery requests: the options of a
// discovery query or of the detail reading of one opportunity, the discovery
// context and the opportunity reference. Stateless; any thread may call them,
// and none changes its argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::opportunities {

// The one failure of the package: invalid_discovery_v2_query, with 409.
inline constexpr std::string_view kInvalidQuery = "invalid_discovery_v2_query";
inline constexpr int kInvalidStatus = 409;

// The options completed with their defaults (purposes ["conversation"], the
// cursor null, the limit 20) and the context and reference checked; detail
// chooses the detail form (opportunityRef, experienceAfter, experienceLimit)
// over the query form (after, limit). options may be null (nothing given).
Result<protocol::Value> parseOptions(const protocol::Value* options, bool detail);

// A "project" context unchanged, or an "ephemeral" one with its title and
// tags trimmed and technologies [] when absent.
Result<protocol::Value> ParseContext(const protocol::Value* context);

// The opportunity reference unchanged when it is valid for its sourceKind.
Result<protocol::Value> ParseRef(const protocol::Value* reference);

// The trimmed tags of a list of at most 16 texts of 1 to 80 code points each
// once trimmed, at least one when required.
Result<protocol::Value> Tags(const protocol::Value& value, bool required);

// The integer of a JSON number that is finite, whole and within [min, max]
// (8.0 is 8); nothing for any other value, texts of numbers included.
std::optional<int64_t> safeInt(const protocol::Value& value, double min, double max);

// The text without JavaScript white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace nimbra::opportunities
