// The HTML and form pieces shared by the temporary browser pages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::native {

// Text made safe for HTML element content and quoted attribute values.
std::string escapeHTML(std::string_view text);

// One application/x-www-form-urlencoded name or value decoded ("+" is a space),
// or nothing for a broken percent escape.
std::optional<std::string> unescapeForm(std::string_view text);

// The fields of a URL-encoded form body, each with its values in order; nothing
// for a broken escape or a ";" separator. Empty parts are skipped.
std::optional<std::map<std::string, std::vector<std::string>>> parseForm(std::string_view body);

}  // namespace nimbra::native
