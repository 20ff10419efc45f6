// Network discovery: the service's signed keyring, checked against the root
// pins and kept from rolling back by a state file per endpoint, and the
// signed network manifest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/config/config.h"
#include "protocol/json.h"

namespace nimbra::native {

// Where the two documents live under the endpoint.
inline constexpr std::string_view kKeyringPath = "/.well-known/nimbra-signing-keys.json";
inline constexpr std::string_view kManifestPath = "/.well-known/nimbra-network.json";
// How each document is read.
inline constexpr std::size_t kDiscoveryDocumentBytes = 65'536;
inline constexpr std::chrono::milliseconds kDiscoveryDocumentTimeout{5'000};
// Largest keyring state file read.
inline constexpr std::size_t kKeyringStateBytes = 1'048'576;

// Reads one absolute URL; the body bytes or the failure to pass up unchanged.
using discoveryFetch = std::function<Result<std::string>(const Context&, const std::string& url)>;

// The keys a verified keyring installs and its sequence.
struct discoveryTrust {
    std::map<std::string, Pin> keys;  // trustedUntil: the keyring's expiry
    int64_t sequence = 0;
};

// Verifies the signed keyring against the root pins, checks it against the
// endpoint's state file in the trust directory (rollback, key reuse) and
// writes the new state, holding the state's lock file for the whole check.
// A second writer of the same endpoint fails at once.
Result<discoveryTrust> discoveryKeyring(const std::string& trustDirectory, const std::string& endpoint,
                                        std::string_view signedText, const std::map<std::string, Pin>& rootPins,
                                        const std::function<int64_t()>& now);

// The manifest rules: exact members (twelve for a hub), the configured
// endpoint and network type, the policy, and the signing key id of the
// envelope. native_manifest_invalid (409) otherwise.
Result<void> discoveryManifest(const protocol::Value& data, std::string_view endpoint, std::string_view networkType,
                               std::string_view envelopeKID);

// The state file and its lock file of an endpoint in the trust directory.
std::string discoveryStatePath(const std::string& trustDirectory, std::string_view endpoint);
std::string discoveryLockPath(const std::string& trustDirectory, std::string_view endpoint);

}  // namespace nimbra::native
