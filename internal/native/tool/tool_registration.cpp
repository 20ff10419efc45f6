// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/tool/mcp.h"
#include "native/tool/page_cursors.h"
#include "native/tool/result_budget.h"
#include "native/tool/result_shortening.h"
#include "native/tool/text_limits.h"
#include "native/tool/tool_result_presentation.h"
#include "native/tool/window_arguments.h"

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
mcp::CallToolResult withinBudget(mcp::CallToolResult result, mcp::KnownClient client, std::string_view reader) {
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
    if (!reader.empty()) refused.set("readWith", std::string(reader));
    auto text = protocol::Encode(protocol::Value(std::move(refused)));
    mcp::CallToolResult out;
    out.isError = true;
    out.content.push_back(mcp::Content{.text = text ? *text : R"({"error":"native_result_too_large"})"});
    return presentNativeToolResult(std::move(out), client);
}

void setMember(protocol::Value& value, const std::string& name, protocol::Value member) {
    if (value.isObject())
        value.object().insert_or_assign(name, std::move(member));
    else if (value.isOrdered())
        value.ordered().set(name, std::move(member));
}

// A shortened value as the client's result: sentence as the member shortened
// and as the first readable line.
std::optional<mcp::CallToolResult> shortenedResult(const mcp::CallToolResult& result, protocol::Value value,
                                                   const std::string& sentence, mcp::KnownClient client) {
    setMember(value, "shortened", protocol::Value(sentence));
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

// A write's success past the client's budget, still a success: every id,
// state and revision as it is and its long texts cut, a sentence first that
// says so and where they read whole, and fewer elements of its lists where
// that is needed.
std::optional<mcp::CallToolResult> shortenedWrite(const mcp::CallToolResult& result, mcp::KnownClient client,
                                                  std::string_view reader) {
    std::string sentence = "操作已完成。结果较长，其中较长的文字已截短（以“…”结尾）";
    sentence += reader.empty() ? "，完整内容已保存。" : "，完整内容可用 " + std::string(reader) + " 读取。";
    // The sentence is added twice, as a member and as a line, Chinese
    // characters as six in Hermes's dump.
    auto shortened = shortenedForClient(client, *result.structuredContent, 0, 4 * sentence.size() + 64, true);
    if (!shortened) return std::nullopt;
    return shortenedResult(result, std::move(shortened->value), sentence, client);
}

// The cursor member a page hands back for its next page, if any.
std::string_view cursorOf(const protocol::Value& value) {
    for (const PageCursor& each : kPageCursors) {
        const protocol::Value* cursor = value.find(each.member);
        if (cursor != nullptr && !cursor->isNull() && !(cursor->isString() && cursor->string().empty()))
            return each.member;
    }
    return {};
}

// A read's window: its long texts from offset on, as far as the whole fits
// the client's budget, with where the next window starts. nullopt when it
// does not fit even with its long texts shown from nothing.
std::optional<mcp::CallToolResult> windowedRead(const mcp::CallToolResult& result, mcp::KnownClient client,
                                                std::string_view tool, std::size_t offset) {
    const protocol::Value seen = protocol::Decoded(*result.structuredContent).value_or(*result.structuredContent);
    const std::string_view cursor = cursorOf(seen);
    const std::string from = std::to_string(offset);
    // What follows a window's sentence, for a page that has another page,
    // after the clause that says when (the rest of this window's texts, or
    // this answer itself).
    const std::string onward = cursor.empty() ? "" : "再沿结果中的 " + std::string(cursor) + " 继续读取下一页。";
    const std::string afterThis = onward.empty() ? "" : "读完这条之后，" + onward;
    std::size_t reserve = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        // What the sentence, the offsets and the line that repeats it add,
        // Chinese characters as six in Hermes's dump.
        const std::size_t sentenceBytes = 4 * (220 + tool.size() + afterThis.size()) + 96;
        auto shown = shortenedForClient(client, seen, offset, sentenceBytes + reserve, false);
        if (!shown) return std::nullopt;
        protocol::Value value = std::move(shown->value);
        std::string sentence;
        setMember(value, std::string(kTextOffset), protocol::Value(static_cast<int64_t>(offset)));
        if (shown->nextOffset) {
            const std::string next = std::to_string(*shown->nextOffset);
            setMember(value, "nextTextOffset", protocol::Value(static_cast<int64_t>(*shown->nextOffset)));
            sentence = "结果较长，其中较长的文字已截短，只显示了从第 " + from + " 个字符起的一部分（以“…”结尾）。请用相同的参数加上 textOffset " +
                       next + " 再次调用 " + std::string(tool) + "，读取其余部分；" +
                       (onward.empty() ? "每个字符只读一次。" : "其余部分读完之后，" + onward);
        } else {
            setMember(value, "nextTextOffset", protocol::Value());
            sentence = offset == 0 ? "结果较长，但这次已完整显示。" + afterThis
                                   : "较长的文字显示的是从第 " + from + " 个字符起的其余部分，已读到结尾。" + afterThis;
        }
        auto out = shortenedResult(result, std::move(value), sentence, client);
        if (!out) return std::nullopt;
        const std::size_t reads = modelReadBytes(client, *out);
        if (reads <= resultBudget(client)) return out;
        reserve += reads - resultBudget(client) + 64;
    }
    return std::nullopt;
}

mcp::CallToolResult offsetOutOfRange(mcp::KnownClient client) {
    protocol::OrderedObject refused;
    refused.set("error", "native_text_offset_out_of_range");
    refused.set("message", std::string(nativeErrorSentence("native_text_offset_out_of_range")));
    auto text = protocol::Encode(protocol::Value(std::move(refused)));
    mcp::CallToolResult out;
    out.isError = true;
    out.content.push_back(mcp::Content{.text = text ? *text : R"({"error":"native_text_offset_out_of_range"})"});
    return presentNativeToolResult(std::move(out), client);
}

}  // namespace

