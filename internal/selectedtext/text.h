// Screening of text that the person selected before it is passed on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::selectedtext {

inline constexpr std::size_t kMaxSelectedCodePoints = 4000;

// Whether the selected text may be passed on: at most 4000 code points (each
// ill-formed UTF-8 byte counts one) and nothing that looks like a secret (a
// private-key block, a bearer or well-known API token, a password or API key
// assignment). Never fails.
bool Valid(std::string_view text);

// The copy the secret pattern reads: ASCII capitals in lower case, every
// character above U+FFFF as two U+E000 (it counts two units and matches no
// token character), ill-formed bytes as U+FFFD.
std::string regexUnits(std::string_view text);

}  // namespace nimbra::selectedtext
