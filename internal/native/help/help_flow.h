// The help flow's element lookup shared by every operation on the session
// and action records.
#pragma once

#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// The first object element of rows whose member key is the text value (an
// absent member matches nothing), itself and not a copy, so that a change
// inside an update lands in the record; nullptr when rows is not an array or
// nothing matches.
protocol::Value* helpFind(protocol::Value* rows, std::string_view key, std::string_view value);
const protocol::Value* helpFind(const protocol::Value* rows, std::string_view key, std::string_view value);

// The elements of list, or none when it is absent or not an array.
const protocol::Array& helpRows(const protocol::Value* list);

}  // namespace nimbra::native
