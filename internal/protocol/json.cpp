// The JSON value, the writer behind Encode and the support of record mapping;
// the reader lives in reader.cpp.
#include "protocol/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "protocol/ordered.h"

namespace nimbra::protocol {

// ---- Value ------------------------------------------------------------------

Value::Value(double d) {
    if (std::isfinite(d))
        v_ = Number{FormatNumberJS(d)};
    else
        v_ = nullptr;
}

const Value* Value::find(std::string_view key) const {
    if (isObject()) {
        auto it = object().find(key);
        return it == object().end() ? nullptr : &it->second;
    }
    if (isOrdered()) return ordered().find(key);
    return nullptr;
}

Value* Value::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

const std::string* Value::findString(std::string_view key) const {
    const Value* v = find(key);
    return v != nullptr && v->isString() ? &v->string() : nullptr;
}

bool Value::operator==(const Value& o) const {
    if (isAnyObject() && o.isAnyObject()) {
        const Object& a = isObject() ? object() : ordered().values();
        const Object& b = o.isObject() ? o.object() : o.ordered().values();
        return a == b;
    }
    return v_ == o.v_;
}

// ---- OrderedObject ----------------------------------------------------------

void OrderedObject::set(std::string key, Value value) {
    auto it = values_.find(key);
    if (it != values_.end()) {
        it->second = std::move(value);
        return;
    }
    order_.push_back(key);
    values_.emplace(std::move(key), std::move(value));
}

Object OrderedObject::takeValues() {
    order_.clear();
    return std::exchange(values_, Object());
}

void OrderedObject::erase(std::string_view key) {
    auto it = values_.find(key);
    if (it == values_.end()) return;
    values_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), key));
}

const Value* OrderedObject::find(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

Value* OrderedObject::find(std::string_view key) {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

bool OrderedObject::operator==(const OrderedObject& o) const { return order_ == o.order_ && values_ == o.values_; }

bool isArrayIndex(std::string_view key, uint32_t* index) {
    if (key.empty() || key.size() > 10) return false;
    if (key.size() > 1 && key[0] == '0') return false;
    uint64_t v = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > 4294967294ULL) return false;
    if (index) *index = static_cast<uint32_t>(v);
    return true;
}

std::vector<std::string> OrderedObject::keys() const {
    std::vector<std::pair<uint32_t, const std::string*>> indexes;
    std::vector<std::string> out;
    out.reserve(order_.size());
    for (const auto& k : order_) {
        uint32_t idx;
        if (isArrayIndex(k, &idx)) indexes.emplace_back(idx, &k);
    }
    std::sort(indexes.begin(), indexes.end());
    for (const auto& [_, k] : indexes) out.push_back(*k);
    for (const auto& k : order_)
        if (!isArrayIndex(k)) out.push_back(k);
    return out;
}


// ---- Writer -----------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void appendUnitEscape(std::string& out, char16_t u) {
    out += "\\u";
    out += kHex[(u >> 12) & 0xF];
    out += kHex[(u >> 8) & 0xF];
    out += kHex[(u >> 4) & 0xF];
    out += kHex[u & 0xF];
}

// Escapes for ASCII below 0x20 and the two characters that always need one.
inline bool appendAsciiEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        default:
            if (c < 0x20) {
                appendUnitEscape(out, c);
                return true;
            }
            return false;
    }
}

Result<void> appendCompactRaw(std::string& out, std::string_view raw);
}  // namespace

namespace {
// The one string writer: asJSON escapes U+2028/U+2029 and writes an ill-formed
// byte as \ufffd (Encode); otherwise both are written as raw UTF-8, as
// JSON.stringify does (EncodeJS).
void appendQuotedText(std::string& out, std::string_view s, bool asJSON) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (i < s.size()) {
            auto c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
            ++i;
        }
        out.append(s.data() + run, i - run);
        if (i >= s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            appendAsciiEscape(out, c);
            ++i;
            continue;
        }
        std::size_t at = i;
        char32_t cp = decodeUtf8(s, i);
        if (cp == 0xFFFD && i - at == 1) {
            if (asJSON)
                out += "\\ufffd";
            else
                appendUtf8(out, cp);
        } else if (asJSON && (cp == 0x2028 || cp == 0x2029)) {
            appendUnitEscape(out, static_cast<char16_t>(cp));
        } else {
            out.append(s.data() + at, i - at);
        }
    }
    out += '"';
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s) { appendQuotedText(out, s, true); }
void appendQuotedJS(std::string& out, std::string_view s) { appendQuotedText(out, s, false); }

void appendQuotedUnits(std::string& out, std::u16string_view u) {
    out += '"';
    for (std::size_t i = 0; i < u.size(); ++i) {
        char16_t c = u[i];
        if (c < 0x80) {
            if (!appendAsciiEscape(out, static_cast<unsigned char>(c))) out += static_cast<char>(c);
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] <= 0xDFFF) {
            appendUtf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (u[i + 1] - 0xDC00));
            ++i;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) {
            appendUnitEscape(out, c);
        } else {
            appendUtf8(out, c);
        }
    }
    out += '"';
}

