// Lexical path handling.
#include "filepath/filepath.h"

#include <vector>

namespace nimbra::filepath {

namespace {

std::vector<std::string_view> elements(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

}  // namespace

bool HasNul(std::string_view path) {
    return path.find('\0') != std::string_view::npos;
}

std::string Clean(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> parts;
    for (std::string_view part : elements(path)) {
        if (part == ".") continue;
        if (part == "..") {
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k > 0) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

std::string Join(std::string_view left, std::string_view right) {
    if (left.empty() && right.empty()) return "";
    if (left.empty()) return Clean(right);
    if (right.empty()) return Clean(left);
    std::string joined(left);
    joined += '/';
    joined += right;
    return Clean(joined);
}

std::string Dir(std::string_view path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> Rel(std::string_view base, std::string_view target) {
    std::string b = Clean(base);
    std::string t = Clean(target);
    if (b == t) return ".";
    if ((b.front() == '/') != (t.front() == '/')) return std::nullopt;
    auto be = elements(b == "." ? std::string_view() : std::string_view(b));
    auto te = elements(t == "." ? std::string_view() : std::string_view(t));
    std::size_t common = 0;
    while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
    std::string out;
    for (std::size_t i = common; i < be.size(); ++i) {
        if (be[i] == "..") return std::nullopt;
        if (!out.empty()) out += '/';
        out += "..";
    }
    for (std::size_t i = common; i < te.size(); ++i) {
        if (!out.empty()) out += '/';
        out += te[i];
    }
    return out.empty() ? "." : out;
}

bool RelInside(std::string_view rel) {
    return rel != ".." && !rel.starts_with("../") && !rel.starts_with('/');
}

}  // namespace nimbra::filepath
