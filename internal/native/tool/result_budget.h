// What a host's model reads of a tool result, the budget each host carries
// whole, and the shortening of a page to that budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fault/fault.h"
#include "mcp/client_recognition.h"
#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// The budget of a client whose host's cut is not known: the smallest cut
// measured (Codex's, near 12,000 bytes of a tool's output) with a margin.
inline constexpr std::size_t kCarefulResultBudget = 11264;

// How much of what its model reads (modelReadBytes) a client's host passes on
// whole, below that host's measured cut with a margin:
// - Codex cuts a tool's output near 12,000 bytes (counted as bytes, four to a
//   token): 11,264;
// - Copilot CLI moves a result over 20,480 bytes out to a file: 18,432;
// - OpenCode cuts a text over 51,200 bytes: 46,080;
// - Hermes Agent moves a result over 50,000 characters out to a file (what it
//   reads is ASCII, so bytes are its characters): 45,000;
// - Claude Code cuts at 25,000 tokens: 40,000 bytes, 20,000 tokens even at the
//   worst two bytes a token;
// - every other client, recognised or not, kCarefulResultBudget.
std::size_t resultBudget(mcp::KnownClient client);

// The bytes a client's model reads of a success whose answer is value, as
// presentNativeToolResult would give it to that client: for Claude Code and
// Codex the structured content, for Copilot CLI and OpenCode the readable lines
// and the JSON, for Hermes its ASCII dump of both, for any other client the
// readable lines and one copy of the JSON. Encodes the value once and never
// reads it back (unless it holds pre-encoded parts), so its cost grows with
// the value's size alone.
std::size_t modelReadBytes(mcp::KnownClient client, const protocol::Value& value);

// The same for a result as presented to that client (its text items and its
// structured content).
std::size_t modelReadBytes(mcp::KnownClient client, const mcp::CallToolResult& result);

// Reads a page with read(limit), limit 0 meaning the reader's default, and,
// while the client's model would read more of it than resultBudget(client)
// and it holds more than one element of its array member items, reads it again
// with the largest smaller limit whose elements fit. The page that comes back
// is thus exactly what a shorter limit reads: where it ends, where to continue
// and what it covers are the reader's own. A single element over the budget
// still makes a page, so a reader always moves on; a page that gets no shorter
// than the one before (a reader that returns more than its limit) ends the
// shortening there. Fails as read fails.
Result<protocol::Value> readWithinBudget(mcp::KnownClient client, std::string_view items,
                                         const std::function<Result<protocol::Value>(int64_t limit)>& read);

}  // namespace nimbra::native
