// URI references as schema identifiers use them: resolution against a base
// (RFC 3986 section 5.2) and the split into resource and fragment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbra::jsonschema {

// Resolves reference against the absolute URI base.
std::string ResolveUri(std::string_view base, std::string_view reference);

// Splits a URI at its first '#': the part before it, and the fragment (nullopt
// when there is no '#', empty when the URI ends with it).
std::pair<std::string, std::optional<std::string>> SplitFragment(std::string_view uri);

// Decodes %XX escapes; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace nimbra::jsonschema
