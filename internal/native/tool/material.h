// What the local material tools share: the identity a call acts for and the
// tool result of an operation's value or failure.
#pragma once

#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "mcp/server.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The current owner for a tool of domain ("work" or "archive"), read under the
// read lock; the owner lookup's failures pass through. A non-empty requested
// identity that is not the owner fails with local_<domain>_identity_changed,
// a directory without identity with local_<domain>_identity_required (409 each).
Result<std::string> materialOwner(const Context& ctx, const Store& store, std::string_view requested,
                                  std::string_view domain);

// toolError of the failure, else toolResult of the value.
mcp::CallToolResult materialToolResult(const Result<protocol::Value>& answer);

}  // namespace nimbra::native
