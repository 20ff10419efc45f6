// The Worker tools' contract and input check.
#pragma once

#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// The embedded contract of the four Worker tools.
Result<protocol::Value> workerContract();

// The input of a Worker tool: defaults of its action's branch filled, a start
// purpose trimmed, the whole schema applied. Fails with "A2A: unknown Worker
// action" or "A2A: invalid Worker input".
Result<protocol::Value> workerInput(std::string_view tool, const protocol::Value& input);

}  // namespace nimbra::native
