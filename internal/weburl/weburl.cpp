// The WHATWG URL parser's states without a base URL, reduced to what decides
// acceptance: the scheme, the authority of special and other hierarchical
// URLs, and the host and port rules. Paths, queries and fragments never fail.
#include "weburl/weburl.h"

#include <unicode/uidna.h>

#include <array>
#include <charconv>
#include <optional>
#include <cstdint>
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

bool ipv4(std::string_view host, uint64_t* out = nullptr) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return false;
    std::vector<uint64_t> numbers;
    for (auto part : parts) {
        uint64_t n = 0;
        if (!ipv4Number(part, n)) return false;
        numbers.push_back(n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return false;
    if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size())))) return false;
    if (out != nullptr) {
        uint64_t value = numbers.back();
        for (std::size_t i = 0; i + 1 < numbers.size(); ++i) value += numbers[i] << (8 * (3 - i));
        *out = value;
    }
    return true;
}

bool ipv6(std::string_view in, std::array<uint32_t, 8>* out = nullptr) {
    std::array<uint32_t, 8> address{};
    int pieceIndex = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return false;
        p += 2;
        compress = ++pieceIndex;
    }
    while (at(p) != -1) {
        if (pieceIndex == 8) return false;
        if (at(p) == ':') {
            if (compress != -1) return false;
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
            if (length == 0) return false;
            p -= static_cast<std::size_t>(length);
            if (pieceIndex > 6) return false;
            int numbersSeen = 0;
            while (at(p) != -1) {
                int piece = -1;
                if (numbersSeen > 0) {
                    if (at(p) == '.' && numbersSeen < 4)
                        ++p;
                    else
                        return false;
                }
                if (at(p) == -1 || !digit(static_cast<char>(at(p)))) return false;
                while (at(p) != -1 && digit(static_cast<char>(at(p)))) {
                    int number = at(p) - '0';
                    if (piece == -1)
                        piece = number;
                    else if (piece == 0)
                        return false;
                    else
                        piece = piece * 10 + number;
                    if (piece > 255) return false;
                    ++p;
                }
                address[static_cast<std::size_t>(pieceIndex)] =
                    address[static_cast<std::size_t>(pieceIndex)] * 0x100 + static_cast<uint32_t>(piece);
                ++numbersSeen;
                if (numbersSeen == 2 || numbersSeen == 4) ++pieceIndex;
            }
            if (numbersSeen != 4) return false;
            break;
        }
        if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return false;
        } else if (at(p) != -1) {
            return false;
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
        return false;
    }
    if (out != nullptr) *out = address;
    return true;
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

// Percent-encodes every byte that is a C0 control, above 0x7E, or in extra.
void percentEncode(std::string& out, std::string_view text, std::string_view extra) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b <= 0x1F || b > 0x7E || extra.find(c) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
}

constexpr std::string_view kUserinfoSet = " \"#<>?`{}/:;=@[\\]^|";
constexpr std::string_view kPathSet = " \"#<>?`{}";
constexpr std::string_view kSpecialQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

std::string asciiLower(std::string_view text) {
    std::string out;
    for (char c : text) out.push_back(lower(c));
    return out;
}

