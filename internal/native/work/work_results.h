// The selection of results and records out of a work view (a case read or a
// work-history item): latest versions, origins, usable results and their
// verification records. Missing or mistyped members select nothing; nothing
// here fails.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "protocol/json.h"

namespace nimbra::native {

// Equal id members (same JSON type and value; both absent counts as equal)
// and equal workInteger of version.
bool workSame(const protocol::Value& a, const protocol::Value& b);

// The latest visible version of each entry: objects only, entries superseded
// in the visible history dropped, the rest stably sorted by version; for each
// id (a missing or non-text id counts as "") its last row in that order, kept
// in the place where the id first appeared.
std::vector<protocol::Value> workLatest(const protocol::Value* values);

// The attempt (origin kind "attempt") or intervention the result names as its
// origin, made by the result's own actor; nothing otherwise.
std::optional<protocol::Value> workOrigin(const protocol::Value& view, const protocol::Value& result);

// The latest results of the view that the action may use: provenance
// "native-v2", an origin found, and for "publish" a succeeded outcome by
// anyone, for every other action the owner's own results.
std::vector<protocol::Value> workResults(const protocol::Value& view, std::string_view owner, std::string_view action);

// The first usable result that is workSame as the reference.
std::optional<protocol::Value> workResult(const protocol::Value& view, std::string_view owner,
                                          std::string_view action, const protocol::Value& reference);

// {id, version} of each verification record that verifies exactly this result
// and is not unavailable, in the view's order.
std::vector<protocol::Value> workVerificationRefs(const protocol::Value& view, const protocol::Value& result);

}  // namespace nimbra::native
