// The archive's local material tools: reading, exporting, cleaning up and,
// after the person's choice, deleting archived conversations.
#pragma once

#include <memory>

#include "mcp/server.h"
#include "native/choice/tool_runtime.h"

namespace nimbra::native {

// Registers nimbra_local_archive_list, nimbra_local_archive_export and
// nimbra_local_archive_cleanup, in this order.
void registerArchiveReadTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

// Registers nimbra_local_archive_delete.
void registerArchiveDeleteTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools);

}  // namespace nimbra::native
