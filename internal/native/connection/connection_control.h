// The identity checks of the connection: the genesis test of an identity
// number, and a control document verified into the control record it caches.
// Pure functions: no files, clock or network.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "identityformat/control_values.h"
#include "protocol/json.h"

namespace nimbra::native {

// A UUID text in the hyphenated 36-character form, hex digits of either case,
// any version and variant. (Tool schemas and handoff ids have stricter tests
// of their own.)
using identityformat::controlUUID;

// Whether the text is the canonical PEM of an Ed25519 public key.
using identityformat::connectionCanonicalPublic;

// Whether the subject is a current-form identity number certified by the
// genesis proof: version the JSON integer 1, a canonical publicKeyPem, a
// base64url nonce of 16 to 64 bytes, and the number's last sixteen digits
// derived from them. Other members of the proof are not examined; nullptr is
// no proof.
bool connectionGenesis(std::string_view subject, const protocol::Value* proof);

// A key in force on the chain.
struct connectionDevice {
    std::string DeviceID;  // empty for the genesis key
    std::string PublicKey;
    std::string KeyID;
    std::vector<std::string> Scopes;
    int64_t Epoch = 0;
};

// The verified control state of an identity.
struct connectionControl {
    int64_t Epoch = 0;
    int64_t Sequence = 0;
    std::optional<protocol::Value> Head;  // none without events
    std::map<std::string, connectionDevice> Devices;
};

// Verifies a control document (subjectId, genesisProof, events). Failures
// (409): native_control_genesis_invalid, native_control_history_invalid (no
// events array, more than 10,000 events, or a chain fault other than a
// signature), native_control_signature_invalid; an encoder failure unchanged.
// The subject is not compared with any expected identity.
Result<connectionControl> verifyConnectionControl(const protocol::Value& document);

}  // namespace nimbra::native
