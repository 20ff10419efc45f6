// The schema pieces and argument decoding that the work-history tool families
// share: string and integer members, the nimbraId member, the object schema
// and the tool shells with their annotations.
#pragma once

#include <cstdint>
#include <string_view>

#include "mcp/server.h"
#include "native/tool/mcp.h"
#include "protocol/json.h"

namespace nimbra::native::material {

inline constexpr int64_t kLargestSafeInteger = 9007199254740991;  // 2^53 - 1

inline constexpr std::string_view kNimbraIdDescription =
    "Optional Nimbra identity ID; omit to use the current selection. When supplied, use the exact returned Nimbra "
    "ID, not an account ID, UID or work ID.";

inline protocol::Value text(int64_t minLength, int64_t maxLength) {
    return protocol::Value(protocol::Object{{"type", "string"}, {"minLength", minLength}, {"maxLength", maxLength}});
}

inline protocol::Value nimbraId() {
    protocol::Value v = text(1, 512);
    v.object().insert_or_assign("description", protocol::Value(std::string(kNimbraIdDescription)));
    return v;
}

// An integer member; a default that is not null is advertised only.
inline protocol::Value integer(int64_t minimum, int64_t maximum, protocol::Value fallback = {}) {
    protocol::Object o{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
    if (!fallback.isNull()) o.insert_or_assign("default", std::move(fallback));
    return protocol::Value(std::move(o));
}

inline protocol::Value objectSchema(protocol::Object properties, protocol::Array required) {
    return protocol::Value(protocol::Object{{"type", "object"},
                                            {"additionalProperties", false},
                                            {"properties", std::move(properties)},
                                            {"required", protocol::Value(std::move(required))}});
}

// The arguments decoded strictly; any failure is local_work_input_invalid (400).
template <class T>
Result<T> decodeWorkArguments(const mcp::CallToolRequest& request) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return fail("local_work_input_invalid", 400);
    return std::move(*decoded);
}

}  // namespace nimbra::native::material
