// What the device handoff files share: the keys of the handoff record, the
// pending pointer and the operation journal, the member readers, and the
// new device's record and key as local hands them over.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

struct NativeDeviceHandoff::handoffLocal {
    protocol::Object record;
    identityformat::PrivateKey key;
};

namespace handoff {

inline std::string recordKey(std::string_view endpoint, std::string_view operationId) {
    return "identity-handoff:" + std::string(endpoint) + ":" + std::string(operationId);
}
inline std::string pendingKey(std::string_view endpoint) {
    return "identity-handoff:" + std::string(endpoint) + ":pending";
}
inline std::string journalKey(std::string_view endpoint, std::string_view operationId) {
    return "identity-operation:" + std::string(endpoint) + ":" + std::string(operationId);
}

inline fault::Error refusal(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

// The member's text, empty when absent or not a text.
inline std::string text(const protocol::Value& object, std::string_view name) {
    const std::string* found = object.isObject() ? object.findString(name) : nullptr;
    return found != nullptr ? *found : std::string();
}
inline std::string text(const protocol::Object& object, std::string_view name) {
    auto found = object.find(std::string(name));
    return found != object.end() && found->second.isString() ? found->second.string() : std::string();
}

// The member, or null.
inline const protocol::Value& at(const protocol::Object& object, std::string_view name) {
    static const protocol::Value none;
    auto found = object.find(std::string(name));
    return found != object.end() ? found->second : none;
}
inline bool has(const protocol::Object& object, std::string_view name) {
    return object.find(std::string(name)) != object.end();
}

inline bool finalState(std::string_view state) {
    return state == "canceled" || state == "expired" || state == "committed";
}

inline int64_t unixSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

// The identity number this installation is active for; empty without one.
inline std::string activeSubject(const nativeIdentityLease& lease) {
    return lease.connection.selection.activeSubject();
}
inline std::string activeDevice(const nativeIdentityLease& lease) {
    const auto& active = lease.connection.selection.Active;
    return active ? active->DeviceID : std::string();
}

}  // namespace handoff
}  // namespace nimbra::native
