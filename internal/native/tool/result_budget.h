// The size every tool result keeps to, so that no host cuts it, and the
// shortening of a page to that size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The bytes of a result as a host's model receives it at most: its readable
// lines and one copy of its JSON. The smallest cut measured is Codex's, near
// 12,000 bytes of a tool's output; Copilot CLI moves a result above 20 KiB
// out to a file, OpenCode cuts above 50 KiB, Hermes moves one above 50,000
// characters (its JSON escapes can double a Chinese text) out to a file, and
// Claude Code warns above 10,000 tokens.
inline constexpr std::size_t kResultByteBudget = 10240;

// The bytes a model receives of a success whose answer is value: its readable
// lines, a blank line and its compact JSON.
std::size_t presentedBytes(const protocol::Value& value);

// Reads a page with read(limit), limit 0 meaning the reader's default, and,
// while it is over the budget and holds more than one element of its array
// member items, reads it again with the largest smaller limit whose elements
// fit. The page that comes back is thus exactly what a shorter limit reads:
// where it ends, where to continue and what it covers are the reader's own. A
// single element over the budget still makes a page, so a reader always
// moves on. Fails as read fails.
Result<protocol::Value> readWithinBudget(std::string_view items,
                                         const std::function<Result<protocol::Value>(int64_t limit)>& read);

}  // namespace nimbra::native
