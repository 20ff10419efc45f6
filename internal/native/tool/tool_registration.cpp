// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <cstdlib>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/tool/result_shortening.h"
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
mcp::CallToolResult withinBudget(mcp::CallToolResult result, mcp::KnownClient client, std::string_view tool) {
    if (result.isError || result.inputRequired()) return result;
    std::size_t bytes = modelReadBytes(client, result);
    std::size_t budget = resultBudget(client);
    if (bytes <= budget) return result;
    protocol::OrderedObject refused;
    refused.set("error", "native_result_too_large");
    refused.set("resultBytes", static_cast<long long>(bytes));
    refused.set("budgetBytes", static_cast<long long>(budget));
    // The sentence as a member too, for the hosts whose models read only the
    // structured content of an error (Codex).
    refused.set("message", std::string(nativeErrorSentence("native_result_too_large")));
    if (std::string_view reader = wholeReaderOf(tool); !reader.empty()) refused.set("readWith", std::string(reader));
    auto text = protocol::Encode(protocol::Value(std::move(refused)));
    mcp::CallToolResult out;
    out.isError = true;
    out.content.push_back(mcp::Content{.text = text ? *text : R"({"error":"native_result_too_large"})"});
    return presentNativeToolResult(std::move(out), client);
}

// A success past the client's budget, still a success: every id, state and
// revision as it is and its long texts cut, a sentence first that says so and
// where they read whole. A tool that may have written keeps fewer elements of
// its lists too where that is needed; a read's answer that does not fit with
// its texts cut is not shortened (nullopt).
std::optional<mcp::CallToolResult> shortenedSuccess(const mcp::CallToolResult& result, mcp::KnownClient client,
                                                    std::string_view tool, bool writes) {
    std::string_view reader = wholeReaderOf(tool);
    std::string sentence = writes ? "操作已完成。结果较长，其中较长的文字已截短（以“…”结尾）"
                                  : "结果较长，其中较长的文字已截短（以“…”结尾）";
    if (!reader.empty())
        sentence += "，完整内容可用 " + std::string(reader) + " 读取。";
    else
        sentence += writes ? "，完整内容已保存。" : "。需要完整内容时，请用更小的 limit 或沿结果中的游标分页读取。";
    // The sentence is added twice, as a member and as a line, Chinese
    // characters as six in Hermes's dump.
    auto shortened = shortenedForClient(client, *result.structuredContent, 0, 4 * sentence.size() + 64, writes);
    if (!shortened) return std::nullopt;
    protocol::Value value = std::move(shortened->value);
    if (value.isObject())
        value.object().insert_or_assign("shortened", protocol::Value(sentence));
    else if (value.isOrdered())
        value.ordered().set("shortened", protocol::Value(sentence));
    auto answer = toolResult(value);
    if (!answer) return std::nullopt;
    answer->meta = result.meta;
    mcp::CallToolResult out = presentNativeToolResult(std::move(*answer), client);
    if (out.content.empty())
        out.content.push_back(mcp::Content{.text = sentence});
    else
        out.content.front().text = sentence + "\n\n" + out.content.front().text;
    return out;
}

}  // namespace

mcp::CallToolResult keptToBudget(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client) {
    if (presented.isError || presented.inputRequired() || !presented.structuredContent) return presented;
    const std::size_t budget = resultBudget(client);
    const std::size_t reads = modelReadBytes(client, presented);
    if (reads <= budget) return presented;
    // Where the model reads the readable lines beside the JSON, they repeat
    // what the JSON holds: the lines give way first, cut at a line's end.
    if (!presented.content.empty() && presented.content.size() <= 2 &&
        presented.content.front().text != protocol::Encode(*presented.structuredContent).value_or("")) {
        std::string& lines = presented.content.front().text;
        constexpr std::string_view kMore = "……（其余内容见结果的 JSON）";
        // Each byte cut saves at least one of what the client reads (six
        // for the three bytes of a Chinese character in Hermes's dump).
        std::size_t over = reads - budget;
        if (over + 4 * kMore.size() < lines.size()) {
            std::size_t keep = lines.size() - over - 4 * kMore.size();
            std::size_t end = lines.rfind('\n', keep);
            if (end == std::string::npos || end == 0) end = keep;
            while (end > 0 && (static_cast<unsigned char>(lines[end]) & 0xC0) == 0x80) --end;
            mcp::CallToolResult trimmed = presented;
            trimmed.content.front().text = lines.substr(0, end) + "\n\n" + std::string(kMore);
            if (modelReadBytes(client, trimmed) <= budget) return trimmed;
        }
    }
    if (auto shortened = shortenedSuccess(presented, client, tool.name, mayWrite(tool))) return std::move(*shortened);
    return withinBudget(std::move(presented), client, tool.name);
}

bool mayWrite(const mcp::Tool& tool) {
    return !tool.annotations || !tool.annotations->readOnlyHint.value_or(false);
}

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

    auto wrapped = [schema = std::move(*schema), invalidCode = std::move(invalidCode),
                    handler = std::move(handler), size,
                    kept = mcp::Tool{.name = tool.name, .annotations = tool.annotations}](mcp::CallContext& call,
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
        if (size == ResultSize::Paged) return presented;
        return keptToBudget(kept, std::move(presented), client);
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
