// String: JavaScript white space, trimming, code-point counting and the
// unit-for-unit JSON string literal.
#include "jstext/jstext.h"

namespace nimbra::jstext {

namespace {

bool isHigh(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(char16_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
bool pairAt(const std::u16string& s, std::size_t i) {
    return isHigh(s[i]) && i + 1 < s.size() && isLow(s[i + 1]);
}

}  // namespace

String From(std::string_view text) {
    return String(protocol::toUtf16(text));
}

bool IsSpace(char16_t u) {
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0 || u == 0x1680 || (u >= 0x2000 && u <= 0x200A) ||
           u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000 || u == 0xFEFF;
}

std::string String::MarshalJSON() const {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape = [](std::string& out, char16_t u) {
        out += "\\u";
        out += hex[(u >> 12) & 0xF];
        out += hex[(u >> 8) & 0xF];
        out += hex[(u >> 4) & 0xF];
        out += hex[u & 0xF];
    };
    std::string out;
    out.reserve(units_.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < units_.size(); ++i) {
        const char16_t u = units_[i];
        switch (u) {
            case u'\b':
                out += "\\b";
                continue;
            case u'\t':
                out += "\\t";
                continue;
            case u'\n':
                out += "\\n";
                continue;
            case u'\f':
                out += "\\f";
                continue;
            case u'\r':
                out += "\\r";
                continue;
            case u'"':
                out += "\\\"";
                continue;
            case u'\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        if (u < 0x20) {
            escape(out, u);
        } else if (pairAt(units_, i)) {
            protocol::appendUtf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units_[i + 1] - 0xDC00));
            ++i;
        } else if (isHigh(u) || isLow(u)) {
            escape(out, u);
        } else {
            protocol::appendUtf8(out, u);
        }
    }
    out += '"';
    return out;
}

String String::Trim() const {
    std::size_t begin = 0, end = units_.size();
    while (begin < end && IsSpace(units_[begin])) ++begin;
    while (end > begin && IsSpace(units_[end - 1])) --end;
    return String(units_.substr(begin, end - begin));
}

std::string String::Decoded() const {
    return protocol::fromUtf16(units_);
}

std::size_t String::CodePointLen() const {
    std::size_t n = units_.size();
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (pairAt(units_, i)) {
            --n;
            ++i;
        }
    }
    return n;
}

bool String::HasUnpaired() const {
    for (std::size_t i = 0; i < units_.size(); ++i) {
        if (pairAt(units_, i))
            ++i;
        else if (isHigh(units_[i]) || isLow(units_[i]))
            return true;
    }
    return false;
}

}  // namespace nimbra::jstext
