// The strict JSON reader behind Parse, ParseFirst, DecodeOrdered and Valid.
#include "protocol/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <iterator>

#include "protocol/ordered.h"

namespace nimbra::protocol {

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

    // Validates without building values: the same checks, but strings and
    // numbers are not kept and no array or object is assembled.
    bool validDocument() {
        building_ = false;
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
        if (opt_.strict && !opt_.keepHugeNumbers) {
            double d = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
            (void)end;
            // Out of range is overflow or underflow; only overflow is refused.
            if ((ec == std::errc::result_out_of_range || (ec == std::errc() && std::isinf(d))) &&
                !CanonicalNumber(text))
                return failAt("number out of range");
        }
        if (building_) out.emplace<Number>().text.assign(text);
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
        if (!building_) {
            bool unpaired = false;
            scratchText_.clear();
            if (!readString(scratchText_, unpaired)) return false;
            if (unpaired && !(allowUnits && (opt_.rawUnpairedStrings || opt_.keepUnpairedSurrogates)) && opt_.strict)
                return failAt("unpaired surrogate in string literal");
            return true;
        }
        std::size_t start = pos_;
        std::string& text = out.emplace<std::string>();
        bool unpaired = false;
        if (!readString(text, unpaired)) return false;
        if (unpaired && allowUnits && opt_.rawUnpairedStrings) {
            out = Value(Raw{std::string(s_.substr(start, pos_ - start))});
            return true;
        }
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
        auto nextKey = [&] {
            skipSpace();
            key.clear();
            return readKey(key);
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
                    if (close == '}' && !nextKey()) return false;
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
                if (open.back() == '}' && !nextKey()) return false;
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
            if (building_) out.emplace<Array>();
            return true;
        }
        if (!building_) return checkRest(depth, ']');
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
        if (!building_) {
            skipSpace();
            if (pos_ < s_.size() && s_[pos_] == '}') {
                ++pos_;
                return true;
            }
            return checkRest(depth, '}');
        }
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
            std::string key;
            if (!readKey(key)) return false;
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

    // A member's key and its colon, with the space after it; pos_ is where
    // the key should start.
    bool readKey(std::string& key) {
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        if (s_[pos_] != '"') return failAt("invalid character looking for object key");
        bool unpaired = false;
        if (!readString(key, unpaired)) return false;
        if (unpaired && opt_.strict) return failAt("unpaired surrogate in object key");
        skipSpace();
        if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
        if (s_[pos_] != ':') return failAt("invalid character after object key");
        ++pos_;
        skipSpace();
        return true;
    }

    // The elements or members of a non-empty array or object, only checked;
    // pos_ is at the first of them.
    bool checkRest(int depth, char close) {
        Value item;
        for (;;) {
            skipSpace();
            if (close == '}') {
                scratchText_.clear();
                if (!readKey(scratchText_)) return false;
            }
            if (!parseValue(item, depth)) return false;
            skipSpace();
            if (pos_ >= s_.size()) return failAt("unexpected end of JSON input");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == close) {
                ++pos_;
                return true;
            }
            return failAt(close == ']' ? "invalid character after array element"
                                       : "invalid character after object key:value pair");
        }
    }

    std::string_view s_;
    ParseOptions opt_;
    bool building_ = true;
    std::string scratchText_;  // string literals read while only checking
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

}  // namespace nimbra::protocol
