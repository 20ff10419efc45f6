// The checks the service applies to a search v2 query and to a search
// reference (a query together with the identifier and version of a result it
// found). Accepted requests come back in the one canonical form the service
// receives: defaults filled in, members in a fixed order. Stateless; any
// thread may call them.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::searchv2 {

// The refusal of a search query: invalid_search_v2_query (400). It also
// stands for every refusal of the history and discovery checks that a query
// of those types goes through.
inline constexpr std::string_view kInvalidQuery = "invalid_search_v2_query";

// The canonical search query {type, query} of the JSON text of a query of
// one of the types "case", "history", "capsule", "proof", "task",
// "opportunity", "worker" and "hub".
Result<protocol::Value> ParseQuery(std::string_view text);

// The canonical search reference {search, ref: {id, version}} of the JSON
// text of a reference.
Result<protocol::Value> ParseReference(std::string_view text);

}  // namespace nimbra::searchv2
