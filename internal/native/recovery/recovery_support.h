// Small shared pieces of the recovery files: refusals, member reads and the
// record and journal keys. Internal to the recovery service and its page.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/choice/choice_scope.h"
#include "native/connection/connection.h"
#include "protocol/json.h"

namespace nimbra::native {

inline fault::Error recoveryFault(std::string_view code) {
    return fault::Error(std::string(code), 409);
}

inline std::unexpected<fault::Error> recoveryRefusal(std::string_view code) {
    return std::unexpected(recoveryFault(code));
}

// The text member of an object, empty when absent or not a text.
inline std::string recoveryText(const protocol::Value& object, std::string_view name) {
    const std::string* text = object.isObject() ? object.findString(name) : nullptr;
    return text != nullptr ? *text : std::string();
}

// The member as it stands, null when absent.
inline protocol::Value recoveryMember(const protocol::Value& object, std::string_view name) {
    const protocol::Value* found = object.isObject() ? object.find(name) : nullptr;
    return found != nullptr ? *found : protocol::Value();
}

// Whether a stored ChoiceScope object is the scope, by a JSON round trip.
inline bool recoveryScopeIs(const protocol::Value* stored, const ChoiceScope& scope) {
    auto encoded = protocol::ToValue(scope);
    return stored != nullptr && encoded && connectionEqual(*stored, *encoded);
}

// The generation of the control state's recovery key, 0 without one.
inline int64_t recoveryGeneration(const protocol::Value& control) {
    const protocol::Value* recovery = control.isObject() ? control.find("recovery") : nullptr;
    const protocol::Value* generation =
        recovery != nullptr && recovery->isObject() ? recovery->find("generation") : nullptr;
    return generation != nullptr && generation->isNumber() ? static_cast<int64_t>(identityformat::integer(*generation)) : 0;
}

inline std::string recoveryJournalKey(std::string_view endpoint, std::string_view operationId) {
    return "identity-operation:" + std::string(endpoint) + ":" + std::string(operationId);
}

// native-v2/keys/recovery-<operation>.pem of the data directory.
std::string recoveryKeyPath(const std::string& directory, std::string_view operationId);

}  // namespace nimbra::native
