// The A2A codec: byte-exact lone-surrogate strings, name-ordered objects and
// numbers kept as text; and the shared value helpers.
#include "native/a2a/a2a_codec.h"

#include <charconv>
#include <cmath>

#include "identityformat/sign.h"
#include "native/remote/remote_chat.h"
#include "protocol/json.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kOperationKind = "a2a_operation_error";
constexpr int64_t kMaxSafe = 9007199254740991;

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unit of the \u escape whose backslash is at text[at], when there is one.
std::optional<char16_t> escapeUnit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(d);
    }
    return static_cast<char16_t>(unit);
}

// A line break and the indentation of depth; nothing in the compact form.
void lineAt(std::string& out, const std::string_view* indent, int depth) {
    if (indent == nullptr) return;
    out += '\n';
    for (int i = 0; i < depth; ++i) out += *indent;
}

// A value whose text another encoder wrote (a raw literal, an ordered object
// or a scalar), laid out as protocol::Indent lays it out at depth. Only a raw
// literal is checked: the encoder's own scalars are JSON as written.
Result<void> appendWritten(std::string& out, std::string_view text, const std::string_view* indent, int depth,
                           bool raw) {
    if (indent == nullptr) {
        out += text;
        return {};
    }
    if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
        // Layout line breaks are the only line feeds of JSON text.
        for (char c : TRY(protocol::Indent(text, *indent))) {
            out += c;
            if (c == '\n')
                for (int i = 0; i < depth; ++i) out += *indent;
        }
        return {};
    }
    if (raw && !protocol::Valid(text)) return std::unexpected(fault::Error::plain("invalid JSON: cannot indent"));
    out += text;
    return {};
}

// Compact with no indent; with one, the layout of protocol::Indent of the
// compact text (one member or element per line, empty ones on one line).
Result<void> appendA2a(std::string& out, const Value& value, const std::string_view* indent, int depth) {
    switch (value.kind()) {
        case Value::Kind::Raw: return appendWritten(out, value.raw().text, indent, depth, true);
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [name, member] : value.object()) {
                if (!first) out += ',';
                first = false;
                lineAt(out, indent, depth + 1);
                protocol::appendQuotedJS(out, name);
                out += indent != nullptr ? ": " : ":";
                TRY(appendA2a(out, member, indent, depth + 1));
            }
            if (!first) lineAt(out, indent, depth);
            out += '}';
            return {};
        }
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : value.array()) {
                if (!first) out += ',';
                first = false;
                lineAt(out, indent, depth + 1);
                TRY(appendA2a(out, item, indent, depth + 1));
            }
            if (!first) lineAt(out, indent, depth);
            out += ']';
            return {};
        }
        default: return appendWritten(out, TRY(protocol::EncodeJSValue(value)), indent, depth, false);
    }
}

}  // namespace

fault::Error a2aError(std::string_view cause) { return fault::Error::plain("A2A: " + std::string(cause)); }

Result<Value> a2aDecodeJSON(std::string_view text) {
    if (text.size() >= 3 && text.starts_with(kBOM)) text.remove_prefix(3);
    text = protocol::TrimSpace(text);
    auto value = protocol::Parse(text, {.rawUnpairedStrings = true, .strict = true, .keepHugeNumbers = true});
    if (!value) return a2aFail("invalid journal JSON");
    return std::move(*value);
}

Result<std::string> a2aEncodeJSON(const Value& value) {
    std::string out;
    TRY(appendA2a(out, value, nullptr, 0));
    return out;
}

Result<std::string> a2aEncodeIndented(const Value& value, std::string_view indent) {
    std::string out;
    TRY(appendA2a(out, value, &indent, 0));
    return out;
}

std::optional<Value> a2aClone(const Value& object) {
    auto text = a2aEncodeJSON(object);
    if (!text) return std::nullopt;
    auto copy = a2aDecodeJSON(*text);
    if (!copy || !copy->isObject()) return std::nullopt;
    return std::move(*copy);
}

bool a2aLoneEscape(std::string_view literal) {
    if (literal.size() < 2) return false;
    const std::size_t end = literal.size() - 1;  // the closing quotation mark
    for (std::size_t i = 1; i < end;) {
        if (literal[i] != '\\') {
            ++i;
            continue;
        }
        if (i + 1 >= end || literal[i + 1] != 'u') {
            i += 2;
            continue;
        }
        const auto unit = escapeUnit(literal.substr(0, end), i);
        if (!unit) {
            i += 2;
            continue;
        }
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return true;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
            const auto low = escapeUnit(literal.substr(0, end), i + 6);
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return true;
            i += 12;
            continue;
        }
        i += 6;
    }
    return false;
}

std::string a2aSurrogateTail(std::string_view prefix, char16_t high) {
    std::string out;
    protocol::appendQuotedJS(out, prefix);
    out.pop_back();
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(high >> shift) & 0xF];
    out += '"';
    return out;
}

std::pair<int64_t, bool> a2aSafeInteger(int64_t value) { return {value, value >= -kMaxSafe && value <= kMaxSafe}; }

std::pair<int64_t, bool> a2aSafeInteger(const Value& value) {
    if (!value.isNumber()) return {0, false};
    const std::string& text = value.number().text;
    double d = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) return {0, false};
    if (std::isnan(d) || !std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > static_cast<double>(kMaxSafe))
        return {0, false};
    return {static_cast<int64_t>(d), true};
}

std::string a2aHash(std::string_view bytes) { return identityformat::Digest(bytes); }

std::string a2aJSString(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return "";
        case Value::Kind::Number: {
            auto canonical = protocol::CanonicalNumber(value.number().text);
            return canonical ? *canonical : value.number().text;
        }
        case Value::Kind::Array: {
            std::string out;
            for (std::size_t i = 0; i < value.array().size(); ++i) {
                if (i) out += ',';
                const Value& item = value.array()[i];
                if (!item.isNull()) out += remoteChatJSString(item);
            }
            return out;
        }
        default: return remoteChatJSString(value);
    }
}

bool a2aIdentifier(std::string_view text) {
    const std::size_t units = protocol::TextLength(text);
    if (units < 1 || units > 512) return false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = protocol::decodeUtf8(text, i);
        if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return false;
    }
    return true;
}

bool a2aCredentialValid(std::string_view credential) {
    std::size_t body = credential.size();
    while (body > 0 && credential[body - 1] == '=') --body;
    if (credential.size() - body > 2 || body < 1 || body > 4096) return false;
    for (char c : credential.substr(0, body)) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '~' || c == '+' || c == '/' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

std::string A2aOperationError::text() const {
    return Reason.empty() ? "A2A outcome unknown; inspect retained association before another action"
                          : "A2A peer error: " + Reason;
}

fault::Error A2aOperationError::error() const {
    return fault::Error::plain(text()).tagged(std::string(kOperationKind), AssociationID + "\n" + Reason);
}

std::optional<A2aOperationError> A2aOperationError::in(const fault::Error& error) {
    const fault::Error* found = error.find(kOperationKind);
    if (found == nullptr) return std::nullopt;
    const std::string& detail = found->detail();
    const auto split = detail.find('\n');
    return A2aOperationError{detail.substr(0, split), split == std::string::npos ? "" : detail.substr(split + 1)};
}

}  // namespace nimbra::native
