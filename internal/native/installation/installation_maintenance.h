// The managed installation's input, its completion from the installation
// record and the plan that the installing commands print under dry-run and
// hand to the apply. Reads only.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration_user.h"
#include "native/installation/installation_record.h"
#include "native/privacy/upload_privacy.h"

namespace nimbra::native {

// What the installing commands ask for, completed from the record.
struct ManagedNativeInstallationInput {
    std::string host;
    std::string openCodeLayout;   // set by the preview for opencode
    std::string openCodeVersion;  // set by the preview for opencode
    std::string userMCPPath;      // custom: its configuration file; others: which record is meant
    std::string userSkillPath;    // custom
    std::string userMCPFormat;    // custom
    std::string home;
    HostEnvironment environment;  // never serialised
    std::string packageDirectory;
    std::string installRoot;
    std::string dataDirectory;
    std::string configPath;
    std::string endpoint;
    bool localOnly = false;
    std::string pendingWebsite;
    std::string subjectType;
    std::optional<UploadPrivacySelection> uploadPrivacy;  // never serialised
    std::string nodeExecutable;
    std::string hostExecutable;
    bool keepIdentity = false;  // never serialised

    static constexpr auto jsonFields = std::tuple{
        protocol::field("host", &ManagedNativeInstallationInput::host),
        protocol::field("openCodeLayout", &ManagedNativeInstallationInput::openCodeLayout, protocol::kOmitEmpty),
        protocol::field("openCodeVersion", &ManagedNativeInstallationInput::openCodeVersion, protocol::kOmitEmpty),
        protocol::field("userMcpPath", &ManagedNativeInstallationInput::userMCPPath, protocol::kOmitEmpty),
        protocol::field("userSkillPath", &ManagedNativeInstallationInput::userSkillPath, protocol::kOmitEmpty),
        protocol::field("userMcpFormat", &ManagedNativeInstallationInput::userMCPFormat, protocol::kOmitEmpty),
        protocol::field("home", &ManagedNativeInstallationInput::home),
        protocol::field("packageDirectory", &ManagedNativeInstallationInput::packageDirectory),
        protocol::field("installRoot", &ManagedNativeInstallationInput::installRoot),
        protocol::field("dataDirectory", &ManagedNativeInstallationInput::dataDirectory),
        protocol::field("configPath", &ManagedNativeInstallationInput::configPath, protocol::kOmitEmpty),
        protocol::field("endpoint", &ManagedNativeInstallationInput::endpoint, protocol::kOmitEmpty),
        protocol::field("localOnly", &ManagedNativeInstallationInput::localOnly),
        protocol::field("pendingWebsite", &ManagedNativeInstallationInput::pendingWebsite, protocol::kOmitEmpty),
        protocol::field("subjectType", &ManagedNativeInstallationInput::subjectType),
        protocol::field("nodeExecutable", &ManagedNativeInstallationInput::nodeExecutable, protocol::kOmitEmpty),
        protocol::field("hostExecutable", &ManagedNativeInstallationInput::hostExecutable, protocol::kOmitEmpty),
    };
};

// What an installation would do; the serialised members are what dry-run prints.
struct ManagedNativeInstallationPlan {
    std::string action;  // install, recover or update-or-repair
    std::string host;
    std::string configPath;  // the host configuration file (opencode: its directory)
    std::string skillPath;
    std::string dataDirectory;
    std::string previousRelease;
    bool pendingRecovery = false;
    std::optional<bool> hookRuntimeAvailable;  // codex and claude-code only
    ManagedNativeInstallationInput input;
    std::optional<ManagedNativeRecord> prior;  // update-or-repair only
    std::string recordPath;
    std::string recordOriginal;  // the record file's text at planning time

    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &ManagedNativeInstallationPlan::action),
        protocol::field("host", &ManagedNativeInstallationPlan::host),
        protocol::field("hostConfigPath", &ManagedNativeInstallationPlan::configPath),
        protocol::field("skillPath", &ManagedNativeInstallationPlan::skillPath),
        protocol::field("dataDirectory", &ManagedNativeInstallationPlan::dataDirectory),
        protocol::field("previousRelease", &ManagedNativeInstallationPlan::previousRelease, protocol::kOmitEmpty),
        protocol::field("pendingRecovery", &ManagedNativeInstallationPlan::pendingRecovery),
        protocol::field("hookRuntimeAvailable", &ManagedNativeInstallationPlan::hookRuntimeAvailable),
    };
};

// The input with every option that the person did not give (supplied holds
// the option names given) taken from the host's record: the custom host's
// paths and format, the data directory (from the configuration file when only
// config was given), configuration path, local-only flag and endpoint,
// pending website, node and host executables, and the recorded release as
// package directory. A missing plain-named record is looked for when the
// configuration path's own name has none. Failures: setup_path_invalid (a
// relative install root, an unmanaged host), setup_installation_missing (no
// record of this version and host), and those of the record path, the record
// reader and ReadConfiguration. Reads only.
Result<ManagedNativeInstallationInput> ResolveManagedNativeMaintenance(const ManagedNativeInstallationInput& input,
                                                                      const std::set<std::string>& supplied);

// The plan of installing input: checks the paths, the release package, the
// subject type, the pending website, the connection against its
// configuration file, finds the host's paths (and for opencode its layout),
// the record path, a pending journal (action recover) and an existing record
// of the same installation (action update-or-repair, previous release).
// Failures (409): setup_path_invalid, setup_subject_type_invalid,
// setup_website_invalid, setup_configuration_conflict,
// setup_existing_installation_conflict (a record at the path of another host,
// host configuration path or custom format), and those of the neighbours
// unchanged. Node for codex and claude-code is looked up in the absolute
// elements of PATH. Reads only.
Result<ManagedNativeInstallationPlan> PreviewManagedNativeInstallation(const Context& ctx,
                                                                       const ManagedNativeInstallationInput& input);

// Whether the managed OpenCode installation of input is in place. The host
// must be opencode and home, install root, package and data directory
// absolute (setup_path_invalid); a cancelled ctx gives its error. The record
// of the user's OpenCode directory must exist (else the file system's
// failure) and name this release, data directory, connection and
// configuration path (setup_existing_installation_conflict); a connected
// record's configuration file must still name its data directory and
// endpoint (setup_configuration_conflict). A pending journal: not ready. The
// files exactly as recorded: ready. Otherwise not ready, once the OpenCode
// files still belong to the record and an OpenCode configuration preview of
// the record's settings succeeds (their failures returned).
// Reads only.
Result<bool> ManagedOpenCodeReady(const Context& ctx, const ManagedNativeInstallationInput& input);

}  // namespace nimbra::native
