// Lexical path handling shared by the data-directory store and the native service.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::filepath {

// The shortest lexically equivalent path: repeated and trailing slashes, "."
// and resolvable ".." elements removed; ".." above the root dropped; "." for
// an empty result. No file system access, so symbolic links are not followed.
std::string Clean(std::string_view path);

// Whether a path text holds a NUL byte. The system cuts a path at its first
// NUL, so such a path names another file than it says and is refused.
bool HasNul(std::string_view path);

}  // namespace nimbra::filepath
