// Lexical path handling shared by the data-directory store, the native service
// and the installation steps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::filepath {

// The shortest lexically equivalent path: repeated and trailing slashes, "."
// and resolvable ".." elements removed; ".." above the root dropped; "." for
// an empty result. No file system access, so symbolic links are not followed.
std::string Clean(std::string_view path);

// The elements joined by "/" and cleaned; empty elements are left out, so
// Join("", "") is "" and an absolute right side stays below the left one.
std::string Join(std::string_view left, std::string_view right);

// Every element but the last, cleaned ("." when there is none, "/" for the root).
std::string Dir(std::string_view path);

// The last element after trailing slashes are removed ("." for an empty
// path, "/" for the root).
std::string Base(std::string_view path);

// The path that reaches target from base, both cleaned first: "." when they
// are equal, otherwise elements that may begin with "..". Nothing when one is
// absolute and the other is not, or when base climbs above what is known.
std::optional<std::string> Rel(std::string_view base, std::string_view target);

// Whether a relative path from Rel stays inside its base: not "..", not
// beginning with "../" and not absolute.
bool RelInside(std::string_view rel);

// Whether a path text holds a NUL byte. The system cuts a path at its first
// NUL, so such a path names another file than it says and is refused.
bool HasNul(std::string_view path);

}  // namespace nimbra::filepath
