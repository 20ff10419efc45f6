// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <cstdlib>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/mcp/mcp.h"

namespace nimbra::native {

namespace {

[[noreturn]] void invalidSchema(const std::string& tool, const fault::Error& why) {
    std::fprintf(stderr, "invalid Native tool schema: %s: %s\n", tool.c_str(), why.text().c_str());
    std::abort();
}

}  // namespace

void addNativeTool(mcp::Server& server, mcp::Tool tool, std::string invalidCode, mcp::ToolHandler handler) {
    auto text = protocol::Encode(tool.inputSchema);
    if (!text) invalidSchema(tool.name, text.error());
    auto document = protocol::Parse(*text);
    if (!document) invalidSchema(tool.name, document.error());
    auto schema = jsonschema::Compile(*document);
    if (!schema) invalidSchema(tool.name, schema.error());

    // Hosts see a simpler, more permissive copy; arguments are still checked
    // against the family's exact schema.
    if (document->isObject()) {
        mcpschema::ProjectPublished(*document);
        tool.inputSchema = std::move(*document);
    }

    auto wrapped = [schema = std::move(*schema), invalidCode = std::move(invalidCode),
                    handler = std::move(handler)](mcp::CallContext& call,
                                                  mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        if (!request.arguments || request.arguments->empty()) request.arguments = "{}";
        auto arguments = protocol::Parse(*request.arguments);
        if (!arguments || !schema.validate(*arguments))
            return presentNativeToolResult(toolError(fault::Error(invalidCode, 400)));
        auto answer = handler(call, request);
        if (!answer) return answer;
        return presentNativeToolResult(std::move(*answer));
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
