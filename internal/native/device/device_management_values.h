// Small helpers shared by the device-management files: member reads, the
// record's two parts, the journal key and the verified control state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native::devicemgmt {

// The member's text, empty when absent or not a text.
std::string memberText(const protocol::Value& object, std::string_view name);
// Whether the member is the JSON value true.
bool memberTrue(const protocol::Value& object, std::string_view name);

// A device-management record: the active operation (an object) and history.
struct deviceRecord {
    std::optional<protocol::Value> active;
    protocol::Array history;
};
// A stored record (missing reads as no active operation and no history).
deviceRecord splitRecord(const std::optional<protocol::Object>& stored);
protocol::Object joinRecord(const deviceRecord& record);
// Puts entry first in history (dropping an earlier entry of the same
// operation, keeping the newest 50) and clears the active operation.
void closeInto(deviceRecord& record, protocol::Value entry);

// The identity-operation journal of an operation (or request) object.
std::string journalKey(const nativeIdentityLease& lease, const protocol::Value& operation);

// The lease identity's control state, verified, agreeing with the verified
// chain and kept as trust record.
Result<protocol::Value> controlState(const Context& ctx, const nativeIdentityLease& lease);
// Whether the state has a recovery key (present and not null).
bool hasRecovery(const protocol::Value& control);
// Whether an active device of the current epoch other than self may manage.
bool otherManagerRemains(const protocol::Value& control, std::string_view self);

}  // namespace nimbra::native::devicemgmt
