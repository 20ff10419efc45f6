// The identity binding a person's choice was made under and its re-check
// inside the data-directory lock: a plain value the choice gate records and
// the connection compares before it sends a chosen write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The identity binding at the moment of a choice. Two scopes are equal only
// when all four members are.
struct ChoiceScope {
    std::string Owner;     // the directory's identity number; empty without identity
    std::string Endpoint;  // the store's service endpoint
    std::string DeviceID;  // the active device binding for the endpoint; empty without one
    int64_t Revision = 0;  // revision of the endpoint's selection record; 0 without one

    bool operator==(const ChoiceScope&) const = default;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("Owner", &ChoiceScope::Owner),
        protocol::field("Endpoint", &ChoiceScope::Endpoint),
        protocol::field("DeviceID", &ChoiceScope::DeviceID),
        protocol::field("Revision", &ChoiceScope::Revision),
    };
};

// The current scope of the directory; only inside an operation of With on it.
// Fails with the owner lookup's failure or the record reader's
// (native_record_invalid for an unreadable record).
Result<ChoiceScope> choiceScopeWithin(const Store& store, const std::string& directory);

// choiceScopeWithin under a read operation of With.
Result<ChoiceScope> choiceScope(const Context& ctx, const Store& store);

// The first step of a write that carries out a person's choice, inside With:
// succeeds at once without an expected scope; otherwise fails with
// native_choice_binding_changed (409) when the current scope differs in any member.
Result<void> verifyChoiceWithin(const Store& store, const std::string& directory,
                                const std::optional<ChoiceScope>& expected);

}  // namespace nimbra::native
