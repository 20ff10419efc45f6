// The Worker panel's tool result: how the A2A work tools and the Worker tools
// present a panel object.
#pragma once

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// The tool result of a panel object: one text item and the object as
// structured content; for a host that shows the component, the preview's
// exact content only in _meta.nimbraWorker.preview. Never fails.
mcp::CallToolResult workerPanelResult(const protocol::Value& data, bool componentOnly);

}  // namespace nimbra::native