bool singleDot(std::string_view segment) { return segment == "." || asciiLower(segment) == "%2e"; }
bool doubleDot(std::string_view segment) {
    const std::string s = asciiLower(segment);
    return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

std::string ipv6Text(const std::array<uint32_t, 8>& address) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, bestLength = 1;
    for (int i = 0; i < 8;) {
        if (address[static_cast<std::size_t>(i)] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
        if (j - i > bestLength) best = i, bestLength = j - i;
        i = j;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
        ignore0 = false;
        if (best == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buffer[8];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, address[static_cast<std::size_t>(i)], 16);
        out.append(buffer, end);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// The serialised host of a special URL, or nothing when it is refused.
std::optional<std::string> serialHost(std::string_view host) {
    if (!host.empty() && host.front() == '[') {
        std::array<uint32_t, 8> address{};
        if (host.size() < 2 || host.back() != ']' || !ipv6(host.substr(1, host.size() - 2), &address))
            return std::nullopt;
        return ipv6Text(address);
    }
    std::string ascii;
    if (!domainToASCII(wellFormed(percentDecoded(host)), ascii)) return std::nullopt;
    for (unsigned char c : ascii)
        if (forbiddenDomain(c)) return std::nullopt;
    if (!endsInNumber(ascii)) return ascii;
    uint64_t value = 0;
    if (!ipv4(ascii, &value)) return std::nullopt;
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

}  // namespace

bool HostAccepted(std::string_view host, bool special) {
    if (!host.empty() && host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return false;
        return ipv6(host.substr(1, host.size() - 2));
    }
    if (!special) {
        for (unsigned char c : host)
            if (forbiddenHost(c)) return false;
        return true;
    }
    std::string ascii;
    if (!domainToASCII(wellFormed(percentDecoded(host)), ascii)) return false;
    for (unsigned char c : ascii)
        if (forbiddenDomain(c)) return false;
    if (endsInNumber(ascii)) return ipv4(ascii);
    return true;
}

bool Accepts(std::string_view input) {
    std::size_t first = 0, last = input.size();
    while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
    std::string text;
    for (char c : input.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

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

}  // namespace nimbra::weburl

namespace nimbra::weburl {

std::optional<std::string> Serialize(std::string_view input) {
    std::size_t first = 0, last = input.size();
    while (first < last && static_cast<unsigned char>(input[first]) <= 0x20) ++first;
    while (last > first && static_cast<unsigned char>(input[last - 1]) <= 0x20) --last;
    std::string text;
    for (char c : input.substr(first, last - first))
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    const auto colon = text.find(':');
    if (colon == std::string::npos || !Accepts(text)) return std::nullopt;
    const std::string scheme = asciiLower(std::string_view(text).substr(0, colon));
    std::string_view defaultPort;
    if (scheme == "http" || scheme == "ws") defaultPort = "80";
    else if (scheme == "https" || scheme == "wss") defaultPort = "443";
    else if (scheme == "ftp") defaultPort = "21";
    else return std::nullopt;

    std::string_view rest = std::string_view(text).substr(colon + 1);
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#\\"), rest.size());
    std::string_view auth = rest.substr(0, authorityEnd);
    rest.remove_prefix(authorityEnd);

    std::string out = scheme + "://";
    if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
        const std::string_view credentials = auth.substr(0, at);
        const auto split = credentials.find(':');
        std::string user, password;
        percentEncode(user, credentials.substr(0, split), kUserinfoSet);
        if (split != std::string_view::npos) percentEncode(password, credentials.substr(split + 1), kUserinfoSet);
        if (!user.empty() || !password.empty()) out += user + (password.empty() ? "" : ":" + password) + "@";
        auth.remove_prefix(at + 1);
    }
    bool inside = false;
    std::size_t portAt = std::string_view::npos;
    for (std::size_t i = 0; i < auth.size(); ++i) {
        if (auth[i] == '[') inside = true;
        if (auth[i] == ']') inside = false;
        if (auth[i] == ':' && !inside) {
            portAt = i;
            break;
        }
    }
    const auto host = serialHost(auth.substr(0, portAt));
    if (!host) return std::nullopt;
    out += *host;
    if (portAt != std::string_view::npos && portAt + 1 < auth.size()) {
        std::string_view digits = auth.substr(portAt + 1);
        while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
        if (digits != defaultPort) out += ":" + std::string(digits);
    }

    const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    std::vector<std::string> segments;
    std::string_view path = rest.substr(0, pathEnd);
    if (!path.empty()) path.remove_prefix(1);  // the slash after the host
    std::string current;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\') {
            current.push_back(path[i]);
            continue;
        }
        const bool end = i == path.size();
        if (doubleDot(current)) {
            if (!segments.empty()) segments.pop_back();
            if (end) segments.emplace_back();
        } else if (singleDot(current)) {
            if (end) segments.emplace_back();
        } else {
            std::string encoded;
            percentEncode(encoded, current, kPathSet);
            segments.push_back(std::move(encoded));
        }
        current.clear();
    }
    if (segments.empty()) segments.emplace_back();
    for (const auto& segment : segments) out += "/" + segment;
    rest.remove_prefix(pathEnd);
    if (!rest.empty() && rest[0] == '?') {
        const std::size_t queryEnd = std::min(rest.find('#'), rest.size());
        out += '?';
        percentEncode(out, rest.substr(1, queryEnd - 1), kSpecialQuerySet);
        rest.remove_prefix(queryEnd);
    }
    if (!rest.empty() && rest[0] == '#') {
        out += '#';
        percentEncode(out, rest.substr(1), kFragmentSet);
    }
    return out;
}

}  // namespace nimbra::weburl
