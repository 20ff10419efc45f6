// The six device handoff tools of the full tool server.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// Registers nimbra_device_pending, nimbra_device_offer, nimbra_device_approve,
// nimbra_device_accept, nimbra_device_reconcile and nimbra_device_cancel, in
// that order, over the runtime's device handoff. Offer, approve and accept
// run only after the person's choice.
void registerNativeHandoffTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                std::shared_ptr<Runtime> runtime);

}  // namespace nimbra::native
