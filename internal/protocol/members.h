// Checks of an object's member names, as the readers of exact request and
// record forms use them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::protocol {

// Whether value is an object holding exactly the named members (names are
// distinct). An ordered object does not count.
bool HasExactMembers(const Object& object, std::initializer_list<std::string_view> names);
bool HasExactMembers(const Value& value, std::initializer_list<std::string_view> names);

// Whether every member name of the object is one of allowed; for a value,
// false when it is no object.
bool HasOnlyMembers(const Object& object, std::initializer_list<std::string_view> allowed);
bool HasOnlyMembers(const Value& value, std::initializer_list<std::string_view> allowed);

// Whether value is an object of either form holding every required member and
// none outside required and optional.
bool HasMembers(const Value& value, std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional = {});

// A null value that outlives every caller, for readers answering a reference
// to a member that is not there.
const Value& NullValue();

// The named member of an object value of either form; NullValue() when the
// value is absent, is no object or lacks the member.
const Value& MemberOrNull(const Value* object, std::string_view name);
const Value& MemberOrNull(const Value& object, std::string_view name);

// The text of a string value; the empty text for any other value.
std::string TextOrEmpty(const Value& value);

}  // namespace nimbra::protocol
