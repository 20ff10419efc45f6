// URLs as the WHATWG URL Standard's parser reads them without a base: schemes,
// hosts of the special schemes (domains through UTS #46, IPv4 in all its
// forms, IPv6), ports, opaque hosts and paths, the special path state and the
// percent-encode sets, giving the parsed record and its serialised parts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::weburl {

// One parsed URL. Every text is the serialised form the parser keeps:
// percent-encoded ASCII, the host lower-cased after domain to ASCII, IPv4 in
// dotted decimal and IPv6 compressed in brackets.
struct URL {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;  // none for a URL without a host
    std::optional<uint16_t> port;     // none for no port or the scheme's default one
    std::vector<std::string> path;    // the segments of a hierarchical path
    std::optional<std::string> opaquePath;  // the path of a URL such as mailto:x
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The getters of a URL object: "https:", the host with ":" and the port
    // when there is one, the path, "?" and the query unless it is empty, "#"
    // and the fragment unless it is empty.
    std::string protocol() const { return scheme + ":"; }
    std::string hostname() const { return host.value_or(""); }
    std::string hostWithPort() const;
    std::string pathname() const;
    std::string search() const;
    std::string hash() const;
    std::string href() const;
    // The serialised origin of a URL with a host: scheme "://" host, and ":"
    // port when one is kept.
    std::string origin() const { return scheme + "://" + hostWithPort(); }
};

// The parsed URL of input (UTF-8; each ill-formed sequence reads as U+FFFD),
// or none where the parser fails: leading and trailing C0 controls and spaces
// are ignored and tabs and line breaks anywhere are skipped, as the parser
// does. A relative reference, a special URL without a host, a host or port the
// parser refuses, and credentials without a host fail. Pure; any thread may
// call it.
std::optional<URL> Parse(std::string_view input);

// The href of a URL of the special schemes http, https, ws, wss and ftp; none
// when Parse fails and for every other scheme.
std::optional<std::string> Serialize(std::string_view input);

// Whether text is an https origin in its serialised form: the origin the
// parser gives back for it is the text itself (lower-case host, no default
// port, nothing after the authority).
bool IsHttpsOrigin(std::string_view text);

// True when Parse succeeds.
bool Accepts(std::string_view input);

// The host rule alone: whether the host text of a special URL (special) or of
// any other scheme is accepted.
bool HostAccepted(std::string_view host, bool special);

// The application/x-www-form-urlencoded serializer: name=value pairs joined by
// "&", each text as UTF-8 (ill-formed sequences as U+FFFD) with spaces as "+"
// and every byte outside ASCII alphanumerics and "*-._" percent-encoded.
std::string FormURLEncode(const std::vector<std::pair<std::string, std::string>>& pairs);

// One path segment: every byte outside ASCII alphanumerics and "-._~"
// percent-encoded ("." and ".." wholly), so the text can never add or remove
// a segment, nor start a query or fragment.
std::string PathSegmentEncode(std::string_view text);

}  // namespace nimbra::weburl
