// The identifier formats the service uses across its requests, compiled once
// and shared by every request check.
#pragma once

#include <re2/re2.h>

namespace nimbra::servicepatterns {

// A UUID of versions 1 to 8 in either case, or the nil or max UUID.
const RE2& uuidPattern();
// An identity number: "XQID" and 28 upper-case letters or digits.
const RE2& subjectPattern();
// A SHA-256 digest in lower-case hex.
const RE2& hashPattern();
// A capability name.
const RE2& capabilityPattern();

}  // namespace nimbra::servicepatterns
