// What each host's model reads of a result, and pages fitted to its budget.
#include "native/tool/result_budget.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {

namespace {

using protocol::Value;

// Codex puts this before a tool's output ("Wall time: 0.0050 seconds").
constexpr std::size_t kCodexPrefix = std::string_view("Wall time: 0.0000 seconds\nOutput:\n").size();
// Copilot CLI puts this before an error's text.
constexpr std::size_t kCopilotErrorPrefix = std::string_view("MCP server 'nimbra': ").size();

// The length of a JSON text as Python's json.dumps writes the same value:
// every character past ASCII escaped (\uXXXX, a pair of them past the basic
// plane) and ", " and ": " between members and elements.
std::size_t asciiDumpLength(std::string_view json) {
    std::size_t length = 0;
    bool inString = false;
    for (std::size_t i = 0; i < json.size(); ++i) {
        auto c = static_cast<unsigned char>(json[i]);
        if (c >= 0xF0) {
            length += 12;
        } else if (c >= 0xC0) {
            length += 6;
        } else if (c >= 0x80) {
            // a continuation byte, counted with its lead
        } else {
            ++length;
            if (inString) {
                if (c == '\\') {
                    ++i;
                    ++length;
                } else if (c == '"') {
                    inString = false;
                }
            } else if (c == '"') {
                inString = true;
            } else if (c == ',' || c == ':') {
                ++length;
            }
        }
    }
    return length;
}

// The same for a text written as a JSON string.
std::size_t asciiStringLength(std::string_view text) {
    std::string quoted;
    protocol::appendQuoted(quoted, text);
    return asciiDumpLength(quoted);
}

// The length of a text in a unit.
std::size_t lengthIn(mcp::ReadUnit unit, std::string_view text) {
    switch (unit) {
        case mcp::ReadUnit::Utf8Bytes: return text.size();
        case mcp::ReadUnit::Utf16Units: {
            std::size_t units = 0;
            for (unsigned char c : text)
                if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
            return units;
        }
    }
    return text.size();
}

std::size_t joinedLength(mcp::ReadUnit unit, std::span<const std::string_view> texts, std::size_t separator) {
    std::size_t length = 0;
    for (const auto& text : texts) length += lengthIn(unit, text);
    return texts.empty() ? 0 : length + separator * (texts.size() - 1);
}

std::string joined(std::span<const std::string_view> texts, std::string_view separator) {
    std::string out;
    for (const auto& text : texts) {
        if (!out.empty()) out += separator;
        out += text;
    }
    return out;
}

// What a client's model reads of a result with these text items and this
// structured content (JSON text, null when there is none), as its host was
// measured to hand it on, in the host's unit.
std::size_t hostReads(mcp::KnownClient client, std::span<const std::string_view> texts, const std::string* json,
                      bool isError) {
    const mcp::HostProfile& profile = mcp::ProfileOf(client);
    const mcp::ReadUnit unit = profile.unit;
    auto jsonLength = [&] { return json != nullptr ? lengthIn(unit, *json) : 0; };
    switch (profile.reading) {
        case mcp::ModelReading::Structured:
            if (json != nullptr) return jsonLength();
            return joinedLength(unit, texts, 1);
        case mcp::ModelReading::StructuredSuccess:
            if (!isError && json != nullptr) return jsonLength();
            return joinedLength(unit, texts, 1);
        case mcp::ModelReading::CodexOutput:
            return kCodexPrefix + (json != nullptr ? jsonLength() : joinedLength(unit, texts, 1));
        case mcp::ModelReading::GluedTextsAndJson:
            return (isError ? kCopilotErrorPrefix : 0) + joinedLength(unit, texts, 0) +
                   (json != nullptr ? 2 + jsonLength() : 0);
        case mcp::ModelReading::AsciiDump: {
            if (isError) return std::string_view(R"({"error": })").size() + asciiStringLength(joined(texts, ""));
            std::size_t length = std::string_view(R"({"result": })").size();
            if (json != nullptr && !texts.empty())
                return length + asciiStringLength(joined(texts, "\n")) +
                       std::string_view(R"(, "structuredContent": )").size() + asciiDumpLength(*json);
            return length + (json != nullptr ? asciiDumpLength(*json) : asciiStringLength(joined(texts, "\n")));
        }
        case mcp::ModelReading::JoinedTexts:
            // The text items hold the readable lines and one copy of the JSON.
            if (texts.empty() && json != nullptr) return jsonLength();
            return joinedLength(unit, texts, 2);
    }
    return joinedLength(unit, texts, 2);
}

// Whether a value holds parts the readable lines cannot see as they are:
// pre-encoded JSON, or texts kept as UTF-16 units.
bool holdsEncoded(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Raw:
        case Value::Kind::Units: return true;
        case Value::Kind::Array:
            for (const auto& element : value.array())
                if (holdsEncoded(element)) return true;
            return false;
        case Value::Kind::Object:
            for (const auto& [name, member] : value.object())
                if (holdsEncoded(member)) return true;
            return false;
        case Value::Kind::Ordered:
            for (const auto& [name, member] : value.ordered().values())
                if (holdsEncoded(member)) return true;
            return false;
        default: return false;
    }
}

// What of a success a client's model reads besides its structured content:
// the readable lines, and whether it reads them and the JSON as Hermes's ASCII
// dump. Element shares of a page follow it.
struct Reading {
    bool lines = true;
    bool ascii = false;
};

