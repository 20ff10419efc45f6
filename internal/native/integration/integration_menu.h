// The local-only server's /Nimbra menu: the shared command templates
// answered from the data directory alone (no runtime, no connection), naming
// the integration pack's tools.
#pragma once

#include <cstdint>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/command/command_templates.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The command surface of one menu call. An unknown command word fails with
// native_command_unknown (409); failures of the snapshot, the connection
// status, the privacy view and the work list pass through. Reads only.
Result<protocol::Value> IntegrationCommand(const Context& ctx, const Store& store, std::string_view command,
                                           std::string_view language, int64_t stage);

// Replaces, in place and inside longer texts, the full server's
// initialization tool names by the pack's (the longer name first).
void integrationReferences(protocol::Value& value);

}  // namespace nimbra::native
