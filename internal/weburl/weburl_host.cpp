// The host rules of the URL parser: IPv4 and IPv6 addresses, domains through
// UTS #46, opaque hosts, and the percent-encoding sets the parser shares.
#include "weburl/weburl_host.h"

#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json.h"

namespace nimbra::weburl::detail {


int hexValue(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

std::string wellFormed(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) protocol::appendUtf8(out, protocol::decodeUtf8(bytes, i));
    return out;
}

// ---- percent-encoding ---------------------------------------------------------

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

}  // namespace nimbra::weburl::detail
