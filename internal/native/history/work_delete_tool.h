// The tool that deletes one local work session after the person's choice.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"

namespace nimbra::native {

// Registers nimbra_local_work_delete.
void registerWorkDeleteTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

}  // namespace nimbra::native
