// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <cstdlib>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {

namespace {

[[noreturn]] void invalidSchema(const std::string& tool, const fault::Error& why) {
    std::fprintf(stderr, "invalid Native tool schema: %s: %s\n", tool.c_str(), why.text().c_str());
    std::abort();
}

// Arguments refused by the tool's schema: the family's code alone as the
// structured answer, and readable lines that say which argument to fix, so
// that a model can correct its call. The pointer is quoted (its member names
// come from the caller) and cut to a readable length.
mcp::CallToolResult refusedArguments(const std::string& code, const jsonschema::Failure* failure,
                                     mcp::KnownClient client) {
    auto result = readableResult(toolError(fault::Error(code, 400)));
    std::string lines = "这次操作所需的内容不完整或不符合要求。";
    if (failure != nullptr) {
        constexpr std::size_t kShown = 200;
        std::string_view pointer = failure->pointer;
        std::string shown;
        if (pointer.empty()) {
            shown = "整个参数对象";
        } else {
            bool cut = pointer.size() > kShown;
            if (cut) {
                std::size_t end = kShown;
                while (end > 0 && (static_cast<unsigned char>(pointer[end]) & 0xC0) == 0x80) --end;
                pointer = pointer.substr(0, end);
            }
            protocol::appendQuoted(shown, std::string(pointer) + (cut ? "…" : ""));
        }
        lines += "\n\n需要检查的参数：" + shown + "（" + failure->what + "）";
    }
    result.content.front().text = std::move(lines);
    return withJsonCopy(std::move(result), clientPresentation(client).error);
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
        mcp::KnownClient client = mcp::RecognizeClient(call.session);
        if (!request.arguments || request.arguments->empty()) request.arguments = "{}";
        auto arguments = protocol::Parse(*request.arguments);
        if (!arguments) return refusedArguments(invalidCode, nullptr, client);
        jsonschema::Failure failure;
        if (!schema.validate(*arguments, failure)) return refusedArguments(invalidCode, &failure, client);
        auto answer = handler(call, request);
        if (!answer) return answer;
        return presentNativeToolResult(std::move(*answer), client);
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
