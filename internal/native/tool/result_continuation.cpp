// Continuation tokens and the next call an answer past the budget names.
#include "native/tool/result_continuation.h"

#include <algorithm>

#include "identityformat/sign.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_result_presentation.h"

namespace nimbra::native {

namespace {

using protocol::Value;

// Sixteen hex digits (64 bits) of a digest: enough to tell one page or call
// from another, short enough to copy.
constexpr std::size_t kDigestDigits = 16;

std::string shortDigest(std::string_view bytes) {
    return identityformat::Digest(bytes).substr(0, kDigestDigits);
}

std::string positionText(WindowPosition at) {
    return (at.of == WindowOf::Json ? "j" : "t") + std::to_string(at.offset);
}

std::string callDigest(std::string_view tool, std::string_view arguments, WindowPosition at) {
    std::string bound;
    bound.reserve(tool.size() + arguments.size() + 24);
    bound.append(tool).push_back('\0');
    bound.append(arguments).push_back('\0');
    bound += positionText(at);
    return shortDigest(bound);
}

bool isHex(std::string_view text) {
    return text.size() == kDigestDigits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string canonicalArguments(const Value& arguments) {
    if (!arguments.isAnyObject()) return "{}";
    // The plain object form writes its members in name order.
    Value plain = arguments.isOrdered() ? protocol::Parse(protocol::Encode(arguments).value_or("{}")).value_or(Value(protocol::Object{})) : arguments;
    return protocol::Encode(plain).value_or("{}");
}

std::string pageDigest(const Value& seen) {
    return shortDigest(protocol::Encode(seen).value_or(""));
}

std::string pageDigest(const mcp::CallToolResult& presented) {
    if (!presented.structuredContent) return shortDigest(presented.content.empty() ? "" : presented.content.front().text);
    // The exact text the handler answered, where the presentation kept it:
    // no encode of a long page for its digest.
    if (presented.structuredContent->isRaw()) return shortDigest(presented.structuredContent->raw().text);
    return pageDigest(protocol::Decoded(*presented.structuredContent).value_or(*presented.structuredContent));
}

std::string continuationToken(std::string_view tool, std::string_view arguments, WindowPosition at,
                              std::string_view page) {
    return positionText(at) + "." + callDigest(tool, arguments, at) + "." + std::string(page);
}

std::optional<Continuation> parseContinuation(std::string_view token) {
    if (token.size() < 2 || (token[0] != 't' && token[0] != 'j')) return std::nullopt;
    const std::size_t dot = token.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot > 17) return std::nullopt;
    const std::string_view digits = token.substr(1, dot - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;  // one spelling per position
    const std::string_view rest = token.substr(dot + 1);
    if (rest.size() != 2 * kDigestDigits + 1 || rest[kDigestDigits] != '.') return std::nullopt;
    const std::string_view call = rest.substr(0, kDigestDigits);
    const std::string_view page = rest.substr(kDigestDigits + 1);
    if (!isHex(call) || !isHex(page)) return std::nullopt;
    const unsigned long long offset = std::stoull(std::string(digits));
    if (offset >= (1ULL << 53)) return std::nullopt;
    return Continuation{
        .at = {.of = token[0] == 'j' ? WindowOf::Json : WindowOf::Texts, .offset = static_cast<std::size_t>(offset)},
        .call = std::string(call),
        .page = std::string(page)};
}

bool continuationOf(const Continuation& token, std::string_view tool, std::string_view arguments) {
    return token.call == callDigest(tool, arguments, token.at);
}

Value nextCall(std::string_view tool, std::string_view through, const Value& arguments) {
    const Value own = arguments.isAnyObject() ? arguments : Value(protocol::OrderedObject{});
    protocol::OrderedObject call;
    if (through.empty()) {
        call.set("name", std::string(tool));
        call.set("arguments", own);
    } else {
        protocol::OrderedObject inner;
        inner.set("name", std::string(tool));
        inner.set("arguments", own);
        call.set("name", std::string(through));
        call.set("arguments", Value(std::move(inner)));
    }
    return Value(std::move(call));
}

std::string nextCallWords(const Value& call) {
    const std::string* name = call.findString("name");
    const Value* arguments = call.find("arguments");
    return "调用 " + (name != nullptr ? *name : std::string()) + "，参数为 " +
           (arguments != nullptr ? protocol::Encode(*arguments).value_or("{}") : std::string("{}"));
}

mcp::CallToolResult windowRefusal(std::string_view code, const Value& restart, mcp::KnownClient client) {
    protocol::OrderedObject refused;
    refused.set("error", std::string(code));
    refused.set("message", std::string(nativeErrorSentence(code)));
    refused.set("nextCall", restart);
    auto text = protocol::Encode(Value(std::move(refused)));
    mcp::CallToolResult out;
    out.isError = true;
    out.content.push_back(mcp::Content{.text = text ? *text : R"({"error":")" + std::string(code) + R"("})"});
    return presentNativeToolResult(std::move(out), client);
}

}  // namespace nimbra::native
