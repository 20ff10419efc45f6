// The check the service applies to the discovery wish: the identity's global
// willingness to be found and contacted. Stateless; any thread may call it,
// and it never changes its argument.
#pragma once

#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::projects {

// The one failure of the package: invalid_project_request (400).
inline constexpr std::string_view kInvalidRequest = "invalid_project_request";

// The canonical wish {enabled, purposes, functions, temporary}: purposes
// ["conversation"], functions [] and temporary null when absent, tags
// trimmed; a temporary state keeps absent purposes and functions absent.
// wish may be null (nothing given), which is refused.
Result<protocol::Value> parseWish(const protocol::Value* wish);

// The text without JavaScript white space at both ends.
std::string_view trim(std::string_view text);

// Whether the value is a number equal to its integral part within [min, max].
bool integer(const protocol::Value& value, double min, double max);

// The trimmed tags of a list of at most 16 plain texts of 1 to 80 code points
// each once trimmed (at least one when atLeastOne), or nothing.
std::optional<protocol::Value> tags(const protocol::Value& value, bool atLeastOne);

}  // namespace nimbra::projects
