// The command templates both /Nimbra menus answer from (carried in the
// executable as a JSON document), the menu's input, the normalised command
// word and the five-stage initialization dialogue built from the templates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/json.h"

namespace nimbra::native {

// The input of both command menus; empty and zero members are left out.
struct CommandInput {
    std::string command;
    std::string language;
    int64_t stage = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("command", &CommandInput::command, protocol::kOmitEmpty),
        protocol::field("language", &CommandInput::language, protocol::kOmitEmpty),
        protocol::field("stage", &CommandInput::stage, protocol::kOmitEmpty),
    };
};

// The templates document {commands, help, console, initialization,
// presentation}, decoded afresh: each caller fills in its own copy.
protocol::Value commandTemplates();

// The command word without surrounding JavaScript white space, lower-cased;
// empty becomes "open".
std::string commandNormalize(std::string_view command);

// The initialization dialogue {initializationContract,
// initializationPresentation} for language ("en-US" gives English, anything
// else Chinese; empty starts at the language selection) and stage (outside
// 1..5 becomes 1), with the full server's tool names.
protocol::Value CommandInitialization(std::string_view language, int64_t stage);

// Replaces, in place, every text that is exactly one of the pack's tool names
// by the full server's name.
void commandNativeReferences(protocol::Value& value);

}  // namespace nimbra::native
