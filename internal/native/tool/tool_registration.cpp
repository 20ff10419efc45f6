// The one registration path of every tool: schema check and publication,
// argument validation, and presentation of every answer.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "jsonschema/schema.h"
#include "mcpschema/projection.h"
#include "native/tool/mcp.h"
#include "native/tool/page_cursors.h"
#include "native/tool/result_continuation.h"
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

bool present(const protocol::Value* value) {
    return value != nullptr && !value->isNull() && !(value->isString() && value->string().empty());
}

// Whether a call reads its page backwards: from before, or the latest.
bool readsBackwards(const protocol::Value& arguments) {
    const protocol::Value* latest = arguments.find("latest");
    return present(arguments.find("before")) || (latest != nullptr && latest->isBool() && latest->asBool());
}

// Whether a cursor leads the way a page reads (before backwards, after onwards).
bool leadsAsRead(const PageCursor& cursor, bool backwards) {
    return (cursor.argument == "before") == backwards;
}

// The cursor member a page hands back for its next page, if any: one that
// leads the way the page reads, before any other.
std::string_view cursorOf(const protocol::Value& value, bool backwards) {
    std::string_view other;
    for (const PageCursor& each : kPageCursors) {
        if (!present(value.find(each.member))) continue;
        if (leadsAsRead(each, backwards)) return each.member;
        if (other.empty()) other = each.member;
    }
    return other;
}

// The same arguments with one member set (or, with no value, taken out).
protocol::Value withArgument(const protocol::Value& arguments, std::string_view name,
                             std::optional<protocol::Value> value) {
    protocol::Object out;
    if (arguments.isObject()) out = arguments.object();
    if (arguments.isOrdered())
        for (const auto& member : arguments.ordered().insertionOrder())
            out.insert_or_assign(member, arguments.ordered().values().at(member));
    if (value)
        out.insert_or_assign(std::string(name), std::move(*value));
    else
        out.erase(std::string(name));
    return protocol::Value(std::move(out));
}

// The next page's call, where the page hands back a cursor that leads the
// way it reads and that the tool takes back as an argument; nullopt
// otherwise. A page read backwards leads on by previous, given back as before.
std::optional<protocol::Value> nextPageCall(const protocol::Value& seen, std::string_view tool, const BudgetCall& call,
                                            const protocol::Value& arguments) {
    if (call.properties == nullptr) return std::nullopt;
    const bool backwards = readsBackwards(arguments);
    for (const PageCursor& each : kPageCursors) {
        const protocol::Value* cursor = seen.find(each.member);
        if (!leadsAsRead(each, backwards) || !present(cursor) || call.properties->find(each.argument) == nullptr)
            continue;
        return nextCall(tool, call.through, withArgument(arguments, each.argument, *cursor));
    }
    return std::nullopt;
}

// What the sentence (as a member and as the line that repeats it, Chinese
// characters as six in Hermes's dump) and the call it names (in the
// sentence, escaped, and in nextCall) add; what the estimate misses, the
// measure of the whole answer adds back.
std::size_t sentenceReserve(std::string_view tool, std::size_t call, std::size_t onward) {
    return 4 * (240 + tool.size() + onward) + 3 * call + 96;
}

