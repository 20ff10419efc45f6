// The JSON reader and writer behind Decode and Encode.
#include "protocol/json.h"

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstring>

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

// ---- Reader -----------------------------------------------------------------

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that a string literal copies as they are: printable ASCII but the quote and backslash.
constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

class Reader {
public:
    Reader(std::string_view s, ParseOptions o) : s_(s), opt_(o) {}

    bool parseDocument(Value& out) {
        skipSpace();
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        if (!parseValue(out, 0)) return false;
        skipSpace();
        if (pos_ != s_.size()) {
            error_ = std::string(kOrderedTrailingData);  // mapped by the callers that need another text
            trailing_ = true;
            return false;
        }
        return true;
    }

    // The first value only; end is where it stops.
    bool parseFirst(Value& out, std::size_t& end) {
        skipSpace();
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        if (!parseValue(out, 0)) return false;
        end = pos_;
        return true;
    }

    // Validates without building values.
    bool validDocument() {
        Value scratch;
        return parseDocument(scratch);
    }

    std::string error_;
    bool trailing_ = false;

private:
    bool failAt(std::string_view what) {
        error_ = "invalid JSON: " + std::string(what) + " at offset " + std::to_string(pos_);
        return false;
    }

    void skipSpace() {
        while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return failAt("invalid literal");
        pos_ += word.size();
        return true;
    }

    bool parseValue(Value& out, int depth) {
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        switch (s_[pos_]) {
            case '{': return parseObject(out, depth + 1);
            case '[': return parseArray(out, depth + 1);
            case '"': return parseString(out, true);
            case 't':
                if (!literal("true")) return false;
                out = Value(true);
                return true;
            case 'f':
                if (!literal("false")) return false;
                out = Value(false);
                return true;
            case 'n':
                if (!literal("null")) return false;
                out = Value();
                return true;
            default: return parseNumber(out);
        }
    }

