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

bool HasRepeatedMember(std::string_view json) {
    struct frame {
        bool object = false;
        bool expectName = false;
        std::set<std::string> names;
    };
    std::vector<frame> open;
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '{' || c == '[') {
            open.push_back(frame{.object = c == '{', .expectName = c == '{'});
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
        } else if (c == ',') {
            if (!open.empty() && open.back().object) open.back().expectName = true;
        } else if (c == '"') {
            const std::size_t start = i;
            bool escaped = false;
            for (++i; i < json.size(); ++i) {
                if (json[i] == '\\') {
                    escaped = true;
                    ++i;
                } else if (json[i] == '"') {
                    break;
                }
            }
            if (open.empty() || !open.back().object || !open.back().expectName) continue;
            open.back().expectName = false;
            const std::string_view quoted = json.substr(start, i + 1 - start);
            std::string name(quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0));
            if (escaped) {
                // A name that does not read (a lone surrogate) keeps its raw text.
                auto read = Parse(quoted);
                if (read && read->isString()) name = read->string();
            }
            if (!open.back().names.insert(std::move(name)).second) return true;
        }
    }
    return false;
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
