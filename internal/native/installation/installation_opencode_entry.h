// The managed OpenCode entry: the MCP entry an installation record owns in the
// OpenCode configuration, whether an entry found in a file is that one, the
// check that the configuration directory holds nothing of the system's that
// the record does not account for, the removal of the managed configuration,
// and whether the directory is configured exactly as the record says.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "native/installation/installation_record.h"
#include "protocol/json.h"

namespace nimbra::native {

// The current text of the second layout's plugin package file (106 bytes) and
// the earlier one without the server export (81 bytes), still the system's own.
inline constexpr std::string_view kOpenCodePluginPackage =
    "{\"name\":\"nimbra-native-opencode\",\"type\":\"module\",\"exports\":{\"./tui\":\"./tui.js\",\"./server\":\"./"
    "server.js\"}}\n";
inline constexpr std::string_view kOpenCodePluginPackageEarlier =
    "{\"name\":\"nimbra-native-opencode\",\"type\":\"module\",\"exports\":{\"./tui\":\"./tui.js\"}}\n";

// Whether text is what a write of expected cut short by a crash left: a
// proper prefix of it, the empty file included. Such a file is the system's
// own and is written again.
inline bool openCodePartialWrite(std::string_view text, std::string_view expected) {
    return text.size() < expected.size() && expected.starts_with(text);
}

// The configuration input of a record: local-only flag, the release directory
// as package directory, configuration path, data directory and endpoint; no
// layout and no prior entry.
HostConfigurationInput managedOpenCodeInput(const ManagedNativeRecord& record);

// Paths and the plugin reference of a record's layout in its configuration
// directory (hostConfigPath): the first layout (also for no layout) uses the
// module file nimbra-native.tui.mjs and its file URL, the second tui.js in
// nimbra-native and the file URL of that directory.
struct ManagedOpenCodePaths {
    std::string module;     // the plugin module file
    std::string reference;  // what plugin lists and the metadata name
    std::string skillPath;  // the release directory's skills
};
ManagedOpenCodePaths managedOpenCodePaths(const ManagedNativeRecord& record);

// The entry a record owns: type "local", the command (the release executable
// of hostCandidate, then "native" or "integration-mcp" "--data-dir" <data>),
// the environment ({"NIMBRA_NATIVE_CONFIG": configPath} or {}), and enabled
// true unless the layout is v2. Nothing for no record; hostCandidate's failure
// is returned.
Result<std::optional<protocol::Value>> managedOpenCodeSpec(const std::optional<ManagedNativeRecord>& record);

// Whether value is the expected entry: never without one; two objects match
// when their type, command and environment members are equal (absent on both
// sides counts as equal), so enabled or disabled switched by the person does
// not matter; anything else must be equal as a JSON value.
bool managedOpenCodeSpecMatches(const protocol::Value& value, const std::optional<protocol::Value>& expected);

// Fails unless everything of the system's in the OpenCode configuration
// directory belongs to prior (no record: nothing may be there):
// setup_host_config_conflict for a nimbra entry under mcp or mcp.servers of an
// opencode.json(c) that does not match, a plugin module without a record, or
// a server module without a record (or, under the first layout, one that is
// not the record's own left from the second); setup_host_config_changed for a
// module whose text is not the one the record's settings produce. Read and parse
// failures are returned. Reads only; every path that writes OpenCode's files
// runs it first.
Result<void> managedOpenCodeCheck(const std::string& directory, const std::optional<ManagedNativeRecord>& prior);

// Removes the record's OpenCode configuration: the check first; for v2 the
// plugin package file must be one of the system's two texts (or a start of
// the current one, openCodePartialWrite) before anything changes
// (setup_host_config_changed); then the configuration files (v1: the
// opencode files, then the tui files; v2: the opencode files, then cli.json)
// lose the matching entry, the skill path and the plugin reference, each
// replaced only while it still holds the text read; then the module files and
// the nimbra-native directory (v1: those of its files the record's second
// layout left, where they still hold the system's text; v2: all, and a
// person's file left in it is found before anything changes and refused with
// the failure its removal would meet, "rmdir <directory>: Directory not
// empty"); the metadata last, and only when it names
// this plugin and skill path (else setup_host_config_changed, every earlier
// change kept).
Result<void> managedOpenCodeRemove(const Context& ctx, const ManagedNativeRecord& record);

// Whether the OpenCode configuration directory is exactly as record says: the
// check passes, the metadata names the record's plugin and skill path, the
// layout's plugin module exists with the record's text, an opencode file
// carries the entry and lists the plugin where the layout needs it (v1: the
// plugin list of an opencode file, and no tui file may name it; v2 with the
// server plugin: an opencode file, and cli.json must not),
// and for the v2 server plugin the package and server files are the current
// ones. Read and parse failures are errors; everything else is a plain answer.
Result<bool> managedOpenCodeStateMatches(const ManagedNativeRecord& record);

}  // namespace nimbra::native
