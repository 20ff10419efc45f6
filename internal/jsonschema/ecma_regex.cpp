// ECMA-262 patterns translated to RE2 and compiled for search.
#include "jsonschema/ecma_regex.h"

#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <utility>

namespace nimbra::jsonschema {

namespace {

// ECMA-262 white space and line terminators, as the body of a character class.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}\\x{feff}";
// '.' matches anything but a line terminator.
constexpr std::string_view kDot = "[^\\n\\r\\x{2028}\\x{2029}]";

// Long General_Category names (and their aliases) mapped to the short names RE2 knows.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kCategories{{
    {"Letter", "L"},
    {"Uppercase_Letter", "Lu"},
    {"Lowercase_Letter", "Ll"},
    {"Titlecase_Letter", "Lt"},
    {"Modifier_Letter", "Lm"},
    {"Other_Letter", "Lo"},
    {"Mark", "M"},
    {"Combining_Mark", "M"},
    {"Nonspacing_Mark", "Mn"},
    {"Spacing_Mark", "Mc"},
    {"Enclosing_Mark", "Me"},
    {"Number", "N"},
    {"Decimal_Number", "Nd"},
    {"digit", "Nd"},
    {"Letter_Number", "Nl"},
    {"Other_Number", "No"},
    {"Punctuation", "P"},
    {"punct", "P"},
    {"Connector_Punctuation", "Pc"},
    {"Dash_Punctuation", "Pd"},
    {"Open_Punctuation", "Ps"},
    {"Close_Punctuation", "Pe"},
    {"Initial_Punctuation", "Pi"},
    {"Final_Punctuation", "Pf"},
    {"Other_Punctuation", "Po"},
    {"Symbol", "S"},
    {"Math_Symbol", "Sm"},
    {"Currency_Symbol", "Sc"},
    {"Modifier_Symbol", "Sk"},
    {"Other_Symbol", "So"},
    {"Separator", "Z"},
    {"Space_Separator", "Zs"},
    {"Other", "C"},
    {"Control", "Cc"},
    {"cntrl", "Cc"},
    {"Format", "Cf"},
}};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly n hex digits at p[i]; -1 when they are not there.
long readHex(std::string_view p, std::size_t i, std::size_t n) {
    if (i + n > p.size()) return -1;
    long v = 0;
    for (std::size_t k = 0; k < n; ++k) {
        int d = hexDigit(p[i + k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

std::string codePointEscape(unsigned long cp) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "\\x{%lx}", cp);
    return buf;
}

// Translates \u escapes at p[i] (p[i] == '\\', p[i+1] == 'u'); advances i.
Result<std::string> unicodeEscape(std::string_view p, std::size_t& i) {
    if (i + 2 < p.size() && p[i + 2] == '{') {
        std::size_t close = p.find('}', i + 3);
        if (close == std::string_view::npos || close == i + 3 || close - (i + 3) > 6)
            return failPlain("invalid \\u{...} escape");
        long cp = readHex(p, i + 3, close - (i + 3));
        if (cp < 0 || cp > 0x10FFFF) return failPlain("invalid \\u{...} escape");
        i = close + 1;
        if (cp >= 0xD800 && cp <= 0xDFFF) return failPlain("lone surrogate in pattern");
        return codePointEscape(static_cast<unsigned long>(cp));
    }
    long unit = readHex(p, i + 2, 4);
    if (unit < 0) return failPlain("invalid \\u escape");
    i += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < p.size() && p[i] == '\\' && p[i + 1] == 'u') {
        long low = readHex(p, i + 2, 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            i += 6;
            return codePointEscape(0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                                   (static_cast<unsigned long>(low) - 0xDC00));
        }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) return failPlain("lone surrogate in pattern");
    return codePointEscape(static_cast<unsigned long>(unit));
}

// Translates \p{...} / \P{...} at p[i]; advances i.
Result<std::string> propertyEscape(std::string_view p, std::size_t& i) {
    char kind = p[i + 1];
    if (i + 2 >= p.size() || p[i + 2] != '{') {
        i += 2;
        return std::string{'\\', kind};
    }
    std::size_t close = p.find('}', i + 3);
    if (close == std::string_view::npos) return failPlain("unterminated \\p{...}");
    std::string_view name = p.substr(i + 3, close - (i + 3));
    i = close + 1;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
        std::string_view property = name.substr(0, eq);
        if (property != "Script" && property != "sc" && property != "General_Category" && property != "gc")
            return failPlain("unsupported Unicode property " + std::string(property));
        name = name.substr(eq + 1);
    }
    for (const auto& [longName, shortName] : kCategories)
        if (name == longName) name = shortName;
    return "\\" + std::string(1, kind) + "{" + std::string(name) + "}";
}

}  // namespace

