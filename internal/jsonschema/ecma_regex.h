// Patterns of `pattern` and `patternProperties`: ECMA-262 syntax run on RE2.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fault/fault.h"

namespace re2 {
class RE2;
}

namespace nimbra::jsonschema {

// Rewrites the ECMA-262 constructs whose meaning differs in RE2 (\s, '.',
// \uXXXX, \cX, [^], named groups, long Unicode property names) into RE2
// syntax. Everything else passes through, so a construct RE2 lacks (look-around,
// back-references) fails when the result is compiled.
Result<std::string> TranslateEcmaPattern(std::string_view pattern);

// Translates and compiles a pattern for unanchored, code-point search (the
// behaviour of RegExp.prototype.test with the u flag). Plain error when the
// pattern cannot be used.
Result<std::unique_ptr<const re2::RE2>> CompilePattern(std::string_view pattern);

}  // namespace nimbra::jsonschema