Reading successReading(mcp::KnownClient client) {
    switch (mcp::ProfileOf(client).reading) {
        case mcp::ModelReading::Structured:
        case mcp::ModelReading::StructuredSuccess:
        case mcp::ModelReading::CodexOutput: return {.lines = false};
        case mcp::ModelReading::AsciiDump: return {.lines = true, .ascii = true};
        case mcp::ModelReading::GluedTextsAndJson:
        case mcp::ModelReading::JoinedTexts: return {};
    }
    return {};
}

// One element's share of a page, read as its container's walk reads it: its
// JSON and the comma before the next, and its labelled-field lines.
std::size_t elementShare(mcp::KnownClient client, const Value& element) {
    Reading reading = successReading(client);
    auto json = protocol::Encode(element);
    if (!json) return 0;
    const mcp::ReadUnit unit = mcp::ProfileOf(client).unit;
    std::size_t share = reading.ascii ? asciiDumpLength(*json) + 2 : lengthIn(unit, *json) + 1;
    if (!reading.lines) return share;
    // As the presentation reads it back: members in name order.
    auto decoded = protocol::Parse(*json);
    for (const auto& line : nativeAuthoredLines(decoded ? *decoded : element))
        // Joined by a blank line, which Hermes's dump writes as two escaped
        // line feeds (the length counts two quotes, as long as one).
        share += reading.ascii ? asciiStringLength(line) + 2 : lengthIn(unit, line) + 2;
    return share;
}

}  // namespace

std::size_t resultBudget(mcp::KnownClient client) {
    return mcp::ProfileOf(client).resultBudget;
}

std::size_t modelReadBytes(mcp::KnownClient client, const Value& value) {
    auto encoded = protocol::Encode(value);
    if (!encoded) return 0;
    std::optional<Value> decoded;
    if (holdsEncoded(value)) decoded = protocol::Decoded(value).value_or(Value());
    const Value& seen = decoded ? *decoded : value;
    // The structured content the presentation makes of it.
    std::string json;
    if (seen.isAnyObject())
        json = std::move(*encoded);
    else if (seen.isArray())
        json = R"({"items":)" + *encoded + "}";
    else
        json = R"({"value":)" + *encoded + "}";

    // The readable lines, where the client's model reads them of a success:
    // made, as the presentation makes them, of the value its JSON text reads
    // back as (members in name order).
    std::string lines;
    if (successReading(client).lines) {
        auto read = protocol::Parse(json);
        for (const auto& line : nativeResultLines(read ? *read : seen, false)) {
            if (!lines.empty()) lines += "\n\n";
            lines += line;
        }
    }
    std::vector<std::string_view> texts;
    if (!lines.empty()) texts.emplace_back(lines);
    switch (clientPresentation(client).success) {
        case JsonCopy::None: break;
        case JsonCopy::Item: texts.emplace_back(json); break;
        case JsonCopy::Joined:
            if (texts.empty()) {
                texts.emplace_back(json);
            } else {
                lines += "\n\n" + json;
                texts.back() = lines;
            }
            break;
    }
    return hostReads(client, texts, &json, false);
}

std::size_t modelReadBytes(mcp::KnownClient client, const mcp::CallToolResult& result) {
    std::vector<std::string_view> texts;
    for (const auto& item : result.content)
        if (item.type == "text") texts.emplace_back(item.text);
    std::optional<std::string> json;
    if (result.structuredContent) {
        auto encoded = protocol::Encode(*result.structuredContent);
        if (encoded) json = std::move(*encoded);
    }
    return hostReads(client, texts, json ? &*json : nullptr, result.isError);
}

std::size_t modelReadLines(mcp::KnownClient client, const mcp::CallToolResult& result) {
    const mcp::HostProfile& profile = mcp::ProfileOf(client);
    if (profile.lineBudget == mcp::kNoLineBudget) return 0;
    // The text items joined by a blank line, as a host that reads them alone does.
    std::size_t lines = 0, items = 0;
    for (const auto& item : result.content) {
        if (item.type != "text") continue;
        lines += static_cast<std::size_t>(std::count(item.text.begin(), item.text.end(), '\n'));
        ++items;
    }
    return items == 0 ? 0 : lines + 2 * (items - 1) + 1;
}

Result<Value> readWithinBudget(mcp::KnownClient client, std::string_view items,
                               const std::function<Result<Value>(int64_t limit)>& read, int64_t start, bool fromEnd) {
    const std::size_t budget = resultBudget(client);
    Value page = TRY(read(start));
    std::size_t before = std::numeric_limits<std::size_t>::max();
    for (;;) {
        std::size_t total = modelReadBytes(client, page);
        const Value* elements = page.find(items);
        if (total <= budget || elements == nullptr || !elements->isArray() || elements->array().size() <= 1 ||
            elements->array().size() >= before)
            return page;
        const protocol::Array& all = elements->array();
        before = all.size();
        std::vector<std::size_t> shares;
        shares.reserve(all.size());
        std::size_t sum = 0;
        for (const auto& element : all) {
            std::size_t share = elementShare(client, element);
            shares.push_back(share);
            sum += share;
        }
        std::size_t fixed = total > sum ? total - sum : 0;
        // A shorter page keeps the first elements, or the last of a page read
        // backwards.
        auto shareAt = [&](std::size_t k) { return shares[fromEnd ? all.size() - 1 - k : k]; };
        std::size_t fit = 0;
        for (std::size_t used = fixed; fit + 1 < all.size() && used + shareAt(fit) <= budget; ++fit)
            used += shareAt(fit);
        page = TRY(read(static_cast<int64_t>(fit == 0 ? 1 : fit)));
    }
}

}  // namespace nimbra::native
