// The temporary local recovery page and the tool that opens it: the only place
// where a recovery code is shown or typed.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::mcp {
class Server;
}

namespace nimbra::native {

class BrowserChoices;
class NativeRecovery;
class Runtime;
struct toolRuntime;

// Opens a recovery page for mode "set", "recover" or "resume" (only "resume"
// may name an operation) on the loopback review server; the tool's result
// {state, url, expiresAt (ms), reviewSurface, recoveryCodeReturned, sideEffect}.
Result<protocol::Value> recoveryPage(const Context& ctx, BrowserChoices& browser,
                                     std::shared_ptr<NativeRecovery> service, std::string_view mode,
                                     const std::optional<std::string>& operationId);

// Registers nimbra_identity_recovery with the tool server's own recovery service.
void registerNativeRecoveryTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime);

}  // namespace nimbra::native
