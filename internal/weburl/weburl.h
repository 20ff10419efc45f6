// Absolute URLs as the WHATWG URL Standard's parser reads them without a base:
// whether a text is accepted (schemes, hosts of the special schemes through
// UTS #46, IPv4 in all its forms, IPv6, ports, opaque hosts and paths), the
// serialised form of the http, https, ws, wss and ftp URLs, and the
// application/x-www-form-urlencoded serializer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::weburl {

// True when the parser accepts input (UTF-8) with no base URL: leading and
// trailing C0 controls and spaces are ignored and tabs and line breaks
// anywhere are skipped, as the parser does. A relative reference, a special
// URL without a host, a host or port the parser refuses, and credentials
// without a host are refused. Pure; any thread may call it.
bool Accepts(std::string_view input);

// The host rule alone: whether the host text of a special URL (special) or of
// any other scheme is accepted.
bool HostAccepted(std::string_view host, bool special);

// The serialised host, as the parser stores it: a domain in lower-case ASCII
// (UTS #46), an IPv4 address in dotted decimal, an IPv6 address compressed in
// brackets, an opaque host percent-encoded; none when the parser refuses it.
std::optional<std::string> SerializeHost(std::string_view host, bool special);

// A parsed URL of a special scheme other than file, every part in its
// serialised form.
struct URL {
    std::string scheme;  // lower case
    std::string username;
    std::string password;
    std::string host;
    std::optional<uint16_t> port;  // none for the scheme's default port
    std::string path;              // "/" and the segments, "." and ".." resolved
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // scheme "://" host, and ":" port when one is kept.
    std::string Origin() const;
    // The URL serializer's text (href).
    std::string Href() const;
};

// The parsed URL of an http, https, ws, wss or ftp text; none when the parser
// refuses the text or its scheme is another one.
std::optional<URL> Parse(std::string_view input);

// The application/x-www-form-urlencoded serializer: name=value pairs joined by
// "&", each text as UTF-8 with spaces as "+" and every byte outside
// alphanumerics and "*-._" percent-encoded.
std::string FormURLEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace nimbra::weburl
