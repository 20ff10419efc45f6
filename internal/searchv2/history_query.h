// The check the service applies to a history query (the query of the search
// types "case" and "history"): every member optional, defaults filled in and
// the members put in one fixed order. Stateless; any thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::searchv2 {

// The refusal of a history query: invalid_history_v2_query (400).
inline constexpr std::string_view kInvalidHistoryQuery = "invalid_history_v2_query";

// The canonical history query of the JSON text of a query: an OrderedObject
// with subjectId (when given), query, capabilityId (when given), timeWindow,
// context (when given), after and limit, in that order; the window ordered
// kind, from, before and the context taskId, environment. Any refusal is
// invalid_history_v2_query (400) without detail.
Result<protocol::Value> ParseHistoryQuery(std::string_view text);

}  // namespace nimbra::searchv2
