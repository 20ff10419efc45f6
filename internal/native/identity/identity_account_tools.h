// The account-link family of the identity control tools.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// Creates the tool server's account-link component and counts its waiting
// previews among the person's pending interactions. Its tools (the linked
// account reads, previews, execution and recovery) are not part of this
// build, so none is registered yet.
void registerNativeIdentityAccountTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<Runtime> runtime);

}  // namespace nimbra::native
