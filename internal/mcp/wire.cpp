// JSON-RPC framing, tool result encoding and the member locator.
#include "mcp/wire.h"

namespace nimbra::mcp::wire {

Result<void> addServerInfo(std::optional<protocol::Value>& meta, const protocol::Value& serverInfo) {
    if (!meta || meta->isNull()) {
        meta = protocol::Value(protocol::Object{{std::string(kServerInfoKey), serverInfo}});
        return {};
    }
    if (meta->isRaw()) meta = TRY(protocol::Parse(meta->raw().text, protocol::ParseOptions{.ordered = true}));
    if (meta->isObject()) {
        meta->object().try_emplace(std::string(kServerInfoKey), serverInfo);
    } else if (meta->isOrdered()) {
        if (!meta->ordered().contains(kServerInfoKey)) meta->ordered().set(std::string(kServerInfoKey), serverInfo);
    }
    // Any other `_meta` is the handler's to answer for; it is sent as given.
    return {};
}

Result<std::string> encodeToolResult(const CallToolResult& result, bool modern, const protocol::Value& serverInfo,
                                     bool textFallback) {
    ToolResult out;
    out.meta = result.meta;
    if (modern && result.inputRequired()) {
        out.resultType = result.resultType.value_or("input_required");
        out.inputRequests = result.inputRequests;
        out.requestState = result.requestState;
    } else {
        out.content = result.content;
        out.structuredContent = result.structuredContent;
        if (textFallback && result.content.empty() && result.structuredContent && !result.structuredContent->isNull())
            out.content->push_back(Content{"text", TRY(protocol::Encode(*result.structuredContent)), {}, {}});
        if (result.isError) out.isError = true;
        if (modern) {
            out.resultType = result.resultType.value_or("complete");
        } else {
            out.resultType = result.resultType;
            out.inputRequests = result.inputRequests;
            out.requestState = result.requestState;
        }
    }
    if (modern) TRY(addServerInfo(out.meta, serverInfo));
    return protocol::Encode(out);
}

std::string responseLine(std::string_view id, std::string_view result) {
    // The result is already encoded; framing it here spares a second pass over
    // results that can be megabytes long.
    std::string line;
    // The envelope, the closing brace and the line feed the session adds.
    line.reserve(result.size() + id.size() + 34);
    line += kAnswerStart;
    line += id;
    line += R"(,"result":)";
    line += result;
    line += '}';
    return line;
}

std::string errorLine(std::string_view id, const ErrorBody& error) {
    auto body = protocol::Encode(error);
    if (!body) {
        // Only error data can fail to encode; the code and message always can.
        ErrorBody plain{error.code, error.message, std::nullopt};
        body = protocol::Encode(plain);
    }
    std::string line(kAnswerStart);
    line += id;
    line += R"(,"error":)";
    line += *body;
    line += '}';
    return line;
}

std::string batchLine(const std::vector<std::string>& answers) {
    std::string out = "[";
    for (std::size_t i = 0; i < answers.size(); ++i) {
        if (i != 0) out += ',';
        out += answers[i];
    }
    out += ']';
    return out;
}

namespace {

constexpr std::string_view kResultAfterId = R"(,"result":)";
constexpr std::string_view kErrorAfterId = R"(,"error":)";

// The id's text at the start of an answer, when the id is followed by
// "result" or "error"; empty otherwise (a request of the server, or an id
// longer than the start kept).
std::string_view idOfAnswer(std::string_view start) {
    if (!start.starts_with(kAnswerStart)) return {};
    std::string_view rest = start.substr(kAnswerStart.size());
    std::size_t end = 0;
    if (!rest.empty() && rest[0] == '"') {
        for (end = 1; end < rest.size() && rest[end] != '"'; ++end)
            if (rest[end] == '\\') ++end;
        if (end >= rest.size()) return {};
        ++end;
    } else {
        while (end < rest.size() && rest[end] != ',') ++end;
    }
    std::string_view after = rest.substr(end);
    if (!after.starts_with(kResultAfterId) && !after.starts_with(kErrorAfterId)) return {};
    return rest.substr(0, end);
}

}  // namespace

void AnswerIds::endAnswer() {
    if (auto id = idOfAnswer(answer_); !id.empty()) found_.emplace_back(id);
    answer_.clear();
}

void AnswerIds::feed(std::string_view bytes, std::vector<std::string>& ids) {
    while (!bytes.empty()) {
        if (!lineStarted_) {
            lineStarted_ = true;
            batch_ = bytes.front() == '[';
            depth_ = 0;
            inString_ = escaped_ = false;
        }
        if (!batch_) {
            // One answer to the end of the line: only its start is kept.
            const std::size_t nl = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, nl);
            if (answer_.size() < kAnswerPrefix) answer_.append(piece.substr(0, kAnswerPrefix - answer_.size()));
            if (nl == std::string_view::npos) return;
            endAnswer();
            bytes.remove_prefix(nl + 1);
        } else {
            // A batch: the elements at depth one are the answers.
            std::size_t i = 0;
            bool lineEnded = false;
            for (; i < bytes.size(); ++i) {
                const char c = bytes[i];
                if (c == '\n' && !inString_) {
                    lineEnded = true;
                    break;
                }
                const bool inAnswer = depth_ >= 2 || (depth_ == 1 && c == '{' && !inString_);
                if (inAnswer && answer_.size() < kAnswerPrefix) answer_ += c;
                if (inString_) {
                    if (escaped_) escaped_ = false;
                    else if (c == '\\') escaped_ = true;
                    else if (c == '"') inString_ = false;
                } else if (c == '"') {
                    inString_ = true;
                } else if (c == '[' || c == '{') {
                    ++depth_;
                } else if (c == ']' || c == '}') {
                    if (--depth_ == 1 && c == '}') endAnswer();
                }
            }
            if (!lineEnded) return;
            answer_.clear();
            bytes.remove_prefix(i + 1);
        }
        lineStarted_ = false;
        for (auto& id : found_) ids.push_back(std::move(id));
        found_.clear();
    }
}

