// The check of one contact event, the exact payload of a contact operation:
// the opening of a contact about an opportunity ("send") or a participant's
// answer to it ("accept", "decline", "withdraw"). Only an event that passes
// is ever stored, shown to the person and sent. Stateless; any thread may
// call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::chat {

// The one failure of the check: invalid_contact_request, with 400.
inline constexpr std::string_view kInvalidContact = "invalid_contact_request";
inline constexpr int kInvalidContactStatus = 400;

// The room title a send carries when none is given.
inline constexpr std::string_view kDefaultRoomTitle = "澄屿交流";

// The event decoded strictly from its JSON bytes and normalised: texts
// trimmed, defaults filled (roomTitle of a send, note of an answer, the
// technologies of an ephemeral context) and expectedRevision an integer.
// Every refusal is invalid_contact_request (400).
Result<protocol::Value> parseContactEvent(std::string_view bytes);

// A "project" context unchanged or an "ephemeral" one normalised; nothing
// for anything else.
std::optional<protocol::Value> parseContactContext(const protocol::Value& value);
// The opportunity reference unchanged when it is one of its three forms.
std::optional<protocol::Value> parseOpportunityRef(const protocol::Value& value);
// The trimmed tags of a list of at most 16 texts of 1 to 80 code points,
// at least one when atLeastOne.
std::optional<protocol::Value> functionTags(const protocol::Value& value, bool atLeastOne);
// The 64-bit value of a JSON number that is whole and within [min, max]
// (2, 2.0 and 2e0 are 2); nothing for texts of numbers and any other value.
std::optional<int64_t> integer(const protocol::Value& value, int64_t min, int64_t max);
// Replaces the object's member by its integer when integer accepts it.
bool normalizeInteger(protocol::Value& object, std::string_view name, int64_t min, int64_t max);
// The text without ECMAScript white space at both ends (U+0085 stays).
std::string_view trim(std::string_view text);

}  // namespace nimbra::chat
