// The full server's /Nimbra menu: one command word answered from the data
// directory, the person's choice scope and the runtime's connection status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/initialization/initialization_local.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// The command surface of one menu call on the runtime. Reads only. Fails with
// native_command_unknown (400) for a word without a templates entry, with
// native_runtime_closed (409) when the runtime is closed as the call starts
// or ends, native_connection_selection_changed (409) when the connection's
// generation moved meanwhile, native_choice_binding_changed (409) when the
// identity scope changed, native_local_state_invalid (409) for a module entry
// that is no object; failures of the reads it makes pass through.
Result<protocol::Value> Command(const Context& ctx, Runtime& runtime, std::string_view command,
                                std::string_view language, int64_t stage);

// The surface of the normalised command for the snapshot and scope read
// together; called only by Command, inside its runtime operation.
Result<protocol::Value> commandSurface(const Context& ctx, Runtime& runtime, const std::string& command,
                                       protocol::Value& templates, const protocol::Value& entry,
                                       const LocalSnapshot& snapshot, std::string_view language, int64_t stage,
                                       const ChoiceScope& scope);

}  // namespace nimbra::native
