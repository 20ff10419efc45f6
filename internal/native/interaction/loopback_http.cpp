// Reading and writing the loopback server's HTTP/1.1 messages.
#include "native/interaction/loopback_http.h"

#include <strings.h>

#include <algorithm>
#include <charconv>

namespace nimbra::native {

namespace loopback {

namespace {

// Decodes %XX escapes of a request path; a '%' not followed by two hex digits
// stays as it is, and '+' is not a space in a path.
std::string percentDecoded(std::string_view in) {
    auto hex = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        int hi = 0, lo = 0;
        if (in[i] == '%' && i + 2 < in.size() && (hi = hex(in[i + 1])) >= 0 && (lo = hex(in[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool tokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

}  // namespace

bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 303:
            return "See Other";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 409:
            return "Conflict";
        case 413:
            return "Payload Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        default:
            return "Unknown";
    }
}

bool parseRequestHead(std::string_view head, RequestHead& parsed) {
    auto lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    auto sp1 = line.find(' ');
    auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                     version = line.substr(sp2 + 1);
    if (!isToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
    if (std::any_of(target.begin(), target.end(), [](char ch) { return ch <= ' ' || ch == 0x7f; })) return false;

    BrowserRequest& r = parsed.request;
    r = BrowserRequest{};
    r.method = std::string(method);
    r.target = std::string(target);
    auto mark = target.find('?');
    r.path = percentDecoded(target.substr(0, mark));
    if (mark != std::string_view::npos) r.query = std::string(target.substr(mark + 1));

    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    while (!rest.empty()) {
        auto end = rest.find("\r\n");
        std::string_view field = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        if (field.empty()) break;
        auto colon = field.find(':');
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon))) return false;
        r.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trimSpace(field.substr(colon + 1))));
    }

    parsed.closeAfter = version == "HTTP/1.0" || sameName(r.header("Connection"), "close");
    std::size_t length = 0;
    int lengths = 0;
    for (const auto& [name, value] : r.headers) {
        if (sameName(name, "Transfer-Encoding")) return false;
        if (!sameName(name, "Content-Length")) continue;
        ++lengths;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec != std::errc() || p != value.data() + value.size() || value.empty()) return false;
    }
    if (lengths > 1) return false;
    parsed.bodyLength = length;
    return true;
}

std::string responseBytes(const BrowserResponse& response, bool head, bool close) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        if (sameName(name, "Content-Length") || sameName(name, "Connection")) continue;
        out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out += response.body;
    return out;
}

}  // namespace loopback

std::string BrowserRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (loopback::sameName(key, name)) return value;
    return {};
}

bool BrowserRequest::hasHeader(std::string_view name) const {
    for (const auto& entry : headers)
        if (loopback::sameName(entry.first, name)) return true;
    return false;
}

std::string BrowserRequest::cookie(std::string_view name) const {
    for (const auto& [header, value] : headers) {
        if (!loopback::sameName(header, "Cookie")) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            const auto semicolon = rest.find(';');
            std::string_view part = rest.substr(0, semicolon);
            rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
            while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
            const auto eq = part.find('=');
            if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
        }
    }
    return {};
}

}  // namespace nimbra::native
