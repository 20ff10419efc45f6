// The windows of one call read to their end and the record rebuilt.
#include "native/testing/window_reader.h"

#include <map>

namespace nimbra::native::testing {

namespace {

using protocol::Value;

constexpr std::string_view kEllipsis = "…";

const Value* windowArguments(const Value& call) {
    const Value* arguments = call.find("arguments");
    if (arguments == nullptr) return nullptr;
    if (arguments->find("textWindow") != nullptr) return arguments;
    const Value* inner = arguments->find("arguments");
    return inner != nullptr && inner->find("textWindow") != nullptr ? inner : nullptr;
}

// Joins each long text of a window onto what was read of it before (by its
// place in the record), and keeps every other value as the window shows it.
Value joined(const Value& window, const std::string& at, std::map<std::string, std::string>& texts) {
    switch (window.kind()) {
        case Value::Kind::String: {
            std::string piece = window.string();
            if (protocol::CodePointCount(piece) <= 160 && !texts.contains(at) && !piece.ends_with(kEllipsis))
                return window;
            if (piece.ends_with(kEllipsis)) piece.resize(piece.size() - kEllipsis.size());
            return Value(texts[at] += piece);
        }
        case Value::Kind::Array: {
            protocol::Array out;
            for (std::size_t i = 0; i < window.array().size(); ++i)
                out.push_back(joined(window.array()[i], at + "/" + std::to_string(i), texts));
            return Value(std::move(out));
        }
        case Value::Kind::Object: {
            protocol::Object out;
            for (const auto& [name, member] : window.object()) out.emplace(name, joined(member, at + "/" + name, texts));
            return Value(std::move(out));
        }
        case Value::Kind::Ordered: {
            protocol::Object out;
            for (const auto& name : window.ordered().insertionOrder())
                out.emplace(name, joined(window.ordered().values().at(name), at + "/" + name, texts));
            return Value(std::move(out));
        }
        default: return window;
    }
}

Value withoutWindowMembers(Value value) {
    if (value.isObject())
        for (std::string_view name : {"shortened", "nextCall"}) value.object().erase(std::string(name));
    if (value.isOrdered())
        for (std::string_view name : {"shortened", "nextCall"}) value.ordered().erase(name);
    return value;
}

}  // namespace

std::string Canonical(const Value& value) {
    auto plain = protocol::Parse(protocol::Encode(value).value_or("null"));
    return plain ? protocol::Encode(*plain).value_or("") : "";
}

WholeRead ReadWhole(const std::function<mcp::CallToolResult(const Value& call)>& call, const Value& first) {
    WholeRead out;
    std::map<std::string, std::string> texts;
    std::string json;
    bool byJson = false;
    Value next = first;
    Value last;
    for (int n = 0; n < 400; ++n) {
        mcp::CallToolResult result = call(next);
        out.answers.push_back(result);
        if (!result.structuredContent) return out;
        const Value answer = protocol::Decoded(*result.structuredContent).value_or(*result.structuredContent);
        if (result.isError) {
            const std::string* code = answer.findString("error");
            out.refused = code != nullptr ? *code : "error";
            return out;
        }
        if (const std::string* piece = answer.findString("jsonText"); piece != nullptr && answer.find("shortened")) {
            byJson = true;
            json += *piece;
        } else {
            last = joined(answer, "", texts);
        }
        const Value* onward = answer.find("nextCall");
        if (onward == nullptr || onward->isNull() || windowArguments(*onward) == nullptr) {
            out.next = onward != nullptr ? *onward : Value();
            break;
        }
        next = *onward;
    }
    if (byJson) {
        auto parsed = protocol::Parse(json);
        out.record = parsed ? *parsed : Value(json);
    } else {
        out.record = withoutWindowMembers(std::move(last));
    }
    return out;
}

}  // namespace nimbra::native::testing
