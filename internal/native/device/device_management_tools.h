// The device tools of the full tool server and the shape of their answers.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/device/device_management.h"
#include "protocol/json.h"

namespace nimbra::native {

// A device tool's answer: the value as a success result; an error as the
// object {error, originalOperationRetained, recoverWith, privateResultWithheld}
// flagged as an error (a code-less failure reads native_connection_unavailable).
Result<mcp::CallToolResult> identityDeviceResult(const Result<protocol::Value>& value);

// Registers nimbra_identity_device_native_read, _prepare_revoke, _confirm and
// _stop_retry, in that order, on devices.
void registerIdentityDeviceTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<NativeDeviceManagement> devices);

}  // namespace nimbra::native
