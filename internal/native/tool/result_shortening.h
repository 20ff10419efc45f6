// A record too long for a client's budget, given as far as that client's host
// carries it: every short value kept as it is (ids, states, revisions, times),
// the long texts shown from an offset as far as they fit.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/host_profiles.h"
#include "protocol/json.h"

namespace nimbra::native {

// Texts of at most this many characters are never cut.
inline constexpr std::size_t kKeptTextCharacters = 160;

// A value fitted to the client's budget (modelReadBytes, resultBudget).
struct ShortenedValue {
    protocol::Value value;
    // Whether any text was cut, and the offset (in characters, Unicode code
    // points) at which the next window of the long texts starts; nullopt when
    // every text was shown to its end.
    bool cut = false;
    std::optional<std::size_t> nextOffset;
    // The most characters any long text holds: an offset at or past it shows
    // nothing more.
    std::size_t longest = 0;
};

// The value with every text longer than kKeptTextCharacters shown from
// offset (characters) on, each as long as the largest window that lets the
// whole fit the client's budget, a cut one ending in "…"; with a window of no
// characters still over the budget, arrays are shortened to their first
// elements as well when elements says so (one element always stays), and
// otherwise nullopt is the answer. reserve is what the caller adds to the
// answer afterwards (in the client's units). A value within the budget at
// offset 0 comes back unchanged.
std::optional<ShortenedValue> shortenedForClient(mcp::KnownClient client, const protocol::Value& value,
                                                 std::size_t offset = 0, std::size_t reserve = 0,
                                                 bool elements = true);

// The most characters any text of more than kKeptTextCharacters in value
// holds (0 when it holds none): a window from there on shows nothing.
std::size_t longestText(const protocol::Value& value);

// A window of a record's JSON text, the road for a record of any shape.
struct JsonTextWindow {
    std::string text;
    // Where the next window starts (characters), nullopt at the end.
    std::optional<std::size_t> nextOffset;
};

// The window of json from offset (characters) on with the most characters
// for which measure(window) stays within room, ending after a member or an
// element where one ends in its later half, so that short values (ids,
// states, cursors) stay whole; nullopt when no character fits or offset is
// at or past the end. A window never ends inside a character.
std::optional<JsonTextWindow> jsonTextWindow(std::string_view json, std::size_t offset, std::size_t room,
                                             const std::function<std::size_t(std::string_view window)>& measure);

}  // namespace nimbra::native
