// The value rules every payload of the package shares: identifiers, numbers,
// texts, exact member sets, budgets and fact references. Each rule answers
// whether the value passes; a rule that trims writes the trimmed text back.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json.h"

namespace nimbra::taskmaterials {

using Names = std::initializer_list<std::string_view>;

inline constexpr int64_t kMaxSafe = 9007199254740991;

// The member, or nullptr when absent.
protocol::Value* member(protocol::Value& object, std::string_view name);

bool validID(const protocol::Value* value);
bool validSubject(const protocol::Value* value);
bool validHash(const protocol::Value* value);
bool validCapability(const protocol::Value* value);
bool validDecimal(const protocol::Value* value);
// A JSON number whose nearest double is finite, whole and in [min, max].
bool validInt(const protocol::Value* value, int64_t min, int64_t max = kMaxSafe);
// The nearest double of a number that validInt accepted.
double num(const protocol::Value& value);
bool validBool(const protocol::Value* value);
// A text equal to one of the listed ones.
bool oneOf(const protocol::Value* value, Names texts);
// Trims the text member in place, then: non-empty, at most max UTF-16 units.
bool trimmed(protocol::Value& object, std::string_view name, std::size_t max);
// A text that is non-empty and at most max UTF-16 units, as it stands.
bool validText(const protocol::Value* value, std::size_t max);
// An object whose members are all named, none null, every required one present.
bool exact(const protocol::Value& object, Names required, Names optional = {});
// An array of at most max identifiers, without repeats unless allowed.
bool validUUIDList(const protocol::Value* value, std::size_t max, bool repeats);
// An object of exactly id (identifier) and version (integer at least 1).
bool validFactReference(const protocol::Value* value);
// A fixed, quote or range budget; its unit is trimmed in place.
bool validTaskBudget(protocol::Value* value);
// Whether the text parses as a URL with a non-empty scheme and host.
bool validURL(const protocol::Value* value);

}  // namespace nimbra::taskmaterials
