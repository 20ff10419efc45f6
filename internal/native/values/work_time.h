// The UTC time text the work history stores and receipts carry.
#pragma once

#include <string_view>

namespace nimbra::native {

// True for the empty text, or a UTC time "YYYY-MM-DDTHH:MM[:SS[.fff...]]Z"
// naming a real calendar time.
bool validWorkTime(std::string_view text);

}  // namespace nimbra::native
