// The WHATWG URL parser's states without a base URL: the scheme, the
// authority of special and other hierarchical URLs, the port,
// the path with its dot segments, the query and the fragment. The host rules
// are in weburl_host.cpp.
#include "weburl/weburl.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.h"
#include "weburl/weburl_host.h"

namespace nimbra::weburl {

namespace {

using namespace detail;

// ---- the basic URL parser ---------------------------------------------------------

std::optional<uint16_t> defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool specialScheme(std::string_view scheme) { return scheme == "file" || defaultPort(scheme).has_value(); }

bool windowsDriveLetter(std::u32string_view s, bool normalized) {
    return s.size() == 2 && s[0] < 0x80 && alpha(static_cast<char>(s[0])) &&
           (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool asciiLowerEquals(std::string_view text, std::string_view lowerWord) {
    if (text.size() != lowerWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lowerWord[i]) return false;
    return true;
}

bool singleDot(std::string_view s) { return s == "." || asciiLowerEquals(s, "%2e"); }
bool doubleDot(std::string_view s) {
    return s == ".." || asciiLowerEquals(s, ".%2e") || asciiLowerEquals(s, "%2e.") || asciiLowerEquals(s, "%2e%2e");
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) protocol::appendUtf8(out, c);
    return out;
}

enum class State {
    SchemeStart, Scheme, SpecialAuthoritySlashes, SpecialAuthorityIgnoreSlashes, PathOrAuthority, Authority, Host,
    Port, File, FileSlash, FileHost, PathStart, Path, OpaquePath, Query, Fragment,
};

class Parser {
public:
    explicit Parser(std::u32string input) : in_(std::move(input)) {}

    std::optional<URL> run() {
        constexpr char32_t kEOF = 0xFFFFFFFF;
        for (pointer_ = 0;; ++pointer_) {
            const char32_t c = pointer_ < in_.size() ? in_[pointer_] : kEOF;
            const bool eof = c == kEOF;
            if (!step(c, eof)) return std::nullopt;
            // The end is processed once, unless a state moved the pointer back.
            if (eof && pointer_ == in_.size()) break;
            if (state_ == State::Fragment) {
                // Nothing after the fragment's start changes state: encode the rest at once.
                for (++pointer_; pointer_ < in_.size(); ++pointer_)
                    appendEncoded(*url_.fragment, in_[pointer_], EncodeSet::Fragment);
                break;
            }
        }
        return std::move(url_);
    }

private:
    bool special() const { return specialScheme(url_.scheme); }
    std::u32string_view remaining() const {
        return pointer_ + 1 < in_.size() ? std::u32string_view(in_).substr(pointer_ + 1) : std::u32string_view();
    }
    void back() { --pointer_; }  // the loop's increment makes it reprocess c
    // Starts the fragment, with room for the rest of the input.
    void startFragment() {
        url_.fragment.emplace();
        url_.fragment->reserve(in_.size() - pointer_);
        state_ = State::Fragment;
    }

    void shortenPath() {
        if (url_.scheme == "file" && url_.path.size() == 1) {
            std::u32string first;
            for (unsigned char b : url_.path[0]) first.push_back(b);
            if (windowsDriveLetter(first, true)) return;
        }
        if (!url_.path.empty()) url_.path.pop_back();
    }

    bool step(char32_t c, bool eof) {
        auto is = [&](char ch) { return !eof && c == static_cast<char32_t>(static_cast<unsigned char>(ch)); };
        switch (state_) {
            case State::SchemeStart:
                if (!eof && c < 0x80 && alpha(static_cast<char>(c))) {
                    buffer_.push_back(static_cast<char32_t>(lower(static_cast<char>(c))));
                    state_ = State::Scheme;
                    return true;
                }
                return false;  // no scheme and no base
            case State::Scheme:
                if (!eof && c < 0x80 && (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '+' ||
                                         c == '-' || c == '.')) {
                    buffer_.push_back(static_cast<char32_t>(lower(static_cast<char>(c))));
                    return true;
                }
                if (!is(':')) return false;
                url_.scheme = utf8(buffer_);
                buffer_.clear();
                if (url_.scheme == "file") {
                    state_ = State::File;
                } else if (special()) {
                    state_ = State::SpecialAuthoritySlashes;
                } else if (!remaining().empty() && remaining()[0] == '/') {
                    state_ = State::PathOrAuthority;
                    ++pointer_;
                } else {
                    url_.opaquePath = "";
                    state_ = State::OpaquePath;
                }
                return true;
            case State::SpecialAuthoritySlashes:
                if (is('/') && !remaining().empty() && remaining()[0] == '/') {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    ++pointer_;
                } else {
                    state_ = State::SpecialAuthorityIgnoreSlashes;
                    back();
                }
                return true;
            case State::SpecialAuthorityIgnoreSlashes:
                if (!is('/') && !is('\\')) {
                    state_ = State::Authority;
                    back();
                }
                return true;
            case State::PathOrAuthority:
                if (is('/')) {
                    state_ = State::Authority;
                } else {
                    state_ = State::Path;
                    back();
                }
                return true;
            case State::Authority:
                if (is('@')) {
                    if (atSignSeen_) buffer_.insert(0, U"%40");
                    atSignSeen_ = true;
                    for (char32_t b : buffer_) {
                        if (b == ':' && !passwordTokenSeen_) {
                            passwordTokenSeen_ = true;
                            continue;
                        }
                        appendEncoded(passwordTokenSeen_ ? url_.password : url_.username, b, EncodeSet::Userinfo);
                    }
                    buffer_.clear();
                } else if (eof || is('/') || is('?') || is('#') || (special() && is('\\'))) {
                    if (atSignSeen_ && buffer_.empty()) return false;
                    pointer_ -= buffer_.size() + 1;
                    buffer_.clear();
                    state_ = State::Host;
                } else {
                    buffer_.push_back(c);
                }
                return true;
            case State::Host:
                if (is(':') && !insideBrackets_) {
                    if (buffer_.empty()) return false;
                    auto host = parseHost(utf8(buffer_), special());
                    if (!host) return false;
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state_ = State::Port;
                } else if (eof || is('/') || is('?') || is('#') || (special() && is('\\'))) {
                    back();
                    if (special() && buffer_.empty()) return false;
                    auto host = parseHost(utf8(buffer_), special());
                    if (!host) return false;
                    url_.host = std::move(*host);
                    buffer_.clear();
                    state_ = State::PathStart;
                } else {
                    if (is('[')) insideBrackets_ = true;
                    if (is(']')) insideBrackets_ = false;
                    buffer_.push_back(c);
                }
                return true;
            case State::Port:
                if (!eof && c < 0x80 && digit(static_cast<char>(c))) {
                    buffer_.push_back(c);
                    return true;
                }
                if (eof || is('/') || is('?') || is('#') || (special() && is('\\'))) {
                    if (!buffer_.empty()) {
                        uint64_t value = 0;
                        for (char32_t d : buffer_) {
                            value = value * 10 + (d - '0');
                            if (value > 65535) return false;
                        }
                        if (defaultPort(url_.scheme) == value)
                            url_.port.reset();
                        else
                            url_.port = static_cast<uint16_t>(value);
                        buffer_.clear();
                    }
                    state_ = State::PathStart;
                    back();
                    return true;
                }
                return false;
            case State::File:
                url_.scheme = "file";
                url_.host = "";
                if (is('/') || is('\\')) {
                    state_ = State::FileSlash;
                } else {
                    state_ = State::Path;
                    back();
                }
                return true;
            case State::FileSlash:
                if (is('/') || is('\\')) {
                    state_ = State::FileHost;
                } else {
                    state_ = State::Path;
                    back();
                }
                return true;
            case State::FileHost:
                if (eof || is('/') || is('\\') || is('?') || is('#')) {
                    back();
                    if (windowsDriveLetter(buffer_, false)) {
                        // The drive letter is the path's first segment, not a host.
                        for (char32_t d : buffer_) appendEncoded(segment_, d, EncodeSet::Path);
                        buffer_.clear();
                        state_ = State::Path;
                    } else if (buffer_.empty()) {
                        url_.host = "";
                        state_ = State::PathStart;
                    } else {
                        auto host = parseHost(utf8(buffer_), true);
                        if (!host) return false;
                        url_.host = *host == "localhost" ? std::string() : std::move(*host);
                        buffer_.clear();
                        state_ = State::PathStart;
                    }
                } else {
                    buffer_.push_back(c);
                }
                return true;
            case State::PathStart:
                if (special()) {
                    state_ = State::Path;
                    if (!is('/') && !is('\\')) back();
                } else if (is('?')) {
                    url_.query = "";
                    state_ = State::Query;
                } else if (is('#')) {
                    startFragment();
                } else if (!eof) {
                    state_ = State::Path;
                    if (!is('/')) back();
                }
                return true;
            case State::Path:
                if (eof || is('/') || (special() && is('\\')) || is('?') || is('#')) {
                    const bool slash = is('/') || (special() && is('\\'));
                    if (doubleDot(segment_)) {
                        shortenPath();
                        if (!slash) url_.path.emplace_back();
                    } else if (singleDot(segment_) && !slash) {
                        url_.path.emplace_back();
                    } else if (!singleDot(segment_)) {
                        if (url_.scheme == "file" && url_.path.empty() && segment_.size() == 2 &&
                            alpha(segment_[0]) && (segment_[1] == ':' || segment_[1] == '|'))
                            segment_[1] = ':';
                        url_.path.push_back(std::move(segment_));
                    }
                    segment_.clear();
                    if (is('?')) {
                        url_.query = "";
                        state_ = State::Query;
                    }
                    if (is('#')) {
                        startFragment();
                    }
                } else {
                    appendEncoded(segment_, c, EncodeSet::Path);
                }
                return true;
            case State::OpaquePath:
                if (is('?')) {
                    url_.query = "";
                    state_ = State::Query;
                } else if (is('#')) {
                    startFragment();
                } else if (is(' ')) {
                    const auto next = remaining();
                    const bool beforeMark = !next.empty() && (next[0] == '?' || next[0] == '#');
                    *url_.opaquePath += beforeMark ? "%20" : " ";
                } else if (!eof) {
                    appendEncoded(*url_.opaquePath, c, EncodeSet::C0);
                }
                return true;
            case State::Query:
                if (eof || is('#')) {
                    const EncodeSet set = special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
                    for (char32_t b : buffer_) appendEncoded(*url_.query, b, set);
                    buffer_.clear();
                    if (is('#')) {
                        startFragment();
                    }
                } else {
                    buffer_.push_back(c);
                }
                return true;
            case State::Fragment:
                if (!eof) appendEncoded(*url_.fragment, c, EncodeSet::Fragment);
                return true;
        }
        return false;
    }

    std::u32string in_;
    std::size_t pointer_ = 0;
    State state_ = State::SchemeStart;
    std::u32string buffer_;
    std::string segment_;
    bool atSignSeen_ = false;
    bool insideBrackets_ = false;
    bool passwordTokenSeen_ = false;
    URL url_;
};

}  // namespace

std::string URL::hostWithPort() const {
    if (!host) return "";
    return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string URL::pathname() const {
    if (opaquePath) return *opaquePath;
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string URL::search() const { return query && !query->empty() ? "?" + *query : std::string(); }
std::string URL::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

std::string URL::href() const {
    std::string out = protocol();
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out.push_back('@');
        }
        out += hostWithPort();
    } else if (!opaquePath && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

bool HostAccepted(std::string_view host, bool special) { return parseHost(host, special).has_value(); }

std::optional<URL> Parse(std::string_view input) {
    std::size_t first = 0, last = input.size();
    while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
    std::string_view trimmed = input.substr(first, last - first);
    std::u32string text;
    text.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size();) {
        const auto byte = static_cast<unsigned char>(trimmed[i]);
        const char32_t c = byte < 0x80 ? (++i, byte) : protocol::decodeUtf8(trimmed, i);
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    }
    return Parser(std::move(text)).run();
}

bool Accepts(std::string_view input) { return Parse(input).has_value(); }

bool IsHttpsOrigin(std::string_view text) {
    auto url = Parse(text);
    return url && url->scheme == "https" && url->host && !url->host->empty() && url->origin() == text;
}

std::optional<std::string> Serialize(std::string_view input) {
    auto url = Parse(input);
    if (!url || url->scheme == "file" || !defaultPort(url->scheme)) return std::nullopt;
    return url->href();
}

std::string PathSegmentEncode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
    std::string out;
    for (unsigned char c : text) {
        if (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' ||
            c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string FormURLEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    auto encode = [&](std::string_view text) {
        for (unsigned char c : wellFormed(text)) {
            if (alpha(static_cast<char>(c)) || digit(static_cast<char>(c)) || c == '*' || c == '-' || c == '.' ||
                c == '_') {
                out += static_cast<char>(c);
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

}  // namespace nimbra::weburl
