// Where each host keeps, for the current user, its configuration file and the
// skill directory, and the OpenCode configuration directory.
#pragma once

#include <map>
#include <string>

#include "fault/fault.h"

namespace nimbra::native {

// The process environment as a map; an absent name and an empty value mean the same.
using HostEnvironment = std::map<std::string, std::string>;

struct NativeUserHostPathsResult {
    std::string configPath;      // the configuration file (for opencode: the configuration directory)
    std::string skillDirectory;  // empty for opencode
};

// The configuration file and skill directory of host for the user whose home
// directory is home. Reads only Hermes's active_profile (Hermes's own rule:
// HERMES_HOME naming a profile is used as it is, HERMES_HOME naming the root
// follows the root's active profile) and looks at the DeepSeek Harness
// profile; creates nothing. Failures (409):
// setup_path_invalid (a relative home or host directory),
// setup_host_user_scope_unsupported, setup_hermes_profile_invalid,
// setup_dsh_profile_required, and those of hostDirectory and hostFile;
// file-system failures other than a missing active_profile pass through.
Result<NativeUserHostPathsResult> NativeUserHostPaths(const std::string& host, const std::string& home,
                                                      const HostEnvironment& environment);

// OPENCODE_CONFIG_DIR when set, else XDG_CONFIG_HOME (or ".config" in home)
// joined with "opencode"; made absolute against the working directory.
Result<std::string> OpenCodeConfigurationDirectory(const HostEnvironment& environment, const std::string& home);

}  // namespace nimbra::native
