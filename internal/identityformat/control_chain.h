// Local verification of an identity's control document: the self-certifying
// identity number and its genesis proof, then every signed control event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "identityformat/control_values.h"

namespace nimbra::identityformat {

inline constexpr std::size_t kMaxControlEvents = 10'000;
// Longest controller signature or new-device proof token, in bytes.
inline constexpr std::size_t kMaxControlTokenBytes = 24'000;

// A device the chain has authorised and not revoked.
struct ControlChainDevice {
    std::string keyId;      // Digest of the public key text
    std::string publicKey;  // canonical public key text
    std::string deviceId;
    std::vector<std::string> scopes;  // as given, in order
    int64_t epoch = 0;                // epoch in which it was authorised

    static constexpr auto jsonFields = std::tuple{
        protocol::field("keyId", &ControlChainDevice::keyId),
        protocol::field("publicKey", &ControlChainDevice::publicKey),
        protocol::field("deviceId", &ControlChainDevice::deviceId),
        protocol::field("scopes", &ControlChainDevice::scopes),
        protocol::field("epoch", &ControlChainDevice::epoch),
    };
};

// The current recovery key and how many recovery keys the chain has installed.
struct ControlChainRecovery {
    std::string publicKey;
    int64_t generation = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("publicKey", &ControlChainRecovery::publicKey),
        protocol::field("generation", &ControlChainRecovery::generation),
    };
};

// The verified current state of an identity (no JSON form of its own).
struct ControlChainState {
    std::string subjectId;
    int64_t epoch = 0;
    int64_t sequence = 0;
    protocol::Value chainHead;                // the last event's event_hash
    std::vector<ControlChainDevice> devices;  // active devices in authorisation order
    std::optional<ControlChainRecovery> recovery;
    bool historySignaturesVerified = false;  // set on every successful result
    bool currentRevocationChecked = false;   // never set by this check
};

// Verifies a control document (one JSON object with subjectId, genesisProof
// and 1 to 10,000 events, oldest first) completely, with no files, clock or
// network. Fails with ErrControlChainSignatureInvalid when a controller
// signature or new-device proof does not verify, otherwise with
// identity_control_chain_invalid.
Result<ControlChainState> VerifyControlChain(std::string_view document);
// The same for an already parsed document.
Result<ControlChainState> verifyControlChain(const protocol::Value& document);

// Whether a genesis proof (exactly version 1, a canonical publicKeyPem of at
// most 256 bytes, a base64url nonce of 16 to 64 bytes) certifies the subject:
// a current-form identity number whose last 16 characters are derived from the
// digest of its origin, issue number, key and nonce. nullptr is no proof.
bool connectionGenesis(std::string_view subject, const protocol::Value* proof);

// Checks a compact JWS of this system: three parts, at most limit bytes when
// limit is above zero, a header of exactly alg Ed25519 and typ kind, a payload
// part decoding to payload exactly, and an Ed25519 signature by the public key
// text. Every failure is ErrControlChainSignatureInvalid.
Result<void> verifyHistoricalSignature(std::string_view token, std::string_view publicKey, std::string_view payload,
                                       std::string_view kind, std::size_t limit);

// Verifies the Ed25519 signature part (strict base64url) over the signing
// input with the public key text. Fails with ErrControlChainSignatureInvalid.
Result<void> verifyHistoricalInput(std::string_view signingInput, std::string_view signaturePart,
                                   std::string_view publicKey);

// The three parts of a compact token when it has exactly two dots.
std::optional<std::array<std::string_view, 3>> splitToken(std::string_view token);

}  // namespace nimbra::identityformat
