// A value as a JSON object, or nothing: the conversion every reader of a
// member that should hold an object goes through.
#pragma once

#include <optional>
#include <type_traits>

#include "protocol/json.h"

namespace nimbra::protocol {

// The value as a JSON object: an object value is returned as it is; anything
// else is encoded and read back, giving an object or nothing. A typed record
// becomes the object of its JSON member names.
template <class T>
    requires(!std::is_pointer_v<T> && !std::is_null_pointer_v<T>)
std::optional<Value> ObjectOrNone(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        if (value.isObject()) return value;
        if (value.isOrdered()) return Value(value.ordered().values());
    }
    auto text = Encode(value);
    if (!text) return std::nullopt;
    auto parsed = Parse(*text);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return std::move(*parsed);
}

// The pointer form: nothing for no value.
inline std::optional<Value> ObjectOrNone(const Value* value) {
    if (value == nullptr) return std::nullopt;
    return ObjectOrNone(*value);
}

// The value as a JSON object without copying one: the value itself when it
// is an object, else what ObjectOrNone makes of it, kept in `held`; null when
// it gives no object.
inline const Value* ObjectOrNoneIn(const Value& value, std::optional<Value>& held) {
    if (value.isObject()) return &value;
    held = ObjectOrNone(value);
    return held ? &*held : nullptr;
}

// The members of a value as a text-keyed map: an order-keeping object gives
// its members, anything else what ObjectOrNone makes of it.
inline std::optional<Object> MembersOrNone(const Value& value) {
    if (value.isOrdered()) return value.ordered().values();
    auto object = ObjectOrNone(value);
    if (!object) return std::nullopt;
    return std::move(object->object());
}

// Pointer form: the object member itself (no copy) when the value is an object.
inline const Object* ObjectView(const Value* value) {
    return value && value->isObject() ? &value->object() : nullptr;
}

}  // namespace nimbra::protocol