    bool parseNumber(Value& out) {
        std::size_t start = pos_;
        if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        if (s_[pos_] == '0') {
            ++pos_;
        } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        } else {
            return failAt("invalid character");
        }
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return failAt("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return failAt("invalid number");
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        const std::string_view text = s_.substr(start, pos_ - start);
        if (opt_.strict) {
            double d = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            (void)end;
            // Out of range is overflow or underflow; only overflow is refused.
            if ((ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(d))) &&
                !CanonicalNumber(text))
                return failAt("number out of range");
        }
        out.emplace<Number>().text.assign(text);
        return true;
    }

    static int hexValue(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool readHex4(std::size_t at, char16_t& unit) {
        if (at + 4 > s_.size()) return false;
        int v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int h = hexValue(s_[at + k]);
            if (h < 0) return false;
            v = v * 16 + h;
        }
        unit = static_cast<char16_t>(v);
        return true;
    }

    // Parses a string literal at pos_. With allowUnits, a string holding an
    // unpaired surrogate becomes a Units value when the options ask for it.
    bool parseString(Value& out, bool allowUnits) {
        std::size_t start = pos_;
        std::string& text = out.emplace<std::string>();
        bool unpaired = false;
        if (!readString(text, unpaired)) return false;
        if (unpaired && opt_.strict && !(allowUnits && opt_.keepUnpairedSurrogates))
            return failAt("unpaired surrogate in string literal");
        if (unpaired && allowUnits && opt_.keepUnpairedSurrogates) {
            std::size_t end = pos_;
            pos_ = start;
            std::u16string units;
            if (!readUnits(units)) return false;
            pos_ = end;
            out = Value(std::move(units));
        }
        return true;
    }

    bool readString(std::string& text, bool& unpaired) {
        ++pos_;  // opening quote
        for (;;) {
            std::size_t run = pos_;
            while (pos_ < s_.size()) {
                auto c = static_cast<unsigned char>(s_[pos_]);
                if (kPlain[c]) {
                    ++pos_;
                    continue;
                }
                if (c >= 0x80) {
                    // Well-formed UTF-8 stays in the run; an ill-formed byte ends it.
                    std::size_t at = pos_;
                    if (decodeUtf8(s_, pos_) == 0xFFFD && pos_ - at == 1) {
                        pos_ = at;
                        break;
                    }
                    continue;
                }
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++pos_;
            }
            if (pos_ < s_.size() && s_[pos_] == '"' && text.empty()) {
                text.assign(s_.data() + run, pos_ - run);  // the common case: no escapes
                ++pos_;
                return true;
            }
            text.append(s_.data() + run, pos_ - run);
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c < 0x20) return failAt("invalid character in string literal");
            if (c >= 0x80) {  // an ill-formed byte
                if (opt_.strict) return failAt("invalid UTF-8 in string literal");
                appendUtf8(text, 0xFFFD);
                ++pos_;
                continue;
            }
            // backslash
            if (pos_ + 1 >= s_.size()) return failAt("unexpected end of JSON input");
            char e = s_[pos_ + 1];
            pos_ += 2;
            switch (e) {
                case '"': text += '"'; break;
                case '\\': text += '\\'; break;
                case '/': text += '/'; break;
                case 'b': text += '\b'; break;
                case 'f': text += '\f'; break;
                case 'n': text += '\n'; break;
                case 'r': text += '\r'; break;
                case 't': text += '\t'; break;
                case 'u': {
                    char16_t u;
                    if (!readHex4(pos_, u)) return failAt("invalid escape");
                    pos_ += 4;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        char16_t low;
                        if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && readHex4(pos_ + 2, low) &&
                            low >= 0xDC00 && low <= 0xDFFF) {
                            pos_ += 6;
                            appendUtf8(text, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (low - 0xDC00));
                        } else {
                            unpaired = true;
                            appendUtf8(text, 0xFFFD);
                        }
                    } else if (u >= 0xDC00 && u <= 0xDFFF) {
                        unpaired = true;
                        appendUtf8(text, 0xFFFD);
                    } else {
                        appendUtf8(text, u);
                    }
                    break;
                }
                default: return failAt("invalid escape");
            }
        }
    }

    // Reads an already-validated string literal at pos_ as UTF-16 units, each
    // \u escape giving exactly its unit.
    bool readUnits(std::u16string& units) {
        ++pos_;
        while (pos_ < s_.size()) {
            auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                char e = s_[pos_ + 1];
                pos_ += 2;
                switch (e) {
                    case 'b': units += u'\b'; break;
                    case 'f': units += u'\f'; break;
                    case 'n': units += u'\n'; break;
                    case 'r': units += u'\r'; break;
                    case 't': units += u'\t'; break;
                    case 'u': {
                        char16_t u = 0;
                        readHex4(pos_, u);
                        pos_ += 4;
                        units += u;
                        break;
                    }
                    default: units += static_cast<char16_t>(e); break;
                }
                continue;
            }
            appendUtf16(units, decodeUtf8(s_, pos_));
        }
        return failAt("unexpected end of JSON input");
    }

    // Per-depth scratch lists: elements and members are gathered there and then
    // moved into one exactly sized allocation. A deque keeps references to
    // shallower lists valid while deeper ones are added.
    std::vector<Value>& itemScratch(int depth) {
        while (static_cast<int>(itemScratch_.size()) <= depth) itemScratch_.emplace_back();
        auto& list = itemScratch_[static_cast<std::size_t>(depth)];
        list.clear();
        return list;
    }
    std::vector<Object::value_type>& memberScratch(int depth) {
        while (static_cast<int>(memberScratch_.size()) <= depth) memberScratch_.emplace_back();
        auto& list = memberScratch_[static_cast<std::size_t>(depth)];
        list.clear();
        return list;
    }

    // A value past the depth limit, at pos_: checked with an explicit stack of
    // the brackets still open, so that no nesting reaches the call stack, and
    // kept as its exact text.
    bool skipDeep(Value& out) {
        const std::size_t start = pos_;
        std::vector<char> open;
        Value scalar;
        std::string key;
        auto readKey = [&] {
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] != '"') return failAt("invalid character looking for object key");
            key.clear();
            bool unpaired = false;
            if (!readString(key, unpaired)) return false;
            if (unpaired && opt_.strict) return failAt("unpaired surrogate in object key");
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] != ':') return failAt("invalid character after object key");
            ++pos_;
            return true;
        };
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            const char c = s_[pos_];
            if (c == '[' || c == '{') {
                const char close = c == '[' ? ']' : '}';
                ++pos_;
                skipSpace();
                if (pos_ >= s_.size() || s_[pos_] != close) {
                    open.push_back(close);
                    if (close == '}' && !readKey()) return false;
                    continue;
                }
                ++pos_;  // an empty container is one whole value
            } else if (!parseValue(scalar, 0)) {
                return false;
            }
            // After a value: close what ends here, then the next element or member.
            for (;;) {
                if (open.empty()) {
                    out = Value(Raw{std::string(s_.substr(start, pos_ - start))});
                    return true;
                }
                skipSpace();
                if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
                if (s_[pos_] == open.back()) {
                    ++pos_;
                    open.pop_back();
                    continue;
                }
                if (s_[pos_] != ',')
                    return failAt(open.back() == ']' ? "invalid character after array element"
                                                     : "invalid character after object key:value pair");
                ++pos_;
                if (open.back() == '}' && !readKey()) return false;
                break;
            }
        }
    }

    bool parseArray(Value& out, int depth) {
        if (depth > kMaxNestingDepth) return opt_.deepAsRaw ? skipDeep(out) : failAt("exceeded max depth");
        ++pos_;
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == ']') {
            ++pos_;
            out.emplace<Array>();
            return true;
        }
        auto& scratch = itemScratch(depth);
        for (;;) {
            skipSpace();
            if (!parseValue(scratch.emplace_back(), depth)) return false;
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                Array& items = out.emplace<Array>();
                items.reserve(scratch.size());
                std::move(scratch.begin(), scratch.end(), std::back_inserter(items));
                scratch.clear();
                return true;
            }
            return failAt("invalid character after array element");
        }
    }

    bool parseObject(Value& out, int depth) {
        if (depth > kMaxNestingDepth) return opt_.deepAsRaw ? skipDeep(out) : failAt("exceeded max depth");
        ++pos_;
        OrderedObject ordered;
        auto& members = memberScratch(depth);
        auto finish = [&] {
            if (opt_.ordered) {
                out = Value(std::move(ordered));
            } else {
                out.emplace<Object>().assignFrom(members);  // sorts; a repeated name keeps its last value
                members.clear();
            }
        };
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == '}') {
            ++pos_;
            finish();
            return true;
        }
        for (;;) {
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] != '"') return failAt("invalid character looking for object key");
            std::string key;
            bool unpaired = false;
            if (!readString(key, unpaired)) return false;
            if (unpaired && opt_.strict) return failAt("unpaired surrogate in object key");
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] != ':') return failAt("invalid character after object key");
            ++pos_;
            skipSpace();
            if (opt_.ordered) {
                Value item;
                if (!parseValue(item, depth)) return false;
                ordered.set(std::move(key), std::move(item));
            } else {
                if (!parseValue(members.emplace_back(std::move(key), Value()).second, depth)) return false;
            }
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                finish();
                return true;
            }
            return failAt("invalid character after object key:value pair");
        }
    }

    std::string_view s_;
    ParseOptions opt_;
    std::size_t pos_ = 0;
    std::deque<std::vector<Value>> itemScratch_;
    std::deque<std::vector<Object::value_type>> memberScratch_;
};

}  // namespace

