// Success and failure results of tools.
#include "native/tool/mcp.h"

namespace nimbra::native {

mcp::CallToolResult toolError(const fault::Error& error) {
    protocol::Object body{{"error", std::string(error.code())}};
    auto result = toolResult(protocol::Value(std::move(body)));
    result->isError = true;
    return std::move(*result);
}

mcp::CallToolResult toolAnswer(Result<mcp::CallToolResult> answer) {
    if (answer) return std::move(*answer);
    return toolError(answer.error());
}

}  // namespace nimbra::native
