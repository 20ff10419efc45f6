// The checks the service applies to its information interface: the query of
// up to eight selected sources (search, search reference, honor) and the
// bodies of the information-watch routes. Accepted requests come back in the
// one canonical form the service receives: texts trimmed, defaults filled in,
// nested searches in the search check's canonical form. Stateless; any thread
// may call them.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::information {

// The failures of the package, each with 400 and no detail of the rule that
// failed: one for the query, one for the watch bodies.
inline constexpr std::string_view kInvalidQuery = "invalid_information_query";
inline constexpr std::string_view kInvalidWatch = "invalid_information_watch";
inline constexpr int kInvalidStatus = 400;

// The canonical query {purpose (trimmed), sources, queryId (when given)} of
// a JSON text; each source {key, source: {kind, request}} with the request
// checked by its kind. A refused search or reference is reported with this
// package's code, not the search check's.
Result<protocol::Value> ParseQuery(std::string_view text);

// The checked body of one watch route chosen by kind: "list" and "events"
// get activeOnly false and limit 10 when absent; "check" and "receipt" come
// back unchanged; "command" and "stop" get their plan (for start and revise)
// in canonical form; any other kind is only decoded into an object.
Result<protocol::Value> parseWatch(std::string_view text, std::string_view kind);

}  // namespace nimbra::information
