// Input routines the remote families share: trimming a member, reading a
// number as a script does.
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// Replaces the member, when it is text, by itself without leading and
// trailing JavaScript white space; anything else (and an absent or non-object
// value) stays as it is.
void remoteTrim(protocol::Value* object, std::string_view member);

// A number's value as a double (its decimal text parsed; not-a-number when it
// does not parse); not-a-number for an absent value and every other kind.
double remoteNumber(const protocol::Value* value);

// The URL form encoding of a text: letters, digits and "-._~" as they are, a
// space as "+", every other byte as %XX.
std::string remoteFormEscape(std::string_view text);

}  // namespace nimbra::native
