// Member name checks of objects.
#include "protocol/members.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace nimbra::protocol {

namespace {

bool among(std::initializer_list<std::string_view> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool HasExactMembers(const Object& object, std::initializer_list<std::string_view> names) {
    if (object.size() != names.size()) return false;
    for (std::string_view name : names)
        if (!object.contains(name)) return false;
    return true;
}

bool HasExactMembers(const Value& value, std::initializer_list<std::string_view> names) {
    return value.isObject() && HasExactMembers(value.object(), names);
}

bool HasOnlyMembers(const Object& object, std::initializer_list<std::string_view> allowed) {
    for (const auto& [name, member] : object)
        if (!among(allowed, name)) return false;
    return true;
}

bool HasOnlyMembers(const Value& value, std::initializer_list<std::string_view> allowed) {
    return value.isObject() && HasOnlyMembers(value.object(), allowed);
}

bool HasMembers(const Value& value, std::initializer_list<std::string_view> required,
                std::initializer_list<std::string_view> optional) {
    if (!value.isAnyObject()) return false;
    for (std::string_view name : required)
        if (value.find(name) == nullptr) return false;
    auto known = [&](std::string_view name) { return among(required, name) || among(optional, name); };
    if (value.isObject()) {
        for (const auto& [name, member] : value.object())
            if (!known(name)) return false;
    } else {
        for (const auto& name : value.ordered().insertionOrder())
            if (!known(name)) return false;
    }
    return true;
}

const Value& NullValue() {
    static const Value null;
    return null;
}

const Value& MemberOrNull(const Value* object, std::string_view name) {
    const Value* found = object != nullptr ? object->find(name) : nullptr;
    return found != nullptr ? *found : NullValue();
}

const Value& MemberOrNull(const Value& object, std::string_view name) {
    return MemberOrNull(&object, name);
}

std::string TextOrEmpty(const Value& value) {
    return value.isString() ? value.string() : std::string();
}

}  // namespace nimbra::protocol