// A read's window: its long texts from call.textOffset on, as far as the
// whole fits the client's budget, or (jsonText, and where the texts leave
// nothing else) its JSON text from there, each naming its next call in full.
// nullopt when no window fits.
std::optional<mcp::CallToolResult> windowedRead(const mcp::CallToolResult& result, mcp::KnownClient client,
                                                std::string_view tool, const BudgetCall& call, std::size_t reads) {
    const protocol::Value seen = protocol::Decoded(*result.structuredContent).value_or(*result.structuredContent);
    const protocol::Value arguments =
        call.arguments != nullptr ? withArgument(*call.arguments, kTextWindow, std::nullopt) : protocol::Value(protocol::Object{});
    const std::string canonical = canonicalArguments(arguments);
    const std::string digest = pageDigest(result);
    const std::size_t offset = call.textOffset;
    const std::string from = std::to_string(offset);
    // What follows a window's sentence, for a page that has another page.
    const std::optional<protocol::Value> onward = nextPageCall(seen, tool, call, arguments);
    const std::string_view cursor = cursorOf(seen, readsBackwards(arguments));
    const std::string onwardWords = onward ? "下一页请原样" + nextCallWords(*onward) + "。"
                                    : cursor.empty()
                                        ? ""
                                        : "读完这条之后，再沿结果中的 " + std::string(cursor) + " 继续读取下一页。";
    const protocol::Value onwardCall = onward.value_or(protocol::Value());
    // The tool that reads the same in pages, for a model that prefers them.
    const std::string pages =
        call.wholeReader.empty() ? "" : "也可以改用 " + std::string(call.wholeReader) + " 分页读取全部内容。";
    auto windowCall = [&](WindowPosition at) {
        return nextCall(tool, call.through,
                        withArgument(arguments, kTextWindow, protocol::Value(continuationToken(tool, canonical, at, digest))));
    };
    const std::size_t callBytes = canonical.size() + 64;
    const std::size_t budget = resultBudget(client);

    // The answer of a window, kept to the budget by what it measures.
    auto finished = [&](protocol::Value value, const protocol::Value& next, const std::string& sentence)
        -> std::optional<mcp::CallToolResult> {
        setMember(value, "nextCall", next);
        return shortenedResult(result, std::move(value), sentence, client);
    };

    auto texts = [&]() -> std::optional<std::pair<mcp::CallToolResult, double>> {
        std::size_t reserve = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            auto shown = shortenedForClient(client, seen, offset,
                                            sentenceReserve(tool, callBytes, onwardWords.size()) + reserve, false);
            if (!shown) return std::nullopt;
            std::string sentence;
            protocol::Value next = onwardCall;
            double windows = 1;
            if (shown->nextOffset) {
                next = windowCall({.of = WindowOf::Texts, .offset = *shown->nextOffset});
                sentence = "结果较长，其中较长的文字已截短，只显示了从第 " + from + " 个字符起的一部分（以“…”结尾）。请原样" +
                           nextCallWords(next) + "，读取其余部分；每个字符只读一次。" + pages;
                windows = static_cast<double>(shown->longest) / static_cast<double>(*shown->nextOffset - offset);
            } else {
                sentence = offset == 0 ? "结果较长，但这次已完整显示。" + onwardWords
                                       : "较长的文字显示的是从第 " + from + " 个字符起的其余部分，已读到结尾。" + onwardWords;
            }
            auto out = finished(std::move(shown->value), next, sentence);
            if (!out) return std::nullopt;
            const std::size_t used = modelReadBytes(client, *out);
            if (used <= budget) {
                if (shown->nextOffset && call.keep) call.keep(result, digest);
                return std::pair{std::move(*out), windows};
            }
            reserve += used - budget + 64;
        }
        return std::nullopt;
    };

    auto json = [&]() -> std::optional<mcp::CallToolResult> {
        const std::string text = protocol::Encode(seen).value_or("");
        std::size_t reserve = 0;
        for (int attempt = 0; attempt < 4; ++attempt) {
            const std::size_t fixed = sentenceReserve(tool, callBytes, onwardWords.size()) + reserve;
            auto window = jsonTextWindow(text, offset, budget > fixed ? budget - fixed : 0, [&](std::string_view piece) {
                protocol::OrderedObject shown;
                shown.set("jsonText", std::string(piece));
                return modelReadBytes(client, protocol::Value(std::move(shown)));
            });
            if (!window) return std::nullopt;
            std::string sentence;
            protocol::Value next = onwardCall;
            if (window->nextOffset) {
                next = windowCall({.of = WindowOf::Json, .offset = *window->nextOffset});
                sentence = "结果较长，以 JSON 文字分段显示在 jsonText 中，这是从第 " + from +
                           " 个字符起的一段；各段依次连起来就是完整的结果。请原样" + nextCallWords(next) +
                           "，读取下一段；每个字符只读一次。" + pages;
            } else {
                sentence = "jsonText 是这条结果的 JSON 文字从第 " + from +
                           " 个字符起的最后一段，已读到结尾；各段依次连起来就是完整的结果。" + onwardWords;
            }
            protocol::OrderedObject shown;
            shown.set("jsonText", std::move(window->text));
            auto out = finished(protocol::Value(std::move(shown)), next, sentence);
            if (!out) return std::nullopt;
            const std::size_t used = modelReadBytes(client, *out);
            if (used <= budget) {
                if (window->nextOffset && call.keep) call.keep(result, digest);
                return out;
            }
            reserve += used - budget + 64;
        }
        return std::nullopt;
    };

    if (call.jsonText) return json();
    auto byTexts = texts();
    if (offset > 0) return byTexts ? std::optional(std::move(byTexts->first)) : std::nullopt;
    // The long texts in windows read best, unless they would take far more
    // windows than the JSON text does (many texts just past the kept length).
    const double jsonWindows = static_cast<double>(reads) / static_cast<double>(budget > 0 ? budget : 1) + 1;
    if (byTexts && byTexts->second <= 2 * jsonWindows + 1) return std::move(byTexts->first);
    if (auto byJson = json()) return byJson;
    return byTexts ? std::optional(std::move(byTexts->first)) : std::nullopt;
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
    const bool json = !writes && call.jsonText;
    auto restart = [&] {
        const protocol::Value none(protocol::Object{});
        return nextCall(tool.name, call.through, call.arguments != nullptr ? *call.arguments : none);
    };
    if (offset > 0 && !json) {
        const protocol::Value seen =
            protocol::Decoded(*presented.structuredContent).value_or(*presented.structuredContent);
        if (offset >= longestText(seen)) return windowRefusal("native_text_window_mismatch", restart(), client);
    }
    const std::size_t budget = resultBudget(client);
    const std::size_t reads = modelReadBytes(client, presented);
    if (reads <= budget && offset == 0 && !json) return presented;
    // Where the model reads the readable lines beside the JSON, they repeat
    // what the JSON holds: the lines give way first, cut at a line's end.
    if (offset == 0 && !json && !presented.content.empty() && presented.content.size() <= 2 &&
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
    } else if (auto window = windowedRead(presented, client, tool.name, call, reads)) {
        return std::move(*window);
    } else if (offset > 0 || json) {
        return windowRefusal("native_text_window_mismatch", restart(), client);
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
    // takes the window arguments too, in every branch of its schema.
    const bool windowed = size != ResultSize::Fitted && !mayWrite(tool);
    if (document->isObject()) {
        mcpschema::ProjectPublished(*document);
        if (lengths == jsonschema::LengthUnit::Utf16Units) describeTextLimits(*document, lengths);
        if (windowed) addWindowArguments(*document);
        tool.inputSchema = std::move(*document);
    }

    protocol::Value properties = windowed && tool.inputSchema.find("properties") != nullptr
                                     ? *tool.inputSchema.find("properties")
                                     : protocol::Value(protocol::Object{});
    auto wrapped = [schema = std::move(*schema), invalidCode = std::move(invalidCode),
                    handler = std::move(handler), size, windowed, wholeReader, properties = std::move(properties),
                    kept = mcp::Tool{.name = tool.name, .annotations = tool.annotations}](mcp::CallContext& call,
                                                  mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        mcp::KnownClient client = mcp::RecognizeClient(call.session);
        if (!request.arguments || request.arguments->empty()) request.arguments = "{}";
        BudgetCall budget{.wholeReader = wholeReader};
        std::optional<std::string> token;
        bool retired = false;
        if (windowed) {
            jsonschema::Failure failure;
            protocol::OrderedObject taken;
            if (!takeWindowArguments(*request.arguments, taken, failure))
                return refusedArguments(invalidCode, &failure, client);
            retired = taken.find(kTextOffset) != nullptr;
            if (const protocol::Value* window = taken.find(kTextWindow)) token = window->string();
        }
        auto arguments = protocol::Parse(*request.arguments);
        if (!arguments) return refusedArguments(invalidCode, nullptr, client);
        jsonschema::Failure failure;
        if (!schema.validate(*arguments, failure)) return refusedArguments(invalidCode, &failure, client);
        budget.arguments = &*arguments;
        budget.through = call.through;
        budget.properties = &properties;
        // The call that reads the page from its start, named by a refused window.
        auto restart = [&] { return nextCall(kept.name, call.through, *arguments); };
        if (retired) return windowRefusal("native_text_window_mismatch", restart(), client);
        std::string canonical;
        auto pageKey = [&](std::string_view digest) {
            if (canonical.empty()) canonical = canonicalArguments(*arguments);
            return "window-page/" + kept.name + "/" + std::string(digest) + "/" + canonical;
        };
        std::optional<Continuation> from;
        std::shared_ptr<const mcp::CallToolResult> page;
        if (token) {
            from = parseContinuation(*token);
            if (!from || !continuationOf(*from, kept.name, canonicalArguments(*arguments)))
                return windowRefusal("native_text_window_mismatch", restart(), client);
            budget.textOffset = from->at.offset;
            budget.jsonText = from->at.of == WindowOf::Json;
            page = call.session.keptAnswer(pageKey(from->page));
        }
        mcp::CallToolResult presented;
        if (page) {
            presented = *page;
        } else {
            auto answer = handler(call, request);
            if (!answer) return answer;
            presented = presentNativeToolResult(std::move(*answer), client);
            // Read again once the kept page is gone: only the same page goes
            // on, never another one cut at the old window's place.
            if (from && !presented.isError && !presented.inputRequired() && presented.structuredContent &&
                pageDigest(presented) != from->page)
                return windowRefusal("native_text_window_stale", restart(), client);
        }
        if (size == ResultSize::Fitted) return presented;
        if (windowed)
            budget.keep = [&](const mcp::CallToolResult& shown, const std::string& digest) {
                call.session.keepAnswer(pageKey(digest), std::make_shared<const mcp::CallToolResult>(shown));
            };
        return keptToBudget(kept, std::move(presented), client, budget);
    };
    auto added = server.addTool(std::move(tool), std::move(wrapped));
    if (!added) invalidSchema("registration", added.error());
}

}  // namespace nimbra::native
