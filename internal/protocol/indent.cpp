// Re-layout of JSON text with one member or element per line.
#include "protocol/json.h"

namespace nimbra::protocol {

namespace {

void newline(std::string& out, std::string_view indent, int depth) {
    out += '\n';
    for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

Result<std::string> Indent(std::string_view json, std::string_view indent) {
    if (!Valid(json)) return failPlain("invalid JSON: cannot indent");
    std::string out;
    out.reserve(json.size() * 2);
    int depth = 0;
    bool opened = false;  // the last token opened an object or array
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        const bool closing = c == '}' || c == ']';
        if (opened && !closing) newline(out, indent, depth);
        if (opened && closing) {
            // An empty object or array stays on one line.
            --depth;
            out += c;
            opened = false;
            continue;
        }
        opened = false;
        switch (c) {
            case '{':
            case '[':
                out += c;
                ++depth;
                opened = true;
                break;
            case '}':
            case ']':
                --depth;
                newline(out, indent, depth);
                out += c;
                break;
            case ',':
                out += c;
                newline(out, indent, depth);
                break;
            case ':':
                out += ": ";
                break;
            case '"': {
                // Strings are copied as written, escapes included.
                std::size_t end = i + 1;
                while (json[end] != '"') end += json[end] == '\\' ? 2 : 1;
                out.append(json.substr(i, end - i + 1));
                i = end;
                break;
            }
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace nimbra::protocol
