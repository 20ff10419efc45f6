// Service configuration from the website: the document a website publishes
// that names its service endpoint and signing keys, its inspection, and the
// new configuration file prepared from it (optionally anchored in root pins
// the person selected from a file).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/config/config.h"
#include "native/connection/connection_http.h"
#include "protocol/json.h"

namespace nimbra::native {

// Where the document lives under the website, and its bounds.
inline constexpr std::string_view kServiceConfigurationPath = "/nimbra-web-config.json";
inline constexpr std::size_t kServiceConfigurationBytes = 16'384;
inline constexpr std::chrono::seconds kServiceConfigurationTimeout{10};
inline constexpr std::size_t kRootPinsFileBytes = 65'536;

struct ServiceConfigurationRequest {
    std::string Website;
    std::string Endpoint;
    std::string DataDirectory;
    std::string Output;
    std::string RootPinsFile;
    std::string TrustDirectory;
    std::string NetworkType;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("website", &ServiceConfigurationRequest::Website),
        protocol::field("endpoint", &ServiceConfigurationRequest::Endpoint, protocol::kOmitEmpty),
        protocol::field("dataDirectory", &ServiceConfigurationRequest::DataDirectory, protocol::kOmitEmpty),
        protocol::field("output", &ServiceConfigurationRequest::Output, protocol::kOmitEmpty),
        protocol::field("rootPinsFile", &ServiceConfigurationRequest::RootPinsFile, protocol::kOmitEmpty),
        protocol::field("trustDirectory", &ServiceConfigurationRequest::TrustDirectory, protocol::kOmitEmpty),
        protocol::field("networkType", &ServiceConfigurationRequest::NetworkType, protocol::kOmitEmpty),
    };
};

struct ServiceConfigurationOptions {
    // The HTTPS client to start from; libcurl's standard client when empty.
    std::optional<HTTPSClient> HTTPClient;
    // The clock; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> Now;
};

struct PublicKeyFingerprint {
    std::string KID;
    std::string SHA256;
    int64_t NotBefore = 0;
    int64_t NotAfter = 0;
    bool Revoked = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("kid", &PublicKeyFingerprint::KID),
        protocol::field("sha256", &PublicKeyFingerprint::SHA256),
        protocol::field("notBefore", &PublicKeyFingerprint::NotBefore),
        protocol::field("notAfter", &PublicKeyFingerprint::NotAfter),
        protocol::field("revoked", &PublicKeyFingerprint::Revoked),
    };
};

struct ServiceConfigurationInspection {
    int64_t Version = 2;  // of the configuration file it prepares
    std::string Endpoint;
    std::string Website;
    std::map<std::string, Pin> TrustedKeys;
    std::vector<PublicKeyFingerprint> PublicFingerprints;  // document order
    std::string PublicConfigurationSHA256;                 // of the bytes received
    std::optional<std::string> Operator;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &ServiceConfigurationInspection::Version),
        protocol::field("endpoint", &ServiceConfigurationInspection::Endpoint),
        protocol::field("website", &ServiceConfigurationInspection::Website),
        protocol::field("trustedKeys", &ServiceConfigurationInspection::TrustedKeys),
        protocol::field("publicFingerprints", &ServiceConfigurationInspection::PublicFingerprints),
        protocol::field("publicConfigurationSha256", &ServiceConfigurationInspection::PublicConfigurationSHA256),
        protocol::field("operator", &ServiceConfigurationInspection::Operator, protocol::kNullable),
    };
};

// A JSON number that reads as a finite double without fraction and of
// magnitude at most 2^53 - 1 ("1", "1.0" and "1e0" all give 1).
std::optional<int64_t> serviceConfigurationInteger(const protocol::Value& value);

// The bytes of a root pins file: a regular file (not a symbolic link) of at
// most 64 KiB, the same file when opened, unchanged in size and modification
// time while read. native_service_configuration_root_pins_invalid (400) otherwise.
Result<std::string> readSelectedRootPins(const std::string& path);

// The pins of a root pins file's bytes: a pin map, or else a pin list for
// the endpoint; 1 to 32 valid pins either way.
// native_service_configuration_root_pins_invalid (400) otherwise.
Result<std::map<std::string, Pin>> serviceConfigurationRootPins(std::string_view bytes, std::string_view endpoint);

// Reads and checks the website's service configuration document. Failures
// are 400 errors coded native_service_configuration_*; a cancelled ctx
// returns the cancellation error.
Result<ServiceConfigurationInspection> InspectServiceConfiguration(const Context& ctx,
                                                                   const ServiceConfigurationOptions& options,
                                                                   const ServiceConfigurationRequest& request);

// Inspects the website and creates the configuration file request.Output
// (exclusively, mode 0600, written once) naming the endpoint, website, data
// directory, the website's keys and the selected root pins. Touches neither
// the data directory nor the trust directory.
Result<protocol::Value> PrepareServiceConfiguration(const Context& ctx, const ServiceConfigurationOptions& options,
                                                    const ServiceConfigurationRequest& request);

}  // namespace nimbra::native
