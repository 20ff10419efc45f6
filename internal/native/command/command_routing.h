// The command surfaces both /Nimbra menus answer alike: recovery, help,
// language, and the service routing of a data directory (initialized or not),
// each menu naming its own initialization tools.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/initialization/initialization_local.h"
#include "protocol/json.h"

namespace nimbra::native {

// How one menu differs in the service routing.
struct CommandMenuNames {
    std::string_view preview;     // the tool that previews an initialization or change
    std::string_view initialize;  // the tool that confirms it
    // A module entry that is not an object fails the call with
    // native_local_state_invalid (409); otherwise it counts as an empty id.
    bool strictModules = true;
    // The needs-initialization message tells an existing identity document
    // apart; otherwise it always says the device is not initialized.
    bool identityMessage = true;
    // Applied to the console and to each member of the dialogue before they
    // are answered; nothing when empty.
    std::function<void(protocol::Value&)> references;
};

// The full server's names (the dialogue already carries them).
CommandMenuNames fullMenuNames();

// The member of an object, or null when it is absent or the value is no object.
protocol::Value commandMember(const protocol::Value& object, std::string_view name);

// A list of tool names.
protocol::Value commandTools(std::initializer_list<std::string_view> names);

// The surface of a directory whose initialization or reset was interrupted.
protocol::Value commandRecoverySurface();

// The help surface: the command directory of the templates.
protocol::Value commandHelpSurface(const protocol::Value& entry, const protocol::Value& templates);

// The language surface: the language-selection contract of the dialogue.
protocol::Value commandLanguageSurface(const protocol::Value& entry, const CommandMenuNames& names);

// The service routing of command (normalised) whose templates entry is entry,
// for a data directory's snapshot and its integration status: the planned
// service, a missing module, the console of open and the ready surface once
// initialized; before, status and the first-run dialogue. The templates are
// the caller's decoded copy; the console is taken from them.
Result<protocol::Value> commandServiceRouting(const std::string& command, const protocol::Value& entry,
                                              protocol::Value& templates, const LocalSnapshot& snapshot,
                                              const protocol::Value& status, std::string_view language, int64_t stage,
                                              const CommandMenuNames& names);

}  // namespace nimbra::native
