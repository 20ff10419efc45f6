// JSON-RPC request ids: the key by which two spellings of one id are matched.
#pragma once

#include <string>
#include <string_view>

namespace nimbra::mcp {

// The comparison key of a request id given as its JSON text. Ids that decode to
// the same value share one key however they are written ("\u00e9" and "é",
// "a\/b" and "a/b", 1.50 and 1.5, -0 and 0); numbers are compared exactly, so
// long integers never collide; a string with an unpaired surrogate keeps it,
// and one holding bytes that are not UTF-8 is compared by its exact text. The
// string "7" and the number 7 differ. Empty when the text is not a valid id
// (absent, null, or anything but one string or number).
std::string requestIdKey(std::string_view idText);

}  // namespace nimbra::mcp