Result<Value> Decoded(const Value& value) {
    if (!value.isRaw() && !value.isAnyObject() && !value.isArray()) return value;
    std::string text;
    TRY(appendValue(text, value));
    return Parse(text);
}

Result<Value> Parse(std::string_view text, ParseOptions options) {
    Reader r(text, options);
    Value out;
    if (!r.parseDocument(out)) {
        if (r.trailing_) return failPlain("invalid JSON: trailing data");
        return failPlain(r.error_);
    }
    return out;
}

Result<Value> ParseFirst(std::string_view text, std::size_t& end, ParseOptions options) {
    Reader r(text, options);
    Value out;
    if (!r.parseFirst(out, end)) return failPlain(r.error_);
    return out;
}

Result<Value> DecodeOrdered(std::string_view bytes) {
    Reader r(bytes, ParseOptions{.ordered = true});
    Value out;
    if (!r.parseDocument(out)) return failPlain(r.error_);  // trailing data already carries the fixed text
    return out;
}

bool Valid(std::string_view text) {
    Reader r(text, {});
    return r.validDocument();
}

bool validNumber(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && t[i] == '-') ++i;
    if (i >= t.size()) return false;
    if (t[i] == '0') {
        ++i;
    } else if (t[i] >= '1' && t[i] <= '9') {
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    } else {
        return false;
    }
    if (i < t.size() && t[i] == '.') {
        ++i;
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        if (i >= t.size() || t[i] < '0' || t[i] > '9') return false;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    }
    return i == t.size();
}

// ---- Writer -----------------------------------------------------------------

namespace {
constexpr char kHex[] = "0123456789abcdef";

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
            auto text = TRY(EncodeJSValue(v));
            return appendCompactRaw(out, text);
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
