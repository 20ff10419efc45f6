// Turns a tool's JSON answer into structured content plus short Chinese lines
// that a person can read in the host.
#pragma once

#include <string>
#include <vector>

#include "protocol/json.h"

namespace nimbra::native {

// The readable lines of a decoded result (numbers kept as decimal text).
std::vector<std::string> nativeResultLines(const protocol::Value& value, bool isError);

// The labelled-field walk over a value.
std::vector<std::string> nativeAuthoredLines(const protocol::Value& value);

}  // namespace nimbra::native
