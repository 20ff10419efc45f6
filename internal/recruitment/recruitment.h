// The check the service applies to a recruitment query: the role
// opportunities that fit a goal or a project ("discover"), or the recruiting
// statements the person manages ("managed"). Stateless; any thread may call it.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::recruitment {

// The one failure of the package: invalid_recruitment_request (400).
inline constexpr std::string_view kInvalidRequest = "invalid_recruitment_request";
inline constexpr int kInvalidStatus = 400;

// The query of a JSON text completed: view "discover" when absent, the
// discovery context checked (texts trimmed, technologies completed), limit 20
// when absent and otherwise its integer; an absent after stays absent. Any
// refusal, a refused context included, is invalid_recruitment_request (400)
// without detail.
Result<protocol::Value> parseQuery(std::string_view text);

// The integer of a JSON number that is finite, whole and from 0 to
// 9007199254740991, and whether it is one; texts, booleans and null are not.
std::pair<int64_t, bool> integer(const protocol::Value& value);

}  // namespace nimbra::recruitment
