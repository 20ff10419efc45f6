// What a host's model reads of a tool result, the budget each host carries
// whole, and the shortening of a page to that budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fault/fault.h"
#include "mcp/host_profiles.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

using mcp::kCarefulResultBudget;

// How much of what its model reads (modelReadBytes) a client's host passes on
// whole: its row of mcp::kHostProfiles, below that host's measured cut with a
// margin; kCarefulResultBudget for every client whose cut is not known.
std::size_t resultBudget(mcp::KnownClient client);

// What a client's model reads of a success whose answer is value, as
// presentNativeToolResult would give it to that client and its host hands it
// on (the profile's reading), counted in the profile's unit: for Claude Code
// and Codex the structured content, for Copilot CLI and OpenCode the readable
// lines and the JSON, for Hermes its ASCII dump of both, for any other client
// the readable lines and one copy of the JSON. Encodes the value once and never
// reads it back (unless it holds pre-encoded parts), so its cost grows with
// the value's size alone.
std::size_t modelReadBytes(mcp::KnownClient client, const protocol::Value& value);

// The same for a result as presented to that client (its text items and its
// structured content).
std::size_t modelReadBytes(mcp::KnownClient client, const mcp::CallToolResult& result);

// The lines (line feeds and one) of what a client's model reads of a result
// as its text items hand it on, for a host that counts lines
// (mcp::HostProfile::lineBudget); 0 for any other.
std::size_t modelReadLines(mcp::KnownClient client, const mcp::CallToolResult& result);

// Reads a page with read(limit), limit 0 meaning the reader's default, and,
// while the client's model would read more of it than resultBudget(client)
// and it holds more than one element of its array member items, reads it again
// with the largest smaller limit whose elements fit. The page that comes back
// is thus exactly what a shorter limit reads: where it ends, where to continue
// and what it covers are the reader's own. A single element over the budget
// still makes a page, so a reader always moves on; a page that gets no shorter
// than the one before (a reader that returns more than its limit) ends the
// shortening there. Fails as read fails.
// The first read is read(start); start 0 reads the reader's default. With
// fromEnd, a shorter limit reads the last elements of the array (a page read
// backwards from a cursor), not the first.
Result<protocol::Value> readWithinBudget(mcp::KnownClient client, std::string_view items,
                                         const std::function<Result<protocol::Value>(int64_t limit)>& read,
                                         int64_t start = 0, bool fromEnd = false);

}  // namespace nimbra::native