Result<void> appendValue(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out += "null"; return {};
        case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; return {};
        case Value::Kind::Number:
            if (!validNumber(v.number().text)) return failPlain("json: invalid number literal " + v.number().text);
            out += v.number().text;
            return {};
        case Value::Kind::String: appendQuoted(out, v.string()); return {};
        case Value::Kind::Units: appendQuotedUnits(out, v.units()); return {};
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : v.array()) {
                if (!first) out += ',';
                first = false;
                TRY(appendValue(out, item));
            }
            out += ']';
            return {};
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.object()) {
                if (!first) out += ',';
                first = false;
                appendQuoted(out, key);
                out += ':';
                TRY(appendValue(out, item));
            }
            out += '}';
            return {};
        }
        case Value::Kind::Ordered: {
            // An ordered object writes its own canonical text; JSON's writer then
            // escapes the line and paragraph separators it leaves raw.
            // That text is our own writer's: compact, valid JSON and valid
            // UTF-8 (raw members are parsed and written again), so only the
            // separators, which can stand nowhere but in strings, change.
            const std::string text = TRY(EncodeJSValue(v));
            for (std::size_t i = 0; i < text.size();) {
                const std::size_t mark = text.find("\xE2\x80", i);
                if (mark == std::string::npos || mark + 2 >= text.size()) {
                    out.append(text, i, std::string::npos);
                    break;
                }
                out.append(text, i, mark - i);
                if (text[mark + 2] == '\xA8' || text[mark + 2] == '\xA9') {
                    out += text[mark + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                } else {
                    out.append(text, mark, 3);
                }
                i = mark + 3;
            }
            return {};
        }
        case Value::Kind::Raw: return appendCompactRaw(out, v.raw().text);
    }
    return {};
}

namespace {
// Copies a JSON text without insignificant white space, escaping U+2028/U+2029
// inside strings. The text must be one valid JSON value.
Result<void> appendCompactRaw(std::string& out, std::string_view raw) {
    if (!Valid(raw)) return failPlain("json: invalid raw JSON text");
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (inString) {
            if (c == '\\') {
                out += c;
                out += raw[++i];
                continue;
            }
            if (c == '"') inString = false;
            if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' && (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
                out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
                i += 2;
                continue;
            }
            out += c;
            continue;
        }
        if (isSpace(c)) continue;
        if (c == '"') inString = true;
        out += c;
    }
    return {};
}
}  // namespace

// ---- Record mapping support -------------------------------------------------

namespace detail {

Result<void> decodeError(std::string message) { return failPlain(std::move(message)); }

Result<void> encodeDouble(std::string& out, double d) {
    if (!std::isfinite(d)) return failPlain("json: unsupported value: non-finite number");
    out += FormatNumberJS(d);
    return {};
}

Result<void> decodeInteger(const Value& in, long double lo, long double hi, bool isSigned, int64_t* s, uint64_t* u) {
    if (!in.isNumber()) return decodeError("expected a number");
    const std::string& t = in.number().text;
    if (t.find_first_of(".eE") != std::string::npos) return decodeError("number " + t + " is not an integer");
    if (isSigned) {
        int64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size() || v < lo || v > hi)
            return decodeError("number " + t + " is out of range");
        *s = v;
    } else {
        if (!t.empty() && t[0] == '-') return decodeError("number " + t + " is out of range");
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        if (ec != std::errc() || p != t.data() + t.size() || static_cast<long double>(v) > hi)
            return decodeError("number " + t + " is out of range");
        *u = v;
    }
    return {};
}

Result<void> decodeDouble(const Value& in, double& out) {
    if (!in.isNumber()) return decodeError("expected a number");
    auto canon = CanonicalNumber(in.number().text);
    if (!canon) return decodeError("number " + in.number().text + " is out of range");
    const std::string& t = in.number().text;
    double d = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (ec == std::errc::result_out_of_range) d = 0;  // underflow: the overflow case was refused above
    out = d;
    return {};
}

namespace {
bool equalFoldASCII(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

const Value* findMember(const Value& object, std::string_view name) {
    if (const Value* exact = object.find(name)) return exact;
    auto scan = [&](const auto& keys) -> const Value* {
        for (const auto& k : keys)
            if (equalFoldASCII(k, name)) return object.find(k);
        return nullptr;
    };
    if (object.isObject()) {
        for (const auto& [k, v] : object.object())
            if (equalFoldASCII(k, name)) return &v;
        return nullptr;
    }
    if (object.isOrdered()) return scan(object.ordered().insertionOrder());
    return nullptr;
}

bool matchesAnyName(std::string_view key, const std::string_view* names, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        if (names[i] == key) return true;
    for (std::size_t i = 0; i < count; ++i)
        if (equalFoldASCII(names[i], key)) return true;
    return false;
}

}  // namespace detail

}  // namespace nimbra::protocol
