// What the first-run set-up checks before it changes anything: the website's
// origin, the set-up preview (every input the person gave and, for a
// service-bound installation, the website's service configuration), the
// connection configuration file it names, and the local identity preparation
// of a managed OpenCode installation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/service/service_configuration.h"
#include "native/store/store.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// The set-up input.
struct NativeInstallationInput {
    std::string website;  // as given; empty when local-only
    std::string host;     // an id of the host table
    std::string dataDirectory;
    std::string destination;  // the client root
    std::string packageDirectory;
    std::string openCodePath;
    std::string openCodeConfigDirectory;         // the directory to write (opencode)
    std::string defaultOpenCodeConfigDirectory;  // the directory OpenCode reads by itself
    std::string subjectType;                     // empty means person
    bool localOnly = false;
};

// The set-up preview's result; the serialised members are what it shows.
struct NativeInstallationPlan {
    bool localOnly = false;
    std::string website;
    std::string endpoint;
    std::optional<std::string> operatorName;
    std::string host;  // the host's label
    std::string dataDirectory;
    std::string destination;
    std::vector<PublicKeyFingerprint> publicFingerprints;
    std::optional<std::string> hostConfigDirectory;
    bool normalStartupConfigured = false;
    std::string subjectType;
    NativeInstallationInput input;           // the subject type filled in
    ServiceConfigurationInspection service;  // empty when local-only
    ChoiceScope scope;                       // of the data directory when previewed

    static constexpr auto jsonFields = std::tuple{
        protocol::field("localOnly", &NativeInstallationPlan::localOnly),
        protocol::field("website", &NativeInstallationPlan::website),
        protocol::field("endpoint", &NativeInstallationPlan::endpoint),
        protocol::field("operator", &NativeInstallationPlan::operatorName, protocol::kNullable),
        protocol::field("host", &NativeInstallationPlan::host),
        protocol::field("dataDirectory", &NativeInstallationPlan::dataDirectory),
        protocol::field("destination", &NativeInstallationPlan::destination),
        protocol::field("publicFingerprints", &NativeInstallationPlan::publicFingerprints),
        protocol::field("hostConfigDirectory", &NativeInstallationPlan::hostConfigDirectory, protocol::kNullable),
        protocol::field("normalStartupConfigured", &NativeInstallationPlan::normalStartupConfigured),
        protocol::field("subjectType", &NativeInstallationPlan::subjectType),
    };
};

// The bare origin of a website address: "https://" and the host part in lower
// case, ":443" dropped, other ports kept; path, query and fragment dropped
// unchecked. Another scheme, user information, no host, or an origin that is
// still not canonical fail with setup_website_invalid (409).
Result<std::string> InstallationWebsiteOrigin(std::string_view value);

// Checks the set-up input: the host (setup_host_invalid), absolute data
// directory, client root and package directory that are not the same
// directory (setup_path_invalid), the subject type
// (setup_subject_type_invalid), the release package (hostCandidate's
// failures), for opencode the configuration directory (setup_path_invalid,
// hostDirectoryCheck) and the package's opencode.js; then, unless local-only,
// the website's service configuration (its failures unchanged, the temporary
// ones included). Local-only with a website fails with
// setup_configuration_conflict. Every failure of its own is 409. Only the
// inspection goes to the network; the data directory's choice scope is read.
// Writes nothing.
Result<NativeInstallationPlan> PreviewNativeInstallation(const Context& ctx, const ServiceConfigurationOptions& options,
                                                         const NativeInstallationInput& input);

// An OpenCode configuration directory that does not exist yet passes; one that
// exists must be a real directory (setup_opencode_config_conflict).
Result<void> hostDirectoryCheck(const std::string& path);

// The connection configuration file of an endpoint and a data directory:
// "service-" and the first 8 bytes of SHA-256 of endpoint, LF, data
// directory as 16 lower-case hex digits, ".json", in "connections" of the
// client root.
std::string setupConnectionPath(const std::string& clientRoot, std::string_view endpoint,
                                std::string_view dataDirectory);

// Keeps the data directory's identity, or creates one and records the local
// OpenCode preparation as done ({"deferred": false}). The scope must still be
// the directory's (native_choice_binding_changed); an unfinished
// initialization or reset fails with local_work_identity_recovery_required;
// another owner after the initialization fails with
// local_work_identity_changed. Result: {created, identity, subjectType,
// existingIdentityPreserved}; an existing identity writes nothing.
Result<protocol::OrderedObject> installationPrepareLocal(const Context& ctx, const Store& store,
                                                         const std::string& subjectType,
                                                         const std::optional<UploadPrivacySelection>& uploadPrivacy,
                                                         const ChoiceScope& scope);

}  // namespace nimbra::native
