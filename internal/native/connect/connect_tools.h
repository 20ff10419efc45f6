// The five runtime tools of the full tool server: discovery, status, connect,
// account connect and disconnect.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// Registers nimbra_native_discovery, nimbra_native_status,
// nimbra_native_connect, nimbra_native_account_connect and
// nimbra_native_disconnect, in that order, and creates the account-link
// components the account tool uses.
void registerRuntimeTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime);

}  // namespace nimbra::native
