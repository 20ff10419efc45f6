// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <cstdlib>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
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

// A success that the client's host would cut (what its model reads runs past
// that host's budget; any client whose cut is not known has the careful one)
// is refused with a code the model can act on: ask for a smaller part.
mcp::CallToolResult withinBudget(mcp::CallToolResult result, mcp::KnownClient client) {
    if (result.isError || result.inputRequired()) return result;
    std::size_t bytes = modelReadBytes(client, result);
    std::size_t budget = resultBudget(client);
    if (bytes <= budget) return result;
    protocol::OrderedObject refused;
    refused.set("error", "native_result_too_large");
    refused.set("resultBytes", static_cast<long long>(bytes));
    refused.set("budgetBytes", static_cast<long long>(budget));
    auto text = protocol::Encode(protocol::Value(std::move(refused)));
    mcp::CallToolResult out;
    out.isError = true;
    out.content.push_back(mcp::Content{.text = text ? *text : R"({"error":"native_result_too_large"})"});
    return presentNativeToolResult(std::move(out), client);
}

}  // namespace

void addNativeTool(mcp::Server& server, mcp::Tool tool, std::string invalidCode, mcp::ToolHandler handler,
                   ResultSize size) {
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

    // A tool that may change anything (not marked read-only) has its success
    // answered as a success whatever its size: its work is done, and a model
    // told it failed would do it again.
    const bool writes = !tool.annotations || !tool.annotations->readOnlyHint.value_or(false);
    auto wrapped = [schema = std::move(*schema), invalidCode = std::move(invalidCode),
                    handler = std::move(handler), size, writes](mcp::CallContext& call,
                                                  mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        mcp::KnownClient client = mcp::RecognizeClient(call.session);
        if (!request.arguments || request.arguments->empty()) request.arguments = "{}";
        auto arguments = protocol::Parse(*request.arguments);
        if (!arguments) return refusedArguments(invalidCode, nullptr, client);
        jsonschema::Failure failure;
        if (!schema.validate(*arguments, failure)) return refusedArguments(invalidCode, &failure, client);
        auto answer = handler(call, request);
        if (!answer) return answer;
        auto presented = presentNativeToolResult(std::move(*answer), client);
        if (size == ResultSize::Paged || writes) return presented;
        return withinBudget(std::move(presented), client);
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
