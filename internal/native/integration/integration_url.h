// The checks of an HTTPS address that the local connection profile and the
// official website accept, on libcurl's URL parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::native {

// What a parsed absolute URL holds, as far as the checks need it.
struct integrationURL {
    std::string scheme;        // lower case
    std::string host;          // lower case for ASCII host names
    bool credentials = false;  // a non-empty user name or password
    bool query = false;        // a non-empty query
    bool fragment = false;     // a non-empty fragment
    std::string serialized;    // the normalised text, without empty user info or the default port
};

// The URL of text, or nothing when it does not parse as an absolute URL.
std::optional<integrationURL> integrationParseURL(std::string_view text);

// Whether text is an https URL with a host and no user name or password;
// with plainOnly, also without a query or a fragment (a bare "?" or "#" is
// empty and passes).
bool integrationHTTPS(std::string_view text, bool plainOnly);

}  // namespace nimbra::native
