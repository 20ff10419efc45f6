// The texts a person reads around a choice: the confirmation text, the title,
// readable lines drawn from the exact input, deadlines and the outcome sentence.
// Every function is pure (it reads only its arguments and the local time zone)
// and never fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.h"

namespace nimbra::native {

// The complete confirmation text of a choice: the message (or the tool's title
// when the message holds no Han character), then the labelled lines of the
// input that the message does not already hold, one per line.
std::string userChoiceMessage(std::string_view tool, const protocol::Value& input, std::string_view message);

// The title of a choice; input is the action's input (null when there is none).
std::string userChoiceTitle(std::string_view tool, const protocol::Value& input);

// Label lines ("标题：…") of a value, walking nested members to eight levels
// below depth 0.
std::vector<std::string> choiceContentLines(const protocol::Value& value, int depth);

// The text a value is shown as inline; empty for objects, nulls and empty texts.
std::string choiceDisplayValue(const protocol::Value& value);

// A deadline (seconds, or milliseconds above 10^12, since 1970) as local time
// "YYYY/MM/DD HH:MM ZONE"; empty for anything but a positive whole number.
std::string choiceDeadline(const protocol::Value& value);

// One sentence (or a few lines) on what a finished action did.
std::string userChoiceOutcome(const protocol::Value& result);

}  // namespace nimbra::native
