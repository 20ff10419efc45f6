// First lines of the confirmation texts that the chat, room-watch and consent
// tools compose themselves before the gate completes them.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// The chat tools' text: what the tool does, then the room's title and the deadline.
std::string chatChoiceMessage(std::string_view tool, const protocol::Value& input, const protocol::Value& room);

// The room-watch tools' text: what the tool does, the room, the watch's purpose
// and the deadline.
std::string watchChoiceMessage(std::string_view tool, const protocol::Value& input, const protocol::Value& watch,
                               const protocol::Value& room);

// The consent tool's text: the action, visibility, viewers, the payload's
// readable members and the deadline.
std::string authorizationChoiceMessage(const protocol::Value& input, const protocol::Value& payload);

}  // namespace nimbra::native