Result<std::string> TranslateEcmaPattern(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 16);
    bool inClass = false;
    std::size_t i = 0;
    while (i < p.size()) {
        char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return failPlain("pattern ends with a backslash");
            char e = p[i + 1];
            switch (e) {
                case 's':
                    out += inClass ? std::string(kSpaceClass) : "[" + std::string(kSpaceClass) + "]";
                    i += 2;
                    break;
                case 'S':
                    // Inside a class RE2's own \S stands in; it differs only for
                    // the non-ASCII spaces, and a class cannot nest a negation.
                    out += inClass ? "\\S" : "[^" + std::string(kSpaceClass) + "]";
                    i += 2;
                    break;
                case 'u': out += TRY(unicodeEscape(p, i)); break;
                case 'p':
                case 'P': out += TRY(propertyEscape(p, i)); break;
                case 'c':
                    if (i + 2 < p.size() && ((p[i + 2] >= 'a' && p[i + 2] <= 'z') || (p[i + 2] >= 'A' && p[i + 2] <= 'Z'))) {
                        out += codePointEscape(static_cast<unsigned long>(p[i + 2] % 32));
                        i += 3;
                    } else {
                        return failPlain("invalid \\c escape");
                    }
                    break;
                case '0':
                    if (i + 2 < p.size() && p[i + 2] >= '0' && p[i + 2] <= '9') return failPlain("octal escape");
                    out += "\\x{0}";
                    i += 2;
                    break;
                case 'b':
                    out += inClass ? "\\x{8}" : "\\b";
                    i += 2;
                    break;
                default:
                    out += c;
                    out += e;
                    i += 2;
                    break;
            }
            continue;
        }
        if (inClass) {
            if (c == ']') inClass = false;
            // A '[' inside a class is literal in ECMA-262; unescaped, RE2 could read "[:alpha:]".
            out += c == '[' ? "\\[" : std::string(1, c);
            ++i;
            continue;
        }
        if (c == '[') {
            if (p.substr(i, 3) == "[^]") {
                out += "[\\x{0}-\\x{10ffff}]";
                i += 3;
            } else if (p.substr(i, 2) == "[]") {
                out += "[^\\x{0}-\\x{10ffff}]";
                i += 2;
            } else {
                inClass = true;
                out += '[';
                ++i;
                if (i < p.size() && p[i] == '^') {
                    out += '^';
                    ++i;
                }
            }
            continue;
        }
        if (c == '.') {
            out += kDot;
            ++i;
            continue;
        }
        if (p.substr(i, 3) == "(?<" && i + 3 < p.size() && p[i + 3] != '=' && p[i + 3] != '!') {
            out += "(?P<";
            i += 3;
            continue;
        }
        out += c;
        ++i;
    }
    if (inClass) return failPlain("unterminated character class");
    return out;
}

Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view pattern) {
    auto translated = TranslateEcmaPattern(pattern);
    if (!translated) return failPlain("pattern " + std::string(pattern) + ": " + translated.error().text());
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>(*translated, options);
    if (!re->ok()) return failPlain("pattern " + std::string(pattern) + ": " + re->error());
    return std::unique_ptr<const RE2>(std::move(re));
}

}  // namespace nimbra::jsonschema
