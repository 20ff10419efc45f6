// The account address check that identity linking and the deletion records
// share.
#pragma once

#include "protocol/json.h"

namespace nimbra::native {

// True when the value is text that reads as a URL with a non-empty scheme: an
// ASCII letter, then letters, digits, "+", "-" or ".", then ":", and no
// control character, space or ill-formed UTF-8 anywhere. Host, path and the
// scheme's name are not examined; the address is stored and compared, never
// opened.
bool nativeAccountURL(const protocol::Value& value);

}  // namespace nimbra::native
