// The two public packets a device handoff carries between machines (the new
// device's offer and the controlling device's approval): the screen every
// pasted text passes first, their exact shapes, and the checks that tie an
// approval to its signer and to the operation journalled for it. No state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kHandoffControlTyp = "nimbra-identity-control-v2+jws";
inline constexpr std::size_t kHandoffPacketLimit = 24000;

// The packet text as one JSON object: over 24,000 UTF-16 units, or holding
// "PRIVATE KEY" or "nimbra-recovery-v1:" anywhere, is
// device_handoff_private_material; anything but exactly one object is
// device_handoff_invalid (both 409).
Result<protocol::Value> handoffObject(std::string_view text);

// A scope list: 1 to 64 distinct texts including "binding", each
// "manage-identity" or a browser scope. Else device_scopes_invalid (409).
Result<std::vector<std::string>> handoffScopes(const protocol::Value& scopes);

// The scopes a new device asks for: "manage-identity", then the browser scopes.
std::vector<std::string> handoffRequestedScopes();

// Whether signature is a control signature of payload, byte for byte, by the
// Ed25519 key of publicKeyPem. Else device_approval_signature_invalid (409).
Result<void> handoffVerify(std::string_view signature, std::string_view payload, std::string_view publicKeyPem);

// Whether the approval is the one behind the journalled operation (same
// request and challenge; a journalled commit names the operation, carries the
// approval's controller signature and a proof). Else
// device_handoff_original_changed (409).
Result<void> handoffOriginal(const protocol::Value& approval, const protocol::Value& journal);

// A device offer packet for endpoint: device_request_invalid or
// device_scopes_invalid (409).
Result<void> handoffCheckOffer(const protocol::Value& offer, std::string_view endpoint);

// A device approval packet for endpoint: the codes of the approval, its offer,
// its request and its challenge (409). No time check.
Result<void> handoffCheckApproval(const protocol::Value& approval, std::string_view endpoint);

// The offer preview: the offer's members and the SHA-256 of its public key.
protocol::Value handoffOfferPreview(const protocol::Value& offer);

}  // namespace nimbra::native
