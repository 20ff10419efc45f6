// The Worker tools' contract, input check and result presentation.
#pragma once

#include <string_view>

#include "mcp/types.h"
#include "protocol/json.h"

namespace nimbra::native {

// The embedded contract of the four Worker tools.
Result<protocol::Value> workerContract();

// The input of a Worker tool: defaults of its action's branch filled, a start
// purpose trimmed, the whole schema applied. Fails with "A2A: unknown Worker
// action" or "A2A: invalid Worker input".
Result<protocol::Value> workerInput(std::string_view tool, const protocol::Value& input);

// The tool result of a panel object: one text item and the object as
// structured content; for a host that shows the component, the preview's
// exact content only in _meta.nimbraWorker.preview. Never fails.
mcp::CallToolResult workerPanelResult(const protocol::Value& data, bool componentOnly);

}  // namespace nimbra::native
