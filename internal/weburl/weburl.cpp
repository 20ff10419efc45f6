// The WHATWG URL parser's states without a base URL, reduced to what decides
// acceptance: the scheme, the authority of special and other hierarchical
// URLs, and the host and port rules. Paths, queries and fragments never fail.
#include "weburl/weburl.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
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

// The address of an IPv4 host text, or none when the parser refuses it.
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

// The eight pieces of an IPv6 address text (without brackets), or none.
std::optional<std::array<uint32_t, 8>> ipv6(std::string_view in) {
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
        for (int i = 7; i != 0 && swaps > 0; --i, --swaps)
            std::swap(address[static_cast<std::size_t>(i)], address[static_cast<std::size_t>(compress + swaps - 1)]);
    } else if (pieceIndex != 8) {
        return std::nullopt;
    }
    return address;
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

bool portAccepted(std::string_view port) {
    uint64_t value = 0;
    for (char c : port) {
        if (!digit(c)) return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

// The authority after the scheme's slashes: credentials up to the last "@",
// the host (brackets keep their colons) and an optional port.
bool authority(std::string_view rest, bool special) {
    std::size_t end = rest.find_first_of(special ? "/?#\\" : "/?#");
    std::string_view auth = rest.substr(0, end);
    std::size_t atSign = auth.rfind('@');
    std::string_view hostPort = atSign == std::string_view::npos ? auth : auth.substr(atSign + 1);
    if (atSign != std::string_view::npos && hostPort.empty()) return false;
    bool inside = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < hostPort.size(); ++i) {
        if (hostPort[i] == '[') inside = true;
        if (hostPort[i] == ']') inside = false;
        if (hostPort[i] == ':' && !inside) {
            colon = i;
            break;
        }
    }
    std::string_view host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host.empty()) return false;
        if (!portAccepted(hostPort.substr(colon + 1))) return false;
    }
    if (special && host.empty()) return false;
    return HostAccepted(host, special);
}

// The shortest text of an IPv6 address: lower-case hex pieces, the first
// longest run of two or more zero pieces written "::".
std::string ipv6Text(const std::array<uint32_t, 8>& address) {
    int bestStart = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char piece[8];
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += i == 0 ? "::" : ":";
            i += bestLength - 1;
            continue;
        }
        std::snprintf(piece, sizeof piece, "%x", static_cast<unsigned>(address[static_cast<std::size_t>(i)]));
        out += piece;
        if (i != 7) out += ':';
    }
    return out;
}

