// Conversions of tool values into JSON objects for upload and storage.
#pragma once

#include <optional>

#include "protocol/json.h"

namespace nimbra::native {

// The value as a JSON object: an object value is returned as it is; anything
// else is encoded and read back, giving an object or nothing.
template <class T>
std::optional<protocol::Value> uploadObject(const T& value) {
    if constexpr (std::is_same_v<T, protocol::Value>) {
        if (value.isObject()) return value;
        if (value.isOrdered()) return protocol::Value(value.ordered().values());
    }
    auto text = protocol::Encode(value);
    if (!text) return std::nullopt;
    auto parsed = protocol::Parse(*text);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return std::move(*parsed);
}

// Pointer form: the object member itself (no copy) when the value is an object.
inline const protocol::Object* uploadObjectView(const protocol::Value* value) {
    return value && value->isObject() ? &value->object() : nullptr;
}

}  // namespace nimbra::native
