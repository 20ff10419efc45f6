// The HTML and form pieces shared by the temporary browser pages.
#include "native/interaction/interaction_form.h"

namespace nimbra::native {

std::string escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::optional<std::string> unescapeForm(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) return std::nullopt;
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> parseForm(std::string_view body) {
    std::map<std::string, std::vector<std::string>> form;
    while (!body.empty()) {
        std::size_t amp = body.find('&');
        std::string_view part = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
        if (part.find(';') != std::string_view::npos) return std::nullopt;
        if (part.empty()) continue;
        std::size_t eq = part.find('=');
        auto name = unescapeForm(part.substr(0, eq));
        auto value = unescapeForm(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
        if (!name || !value) return std::nullopt;
        form[*name].push_back(std::move(*value));
    }
    return form;
}

}  // namespace nimbra::native
