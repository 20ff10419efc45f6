// The remote lists read in pages a host passes whole: a tool whose schema
// takes a limit and a cursor, and whose answer hands a cursor back.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "fault/fault.h"
#include "mcp/host_profiles.h"
#include "mcp/session.h"
#include "protocol/json.h"

namespace nimbra::native {

// What a list tool takes: its integer limit and the cursor arguments that
// carry on from a page (after, and before where the list also reads back).
struct remotePaging {
    bool after = false;
    bool before = false;
    // The limit the schema gives when the input names none.
    std::optional<int64_t> defaultLimit;
};

// The paging of a tool whose input schema has a property limit (an integer,
// or untyped where the family reads it as a number) and a property after;
// none for any other tool.
std::optional<remotePaging> remotePagingOf(const protocol::Value& schema);

// Reads input with read and, while the answer's list (its array member items,
// messages, posts or entries) holds more than one element and the client's
// model would read more of it than that client's result budget, reads it again with a smaller limit, so that the page is
// exactly what that limit reads. A shortened page is answered only when it
// carries a cursor (nextAfter, next or nextCursor for after, previous for
// before) that accepts takes back as the tool's input; otherwise the first
// answer stands whole, as no page could lead on to the rest. Fails as read
// fails.
//
// The session keeps, per list (the tool and its arguments but the limit and
// the cursors), the limit at which its last page fitted, and
// the next page is read at that limit first (never above the one asked), so
// that a model that follows the cursor with its first limit costs the service
// at most one read more for a page that is shortened, not one for every page.
// A page read at the kept limit that fits with room to spare widens it for
// the next one; one that holds the kept number of items and leads nowhere is
// read again at the asked limit, so no item is skipped.
Result<protocol::Value> remoteReadWithinBudget(
    mcp::Session& session, std::string_view tool, const remotePaging& paging, const protocol::Value& input,
    const std::function<Result<protocol::Value>(const protocol::Value& input)>& read,
    const std::function<bool(const protocol::Value& input)>& accepts);

// The same with the kept limit in kept, for a client: read before, updated
// after.
Result<protocol::Value> remoteReadWithinBudget(
    mcp::KnownClient client, std::optional<int64_t>& kept, const remotePaging& paging, const protocol::Value& input,
    const std::function<Result<protocol::Value>(const protocol::Value& input)>& read,
    const std::function<bool(const protocol::Value& input)>& accepts);

}  // namespace nimbra::native
