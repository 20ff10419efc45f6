// The title a work takes from what the person asked.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbra::native {

// A prompt's text as a work title of at most `units` UTF-16 code units: runs of
// white space become one space and the ends are trimmed; a longer text is cut
// at the last word boundary (between words, or between two ideographs) that
// leaves room for "…", which then ends it. A first word longer than that is cut
// inside the word, never inside a character. Empty when the text is blank.
std::string promptTitle(std::string_view prompt, std::size_t units);

}  // namespace nimbra::native
