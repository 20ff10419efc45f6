// The validators capsule checks are composed of: one per kind of JSON value and
// a record combinator over ordered member descriptors. A validator answers
// accept (with the value normalised) or reject, never why. Pure; any thread
// may run them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "protocol/json.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::capsules {

// The normalised value of an accepted input; nullopt rejects. Inputs are what
// DecodeOrdered gives (a plain object map is taken too); outputs hold texts,
// integers, booleans, null, lists and ordered records.
using validator = std::function<std::optional<protocol::Value>(const protocol::Value&)>;

// One member of a record check. An absent optional member is written with
// fallback when it has one, else left out.
struct field {
    std::string name;
    validator parse;
    bool optional = false;
    std::optional<protocol::Value> fallback;
};

inline constexpr int64_t kSafeMax = 9007199254740991;

// An object with exactly the described members (a present null goes to the
// member's validator); yields an OrderedObject in descriptor order.
validator shape(std::vector<field> fields);
// A number whose double value is whole and within [min, max]; yields it as a
// 64-bit integer.
validator integer(int64_t min, int64_t max);
// A text the pattern matches as a whole; yields it unchanged.
validator pattern(const RE2& re);
// A value of the same kind equal to value (texts byte for byte).
validator literal(protocol::Value value);
// A text equal to one of values, case included.
validator enumeration(std::initializer_list<std::string_view> values);
// null (kept) or what inner accepts.
validator nullable(validator inner);
// A list of min to max items, each accepted by item; yields the items' values.
validator array(std::size_t min, std::size_t max, validator item);
// A text of min to max code points, measured (and yielded) after jsTrim when
// trim is set.
validator stringValue(bool trim, std::size_t min, std::size_t max);

// A JSON boolean.
std::optional<protocol::Value> boolean(const protocol::Value& value);
// A UTC time isoPattern matches that names a real instant (second 60 refused);
// yields the text.
std::optional<protocol::Value> dateTime(const protocol::Value& value);
// A text that, after jsTrim, is an absolute URL; yields the trimmed text less
// every tab, line feed and carriage return.
std::optional<protocol::Value> urlValue(const protocol::Value& value);

// The text without ECMAScript white space and line terminators at both ends.
std::string_view jsTrim(std::string_view text);
// The object's members (either object form), or nullptr for any other value.
const protocol::Value* obj(const protocol::Value& value);
// The member as an integer truncated toward zero; 0 when absent or not a number.
int64_t number(const protocol::Value& object, std::string_view name);
// Whether no two items have the same EncodeJS text.
bool unique(const protocol::Value& list);

// The compiled patterns, built once at start-up.
using servicepatterns::capabilityPattern;
using servicepatterns::hashPattern;
using servicepatterns::subjectPattern;
using servicepatterns::uuidPattern;
const RE2& isoPattern();

// The shared validators: a UUID (case kept), an XQID subject, and a version
// reference {id, version 1..2^53-1}.
const validator& idValue();
const validator& subjectValue();
const validator& refValue();

}  // namespace nimbra::capsules
