// The configuration file of a profile: which service endpoint and website to
// use, which data directory holds the person's data and which signing keys of
// the service are trusted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest configuration file accepted.
inline constexpr std::size_t kMaxConfigurationBytes = 64 * 1024;

// A trusted signing key of the service.
struct Pin {
    std::string kid;
    std::string publicKeyPem;  // an Ed25519 key as a PEM "PUBLIC KEY" block
    int64_t notBefore = 0;     // Unix seconds
    int64_t notAfter = 0;      // Unix seconds
    std::optional<int64_t> trustedUntil;
    bool revoked = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("kid", &Pin::kid, protocol::kOmitEmpty),
        protocol::field("publicKeyPem", &Pin::publicKeyPem),
        protocol::field("notBefore", &Pin::notBefore),
        protocol::field("notAfter", &Pin::notAfter),
        protocol::field("trustedUntil", &Pin::trustedUntil),
        protocol::field("revoked", &Pin::revoked),
    };
};

struct Configuration {
    int64_t version = 0;
    std::string endpoint;       // an HTTPS origin
    std::string website;        // an HTTPS origin
    std::string dataDirectory;  // absolute
    // Keys trusted directly; absent when the member is missing or null.
    std::optional<std::map<std::string, Pin>> trustedKeys;
    // Root keys that sign the service's keyring in network discovery.
    std::map<std::string, Pin> rootPins;
    // Where discovery keeps the verified trust state; set exactly when rootPins is.
    std::string trustDirectory;
    std::string networkType;  // "", "official" or "hub"
    // Sections handed unread to the components that own them (A2A peers, the
    // watch host driver, workers, the reminder channel). Absent when the
    // member is missing; a JSON null is kept as a present null.
    std::optional<protocol::Value> a2a;
    std::optional<protocol::Value> watchHost;
    std::optional<protocol::Value> workerPacks;
    std::optional<protocol::Value> hostNotifications;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &Configuration::version),
        protocol::field("endpoint", &Configuration::endpoint),
        protocol::field("website", &Configuration::website),
        protocol::field("dataDirectory", &Configuration::dataDirectory),
        protocol::field("trustedKeys", &Configuration::trustedKeys, protocol::kNullable),
        protocol::field("rootPins", &Configuration::rootPins, protocol::kOmitEmpty),
        protocol::field("trustDirectory", &Configuration::trustDirectory, protocol::kOmitEmpty),
        protocol::field("networkType", &Configuration::networkType, protocol::kOmitEmpty),
        protocol::field("a2a", &Configuration::a2a),
        protocol::field("watchHost", &Configuration::watchHost),
        protocol::field("workerPacks", &Configuration::workerPacks),
        protocol::field("hostNotifications", &Configuration::hostNotifications),
    };
};

// Reads and checks the configuration file at path. Failures, all 400 and
// carrying no reader message: native_configuration_path_required (empty or
// relative path, nothing touched), native_configuration_unreadable,
// native_configuration_too_large (over 64 KiB) and native_configuration_invalid
// (not exactly one object of the declared members, version not 2, no
// trustedKeys and no root pins, root pins without an absolute trustDirectory
// or the reverse, an invalid root pin, an unknown networkType, or an endpoint
// or website that is not a bare HTTPS origin).
Result<Configuration> ReadConfiguration(std::string_view path);

// Whether url is a bare https origin as a website publishes it: "https://", a
// lower-case host and a port other than 443 (or none), nothing else.
bool serviceConfigurationOrigin(std::string_view url);

// The root-pin rules of network discovery: 1 to 32 pins keyed by ids of 1 to
// 80 characters from A-Z a-z 0-9 _ -, each an object with only kid,
// publicKeyPem, notBefore, notAfter, revoked and trustedUntil; notBefore below
// notAfter, both safe integers; revoked a boolean; trustedUntil a safe integer
// when present; publicKeyPem at most 256 bytes holding one Ed25519 PEM
// "PUBLIC KEY" block followed only by white space.
bool discoveryRootPinsValid(const protocol::Value& pins);

}  // namespace nimbra::native
