// The account-link family of the identity control tools.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// The four linked-account bookmark tools: the service's own bookmark calls
// made for an account the agent names, sent as the call's account id.
void registerAccountBookmarkTools(mcp::Server& server, std::shared_ptr<Runtime> runtime);

// Creates the tool server's account-link component, counts its waiting
// previews among the person's pending interactions, and registers the
// bookmark tools, then the four account association tools.
void registerNativeIdentityAccountTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<Runtime> runtime);

}  // namespace nimbra::native