std::vector<std::string> answerIds(std::string_view line) {
    AnswerIds reader;
    std::vector<std::string> ids;
    reader.feed(line, ids);
    if (!line.ends_with('\n')) reader.feed("\n", ids);
    return ids;
}

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Moves past one value of an accepted JSON text and returns the index after it.
std::size_t skipValue(std::string_view s, std::size_t i) {
    auto skipString = [&](std::size_t j) {
        for (++j; s[j] != '"'; ++j)
            if (s[j] == '\\') ++j;
        return j + 1;
    };
    if (s[i] == '"') return skipString(i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = skipString(i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return i + 1;
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
    return i;
}

}  // namespace

std::optional<std::string_view> memberText(std::string_view s, std::string_view name, bool& escapedName) {
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '{') return std::nullopt;
    ++i;
    std::optional<std::string_view> found;
    for (;;) {
        while (i < s.size() && (isSpace(s[i]) || s[i] == ',')) ++i;
        if (i >= s.size() || s[i] != '"') return found;  // the closing brace
        std::size_t keyStart = i + 1;
        std::size_t keyEnd = skipValue(s, i) - 1;
        std::string_view key = s.substr(keyStart, keyEnd - keyStart);
        if (key.find('\\') != std::string_view::npos) escapedName = true;
        i = keyEnd + 1;
        while (i < s.size() && (isSpace(s[i]) || s[i] == ':')) ++i;
        std::size_t valueEnd = skipValue(s, i);
        if (key == name) found = s.substr(i, valueEnd - i);
        i = valueEnd;
    }
}

std::vector<std::string_view> elementTexts(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '[') return out;
    ++i;
    for (;;) {
        while (i < s.size() && (isSpace(s[i]) || s[i] == ',')) ++i;
        if (i >= s.size() || s[i] == ']') return out;
        std::size_t end = skipValue(s, i);
        out.push_back(s.substr(i, end - i));
        i = end;
    }
}

}  // namespace nimbra::mcp::wire
