// The WHATWG URL parser's states without a base URL: the scheme, the
// authority of special and other hierarchical URLs, the host and port rules,
// the path with its dot segments, the query and the fragment.
#include "weburl/weburl.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace nimbra::weburl {

namespace {

bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool forbiddenHost(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
bool forbiddenDomain(unsigned char c) { return forbiddenHost(c) || c <= 0x1F || c == '%' || c == 0x7F; }

std::vector<std::string_view> split(std::string_view text, char at) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t next = text.find(at, start);
        if (next == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, next - start));
        start = next + 1;
    }
}

// One IPv4 part in decimal, octal (leading 0) or hexadecimal (0x); values
// saturate above 2^32 so that every too-large part stays too large.
bool ipv4Number(std::string_view part, uint64_t& value) {
    if (part.empty()) return false;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    value = 0;
    for (char c : part) {
        int d = hexValue(c);
        if (d < 0 || d >= radix) return false;
        if (value <= (uint64_t{1} << 40)) value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    }
    return true;
}

bool endsInNumber(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    uint64_t ignored = 0;
    return ipv4Number(last, ignored);
}

std::optional<uint32_t> ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        uint64_t n = 0;
        if (!ipv4Number(part, n)) return std::nullopt;
        numbers.push_back(n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
    uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(address);
}

std::string ipv4Text(uint32_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xFF);
        if (shift > 0) out.push_back('.');
    }
    return out;
}

std::optional<std::array<uint16_t, 8>> ipv6(std::string_view in) {
    std::array<uint32_t, 8> address{};
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != -1) {
        if (pieceIndex == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++pieceIndex;
            continue;
        }
        uint32_t value = 0;
        int length = 0;
        while (length < 4 && at(p) != -1 && hexValue(static_cast<char>(at(p))) >= 0) {
            value = value * 16 + static_cast<uint32_t>(hexValue(static_cast<char>(at(p))));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= static_cast<std::size_t>(length);
            if (pieceIndex > 6) return std::nullopt;
            int numbersSeen = 0;
            while (at(p) != -1) {
                int piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !digit(static_cast<char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (piece == -1)
                        piece = number;
                    else if (piece == 0)
                        return std::nullopt;
                    else
                        piece = piece * 10 + number;
                    if (piece > 255) return std::nullopt;
                    ++p;
                }
                address[static_cast<std::size_t>(pieceIndex)] =
                    address[static_cast<std::size_t>(pieceIndex)] * 0x100 + static_cast<uint32_t>(piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return std::nullopt;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[static_cast<std::size_t>(pieceIndex)] = value;
        ++pieceIndex;
    }
    if (compress != -1) {
        int swaps = pieceIndex - compress;
        pieceIndex = 7;
        while (pieceIndex != 0 && swaps > 0) {
            std::swap(address[static_cast<std::size_t>(pieceIndex)],
                      address[static_cast<std::size_t>(compress + swaps - 1)]);
            --pieceIndex;
            --swaps;
        }
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    std::array<uint16_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<uint16_t>(address[i]);
    return out;
}

// "[" + the address with its first longest run of two or more zero pieces
// compressed + "]".
std::string ipv6Text(const std::array<uint16_t, 8>& address) {
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLength) {
            best = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (i == best) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        uint16_t piece = address[static_cast<std::size_t>(i)];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            int nibble = (piece >> shift) & 0xF;
            if (nibble != 0 || started || shift == 0) {
                out.push_back(kHex[nibble]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

const UIDNA* uts46() {
    static UIDNA* const idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    return idna;
}

// Domain to ASCII without strictness: hyphen places and DNS lengths are not
// checked; every other UTS #46 error refuses.
bool domainToASCII(const std::string& domain, std::string& ascii) {
    bool plain = true;
    for (unsigned char c : domain)
        if (c >= 0x80) plain = false;
    if (plain) {
        for (auto label : split(domain, '.'))
            if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
                label[3] == '-')
                plain = false;
    }
    if (plain) {
        ascii.clear();
        for (char c : domain) ascii.push_back(lower(c));
        return !ascii.empty();
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr) return false;
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) return false;
        constexpr uint32_t kIgnored = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                      UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
        if ((info.errors & ~kIgnored) != 0) return false;
        ascii.assign(out.data(), static_cast<std::size_t>(length));
        return !ascii.empty();
    }
    return false;
}

std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// UTF-8 decoding that replaces every ill-formed sequence with U+FFFD.
std::string wellFormed(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) protocol::appendUtf8(out, protocol::decodeUtf8(bytes, i));
    return out;
}

// ---- percent-encoding ---------------------------------------------------------

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool inSet(char32_t c, EncodeSet set) {
    if (c <= 0x1F || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::C0: return false;
        case EncodeSet::Fragment: return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::Query:
        case EncodeSet::SpecialQuery:
        case EncodeSet::Path:
        case EncodeSet::Userinfo:
            if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
            if (set == EncodeSet::Query) return false;
            if (set == EncodeSet::SpecialQuery) return c == '\'';
            // "^" stays in a path as the URL parsers of the hosts' runtimes
            // keep it; the user information encodes it.
            if (c == '?' || c == '`' || c == '{' || c == '}') return true;
            if (set == EncodeSet::Path) return false;
            return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void appendEncoded(std::string& out, char32_t c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!inSet(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    std::string bytes;
    protocol::appendUtf8(bytes, c);
    for (unsigned char b : bytes) {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
}

// ---- hosts ----------------------------------------------------------------------

// The serialised host, or none where the host parser fails.
std::optional<std::string> parseHost(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        auto address = ipv6(host.substr(1, host.size() - 2));
        if (!address) return std::nullopt;
        return ipv6Text(*address);
    }
    if (!special) {
        std::string out;
        for (std::size_t i = 0; i < host.size();) {
            char32_t c = protocol::decodeUtf8(host, i);
            if (c < 0x80 && forbiddenHost(static_cast<unsigned char>(c))) return std::nullopt;
            appendEncoded(out, c, EncodeSet::C0);
        }
        return out;
    }
    std::string ascii;
    if (!domainToASCII(wellFormed(percentDecoded(host)), ascii)) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbiddenDomain(c)) return std::nullopt;
    if (endsInNumber(ascii)) {
        auto address = ipv4(ascii);
        if (!address) return std::nullopt;
        return ipv4Text(*address);
    }
    return ascii;
}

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