namespace {

// A success kept to the lines its client's host passes on whole: the
// readable lines, which repeat the JSON, give way at a line's end.
mcp::CallToolResult withinLines(mcp::CallToolResult result, mcp::KnownClient client) {
    const std::size_t most = mcp::ProfileOf(client).lineBudget;
    if (most == mcp::kNoLineBudget || result.isError || result.content.size() < 2) return result;
    const std::size_t lines = modelReadLines(client, result);
    if (lines <= most) return result;
    constexpr std::string_view kMore = "……（其余内容见结果的 JSON）";
    std::string& text = result.content.front().text;
    // Lines to drop from the readable lines, and the two the marker adds.
    std::size_t drop = lines - most + 2;
    std::size_t end = text.size();
    for (; drop > 0 && end > 0; --drop) {
        std::size_t at = text.rfind('\n', end - 1);
        end = at == std::string::npos ? 0 : at;
    }
    text = text.substr(0, end) + (end == 0 ? "" : "\n\n") + std::string(kMore);
    return result;
}

// keptToBudget on the client's budget of what its model reads.
mcp::CallToolResult keptToBudgetBytes(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client,
                                      BudgetCall call);

}  // namespace

mcp::CallToolResult keptToBudget(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client,
                                 BudgetCall call) {
    return withinLines(keptToBudgetBytes(tool, std::move(presented), client, call), client);
}

namespace {

mcp::CallToolResult keptToBudgetBytes(const mcp::Tool& tool, mcp::CallToolResult presented, mcp::KnownClient client,
                                      BudgetCall call) {
    if (presented.isError || presented.inputRequired() || !presented.structuredContent) return presented;
    const bool writes = mayWrite(tool);
    const std::size_t offset = writes ? 0 : call.textOffset;
    if (offset > 0) {
        const protocol::Value seen =
            protocol::Decoded(*presented.structuredContent).value_or(*presented.structuredContent);
        if (offset >= longestText(seen)) return offsetOutOfRange(client);
    }
    const std::size_t budget = resultBudget(client);
    const std::size_t reads = modelReadBytes(client, presented);
    if (reads <= budget && offset == 0) return presented;
    // Where the model reads the readable lines beside the JSON, they repeat
    // what the JSON holds: the lines give way first, cut at a line's end.
    if (offset == 0 && !presented.content.empty() && presented.content.size() <= 2 &&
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
    if (writes) {
        if (auto shortened = shortenedWrite(presented, client, call.wholeReader)) return std::move(*shortened);
    } else if (auto window = windowedRead(presented, client, tool.name, offset)) {
        return std::move(*window);
    }
    return withinBudget(std::move(presented), client, call.wholeReader);
}

}  // namespace

bool mayWrite(const mcp::Tool& tool) {
    return !tool.annotations || !tool.annotations->readOnlyHint.value_or(false);
}

void addNativeTool(mcp::Server& server, mcp::Tool tool, std::string invalidCode, mcp::ToolHandler handler,
                   ResultSize size, std::string_view wholeReader, std::optional<jsonschema::LengthUnit> given) {
    const jsonschema::LengthUnit lengths = given.value_or(textLimitUnit(invalidCode));
    auto text = protocol::Encode(tool.inputSchema);
    if (!text) invalidSchema(tool.name, text.error());
    auto document = protocol::Parse(*text);
    if (!document) invalidSchema(tool.name, document.error());
    auto schema = jsonschema::Compile(*document, {.lengths = lengths});
    if (!schema) invalidSchema(tool.name, schema.error());

    // Hosts see a simpler, more permissive copy; arguments are still checked
    // against the family's exact schema. A read kept to the budget in windows
    // takes where its long texts continue, too.
    const bool windowed = size != ResultSize::Fitted && !mayWrite(tool);
    if (document->isObject()) {
        mcpschema::ProjectPublished(*document);
        if (lengths == jsonschema::LengthUnit::Utf16Units) describeTextLimits(*document, lengths);
        if (windowed) addWindowArguments(*document);
        tool.inputSchema = std::move(*document);
    }

    auto wrapped = [schema = std::move(*schema), invalidCode = std::move(invalidCode),
                    handler = std::move(handler), size, windowed, wholeReader,
                    kept = mcp::Tool{.name = tool.name, .annotations = tool.annotations}](mcp::CallContext& call,
                                                  mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        mcp::KnownClient client = mcp::RecognizeClient(call.session);
        if (!request.arguments || request.arguments->empty()) request.arguments = "{}";
        BudgetCall budget{.wholeReader = wholeReader};
        if (windowed) {
            jsonschema::Failure failure;
            protocol::OrderedObject taken;
            if (!takeWindowArguments(*request.arguments, taken, failure))
                return refusedArguments(invalidCode, &failure, client);
            if (const protocol::Value* offset = taken.find(kTextOffset))
                budget.textOffset = static_cast<std::size_t>(std::stoull(offset->number().text));
        }
        auto arguments = protocol::Parse(*request.arguments);
        if (!arguments) return refusedArguments(invalidCode, nullptr, client);
        jsonschema::Failure failure;
        if (!schema.validate(*arguments, failure)) return refusedArguments(invalidCode, &failure, client);
        auto answer = handler(call, request);
        if (!answer) return answer;
        auto presented = presentNativeToolResult(std::move(*answer), client);
        if (size == ResultSize::Fitted) return presented;
        return keptToBudget(kept, std::move(presented), client, budget);
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
