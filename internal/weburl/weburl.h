// Whether a text is an absolute URL as the WHATWG URL Standard's parser reads
// it without a base: schemes, hosts of the special schemes (domains through
// UTS #46, IPv4 in all its forms, IPv6), ports and opaque hosts and paths.
// Serialize gives the serialised form of the special schemes' URLs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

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

// The URL's serialisation by the standard (scheme and host lower-cased, a
// domain in ASCII, IPv4 and IPv6 hosts in canonical form, the default port
// dropped, dot segments resolved, an empty path as "/", the percent-encode
// sets of each component) for the special schemes http, https, ws, wss and
// ftp; nothing for input Accepts refuses and for every other scheme.
std::optional<std::string> Serialize(std::string_view input);

}  // namespace nimbra::weburl
