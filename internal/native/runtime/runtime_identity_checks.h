// The checks shared by every flow that reads or changes an identity's control
// on the service: which device may act for it, whether a receipt answers a
// control request, and which identifiers are acceptable. No state.
#pragma once

#include <optional>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The first entry of the control state's devices that holds the device id, is
// "active" and belongs to the state's epoch; nothing when none does.
std::optional<protocol::Value> deviceManager(const protocol::Value& control, std::string_view deviceId);

// Whether a device entry may manage the identity ("manage-identity" or "*"
// among scopes that are all texts).
bool deviceCanManage(const std::optional<protocol::Value>& device);

// Whether the receipt answers the request: the same operation and subject, a
// known state, and for "committed" an epoch of at least 1 and a lower-case
// hex chain head. Else device_management_receipt_invalid (409).
Result<void> identityCheckControlReceipt(const protocol::Value& receipt, const protocol::Value& request);

// Whether the value is a UUID text of versions 1 to 8 with the standard
// variant, either letter case.
bool handoffUUID(const protocol::Value& value);

}  // namespace nimbra::native
