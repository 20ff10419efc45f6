// The owner lookup and the result form of the local material tools.
#include "native/tool/material.h"

#include "native/tool/mcp.h"
#include "native/store/native_record.h"

namespace nimbra::native {

Result<std::string> materialOwner(const Context& ctx, const Store& store, std::string_view requested,
                                  std::string_view domain) {
    std::string owner = TRY(Owner(ctx, store));
    const std::string prefix = "local_" + std::string(domain);
    if (!requested.empty() && requested != owner) return fail(prefix + "_identity_changed", 409);
    if (owner.empty()) return fail(prefix + "_identity_required", 409);
    return owner;
}

mcp::CallToolResult materialToolResult(const Result<protocol::Value>& answer) {
    if (!answer) return toolError(answer.error());
    auto result = toolResult(*answer);
    if (!result) return toolError(result.error());
    return std::move(*result);
}

}  // namespace nimbra::native
