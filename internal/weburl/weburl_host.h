// What the URL parser and its host rules share: character classes, the
// percent-encoding sets and the host parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::weburl::detail {

inline bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// UTF-8 decoding that replaces every ill-formed sequence with U+FFFD.
std::string wellFormed(std::string_view bytes);

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

// Whether c is percent-encoded in the set; c appended encoded or as it is.
bool inSet(char32_t c, EncodeSet set);
void appendEncoded(std::string& out, char32_t c, EncodeSet set);

// The serialised host, or none where the host parser fails.
std::optional<std::string> parseHost(std::string_view host, bool special);

}  // namespace nimbra::weburl::detail
