// URI reference resolution for $id and $ref.
#include "jsonschema/uri.h"

#include <cctype>

namespace nimbra::jsonschema {

namespace {

struct UriParts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// The generic split of RFC 3986 appendix B.
UriParts parseUri(std::string_view s) {
    UriParts u;
    std::size_t schemeEnd = s.find_first_of(":/?#");
    if (schemeEnd != std::string_view::npos && schemeEnd > 0 && s[schemeEnd] == ':' &&
        std::isalpha(static_cast<unsigned char>(s[0]))) {
        u.scheme = std::string(s.substr(0, schemeEnd));
        s.remove_prefix(schemeEnd + 1);
    }
    if (s.starts_with("//")) {
        s.remove_prefix(2);
        std::size_t end = s.find_first_of("/?#");
        u.authority = std::string(s.substr(0, end));
        s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    std::size_t hash = s.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    std::size_t question = s.find('?');
    if (question != std::string_view::npos) {
        u.query = std::string(s.substr(question + 1));
        s = s.substr(0, question);
    }
    u.path = std::string(s);
    return u;
}

std::string removeDotSegments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) {
            in.remove_prefix(3);
        } else if (in.starts_with("./")) {
            in.remove_prefix(2);
        } else if (in.starts_with("/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.starts_with("/../") || in == "/..") {
            in = in.size() == 3 ? std::string_view("/") : in.substr(3);
            std::size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            std::size_t next = in.find('/', 1);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

std::string merge(const UriParts& base, std::string_view refPath) {
    if (base.authority && base.path.empty()) return "/" + std::string(refPath);
    std::size_t slash = base.path.rfind('/');
    if (slash == std::string::npos) return std::string(refPath);
    return base.path.substr(0, slash + 1) + std::string(refPath);
}

std::string compose(const UriParts& u) {
    std::string out;
    if (u.scheme) out += *u.scheme + ":";
    if (u.authority) out += "//" + *u.authority;
    out += u.path;
    if (u.query) out += "?" + *u.query;
    if (u.fragment) out += "#" + *u.fragment;
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string ResolveUri(std::string_view baseText, std::string_view reference) {
    UriParts ref = parseUri(reference);
    UriParts base = parseUri(baseText);
    UriParts t;
    if (ref.scheme) {
        t = ref;
        t.path = removeDotSegments(ref.path);
    } else {
        if (ref.authority) {
            t.authority = ref.authority;
            t.path = removeDotSegments(ref.path);
            t.query = ref.query;
        } else {
            if (ref.path.empty()) {
                t.path = base.path;
                t.query = ref.query ? ref.query : base.query;
            } else {
                t.path = removeDotSegments(ref.path.starts_with('/') ? ref.path : merge(base, ref.path));
                t.query = ref.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
    }
    t.fragment = ref.fragment;
    return compose(t);
}

std::pair<std::string, std::optional<std::string>> SplitFragment(std::string_view uri) {
    std::size_t hash = uri.find('#');
    if (hash == std::string_view::npos) return {std::string(uri), std::nullopt};
    return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int hi = hexValue(text[i + 1]);
        int lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

}  // namespace nimbra::jsonschema
