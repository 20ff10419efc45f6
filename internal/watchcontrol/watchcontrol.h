// The check the service applies to the room watch-control requests: enabling
// a watch of a room for an agent grant, taking it over, stopping it, listing
// and reading watches and reading the receipt of an earlier change.
// Stateless; any thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::watchcontrol {

// The one failure of the package: invalid_watch_control_request (400).
inline constexpr std::string_view kInvalidRequest = "invalid_watch_control_request";
inline constexpr int kInvalidStatus = 400;

// The request body of one route ("register", "takeover", "stop", "query",
// "read" or "receipt") from the JSON text of a tool input: an OrderedObject
// of the route's members in the route's fixed order, the purpose trimmed and
// the query's after (null) and limit (20) filled in. A missing required
// member, a member outside the route, a bad value or an unknown route is
// invalid_watch_control_request (400) without detail.
Result<protocol::Value> parse(std::string_view text, std::string_view route);

}  // namespace nimbra::watchcontrol
