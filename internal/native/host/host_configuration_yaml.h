// The YAML hosts: Hermes's config.yaml (the server under mcp_servers and the
// enabled plugin nimbra-work with its settings) and the DeepSeek Harness
// patch list (one insert operation). Each edit reads the file once, checks
// everything in memory and writes once, splicing only what it changes.
#pragma once

#include <optional>
#include <string>

#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "protocol/json.h"

namespace nimbra::native {

// The plugin name and the DeepSeek Harness plugin ids the system owns.
inline constexpr std::string_view kHermesPlugin = "nimbra-work";
inline constexpr std::string_view kDshClientID = "mcp-nimbra";
inline constexpr std::string_view kDshWorkID = "nimbra-work";

// Reads and parses the YAML host file at path as an edit does, changing
// nothing, so that a file no edit could read is refused before anything is
// written. A missing file is fine. Failures: setup_host_config_invalid (not
// YAML, invalid UTF-8, collections nested deeper than the JSON reader
// allows), setup_host_config_conflict (several documents), those of hostFile.
Result<void> yamlHostFileReadable(const std::string& path);

// {"mcp": {command, args[, env]}, "settings": {executable, data_directory | config}},
// or the failure of hostCandidate.
Result<protocol::Value> hermesInstallationSpec(const HostConfigurationInput& input);

// Installs (remove false) or removes the system's entries in the Hermes file
// at path; prior is the entry recorded before. A missing file is created
// only when installing. Failures (409): setup_host_config_invalid (not YAML,
// an undecodable value), setup_host_config_conflict (another shape, a
// duplicate key, a merge cycle, an entry the system did not record, the
// plugin listed as disabled while installing, an edit that cannot be spliced
// safely), setup_opencode_config_changed, and those of hostFile and the writes.
Result<void> hermesConfiguration(const std::string& path, const protocol::Value& wanted,
                                 const std::optional<protocol::Value>& prior, bool remove);

// Whether the Hermes file holds exactly wanted (server entry, enabled plugin,
// settings; the disabled list is not consulted). Missing file: false.
Result<bool> hermesConfigured(const std::string& path, const protocol::Value& wanted);

// Whether the Hermes file holds anything of the system's: mcp_servers.nimbra,
// nimbra-work in plugins.enabled or its settings. Missing file: false.
Result<bool> hermesHoldsEntries(const std::string& path);

// {"insert": [the MCP client plugin, the work adapter plugin]}, or the
// failure of hostCandidate or of hostFile for the adapter's index.mjs.
Result<protocol::Value> dshInstallationSpec(const HostConfigurationInput& input);

// Installs (replacing the recorded operation in place, else appending) or
// removes the system's operation in the patch list at path. Failures as for
// hermesConfiguration; a second operation holding a managed id is a conflict.
Result<void> dshPatch(const std::string& path, const protocol::Value& wanted,
                      const std::optional<protocol::Value>& prior, bool remove);

// Whether the patch list holds exactly wanted as the system's one operation.
Result<bool> dshConfigured(const std::string& path, const protocol::Value& wanted);

// Whether some operation of the patch list holds a managed id. Missing file: false.
Result<bool> dshHoldsEntries(const std::string& path);

}  // namespace nimbra::native