// The percent-encode sets of the standard, each a test on one byte.
bool controlSet(unsigned char c) { return c < 0x20 || c > 0x7E; }
bool fragmentSet(unsigned char c) {
    return controlSet(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool querySet(unsigned char c) { return controlSet(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool specialQuerySet(unsigned char c) { return querySet(c) || c == '\''; }
bool pathSet(unsigned char c) { return querySet(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}'; }
bool userinfoSet(unsigned char c) {
    return pathSet(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
           c == ']' || c == '|';
}
bool componentSet(unsigned char c) { return userinfoSet(c) || c == '$' || c == '%' || c == '&' || c == '+' || c == ','; }
bool formSet(unsigned char c) {
    return componentSet(c) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '~';
}

// The UTF-8 text (ill-formed bytes read as U+FFFD) with every byte of the set
// written as "%" and two upper-case hex digits.
std::string percentEncoded(std::string_view text, bool (*set)(unsigned char)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : wellFormed(text)) {
        if (set(c)) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool singleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool doubleDot(std::string_view s) {
    if (s.size() < 2) return false;
    std::string l;
    for (char c : s) l += lower(c);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

uint16_t defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 21;
}

}  // namespace

bool HostAccepted(std::string_view host, bool special) { return SerializeHost(host, special).has_value(); }

std::optional<std::string> SerializeHost(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return std::nullopt;
        auto address = ipv6(host.substr(1, host.size() - 2));
        if (!address) return std::nullopt;
        return "[" + ipv6Text(*address) + "]";
    }
    if (!special) {
        for (unsigned char c : host)
            if (forbiddenHost(c)) return std::nullopt;
        return percentEncoded(host, controlSet);
    }
    std::string ascii;
    if (!domainToASCII(wellFormed(percentDecoded(host)), ascii)) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbiddenDomain(c)) return std::nullopt;
    if (endsInNumber(ascii)) {
        auto address = ipv4(ascii);
        if (!address) return std::nullopt;
        return std::to_string(*address >> 24) + "." + std::to_string((*address >> 16) & 255) + "." +
               std::to_string((*address >> 8) & 255) + "." + std::to_string(*address & 255);
    }
    return ascii;
}

namespace {

// The input as the parser reads it: leading and trailing C0 controls and
// spaces dropped, tabs and line breaks removed everywhere.
std::string cleaned(std::string_view input) {
    std::size_t first = 0, last = input.size();
    while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
    std::string text;
    for (char c : input.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    return text;
}

}  // namespace

bool Accepts(std::string_view input) {
    const std::string text = cleaned(input);

    if (text.empty() || !alpha(text[0])) return false;
    std::size_t i = 1;
    while (i < text.size() && (alpha(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
        ++i;
    if (i == text.size() || text[i] != ':') return false;
    std::string scheme;
    for (char c : std::string_view(text).substr(0, i)) scheme.push_back(lower(c));
    std::string_view rest = std::string_view(text).substr(i + 1);
    auto slash = [](char c) { return c == '/' || c == '\\'; };

    if (scheme == "file") {
        if (rest.empty() || !slash(rest[0])) return true;
        if (rest.size() < 2 || !slash(rest[1])) return true;
        rest.remove_prefix(2);
        std::string_view host = rest.substr(0, rest.find_first_of("/\\?#"));
        if (host.size() == 2 && alpha(host[0]) && (host[1] == ':' || host[1] == '|')) return true;
        if (host.empty()) return true;
        return HostAccepted(host, true);
    }
    if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
        while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
        return authority(rest, true);
    }
    if (rest.starts_with("//")) return authority(rest.substr(2), false);
    return true;
}

std::optional<URL> Parse(std::string_view input) {
    if (!Accepts(input)) return std::nullopt;
    const std::string text = cleaned(input);
    const std::size_t colon = text.find(':');
    URL url;
    for (char c : std::string_view(text).substr(0, colon)) url.scheme.push_back(lower(c));
    if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss" &&
        url.scheme != "ftp")
        return std::nullopt;
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);

    std::size_t end = rest.find_first_of("/?#\\");
    std::string_view auth = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    std::size_t atSign = auth.rfind('@');
    if (atSign != std::string_view::npos) {
        std::string_view credentials = auth.substr(0, atSign);
        std::size_t split = credentials.find(':');
        url.username = percentEncoded(credentials.substr(0, split), userinfoSet);
        if (split != std::string_view::npos) url.password = percentEncoded(credentials.substr(split + 1), userinfoSet);
        auth.remove_prefix(atSign + 1);
    }
    bool inside = false;
    std::size_t portColon = std::string_view::npos;
    for (std::size_t i = 0; i < auth.size() && portColon == std::string_view::npos; ++i) {
        if (auth[i] == '[') inside = true;
        if (auth[i] == ']') inside = false;
        if (auth[i] == ':' && !inside) portColon = i;
    }
    auto host = SerializeHost(auth.substr(0, portColon), true);
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (portColon != std::string_view::npos && portColon + 1 < auth.size()) {
        uint32_t port = 0;
        for (char c : auth.substr(portColon + 1)) port = port * 10 + static_cast<uint32_t>(c - '0');
        if (port != defaultPort(url.scheme)) url.port = static_cast<uint16_t>(port);
    }

    std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = percentEncoded(rest.substr(hash + 1), fragmentSet);
        rest = rest.substr(0, hash);
    }
    std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = percentEncoded(rest.substr(question + 1), specialQuerySet);
        rest = rest.substr(0, question);
    }
    if (!rest.empty()) rest.remove_prefix(1);
    std::vector<std::string> segments;
    for (;;) {
        std::size_t next = rest.find_first_of("/\\");
        std::string_view segment = rest.substr(0, next);
        const bool last = next == std::string_view::npos;
        if (doubleDot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (singleDot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percentEncoded(segment, pathSet));
        }
        if (last) break;
        rest.remove_prefix(next + 1);
    }
    for (const auto& segment : segments) url.path += "/" + segment;
    return url;
}

std::string URL::Origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string URL::Href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string FormURLEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        auto encode = [&](std::string_view text) {
            for (char c : percentEncoded(text, [](unsigned char b) { return b != ' ' && formSet(b); }))
                out += c == ' ' ? '+' : c;
        };
        encode(name);
        out += '=';
        encode(value);
    }
    return out;
}

}  // namespace nimbra::weburl
