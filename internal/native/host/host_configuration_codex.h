// The managed TOML block of Codex and custom TOML hosts: one marker-framed
// text block appended to the host's file, replaced or removed only while it is
// exactly the block recorded at the last install. The TOML itself is never
// parsed; every byte outside the block stays as it is.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "fault/fault.h"
#include "native/host/host_configuration.h"

namespace nimbra::native {

inline constexpr std::string_view kCodexBeginMarker = "# BEGIN NIMBRA MANAGED MCP";
inline constexpr std::string_view kCodexEndMarker = "# END NIMBRA MANAGED MCP";

// The block for input, every line LF-terminated: the markers, the table
// [mcp_servers.nimbra] with command and args, and for a configured connection
// an empty line and the env table with NIMBRA_NATIVE_CONFIG. Strings are JSON
// strings (also valid TOML basic strings; DEL is written as \u007F). Fails as
// hostCandidate does.
Result<std::string> managedCodexBlock(const HostConfigurationInput& input);

// Whether a recorded block begins with the begin marker line and ends with
// the end marker line, each with its LF.
bool codexBlockWellFormed(std::string_view block);

// Whether text holds either marker text anywhere.
bool codexHasManagedMarker(std::string_view text);

// Whether text holds a table header of the server nimbra or one of its
// sub-tables, with bare or quoted keys and blanks around them.
bool codexNimbraSection(std::string_view text);

// The text without the recorded block and true, or the text unchanged and
// false when the block is not found intact exactly once between the only
// markers, when keys without a table header of their own follow it, or when a
// section of the server would remain. A block whose file was converted to
// CR LF is found as well.
std::pair<std::string, bool> removeRecordedCodexBlock(std::string_view text, std::string_view block);

// Appends the block for input to the file at path (absolute), replacing the
// recorded block first when one is given (empty: none); returns the block
// written. Failures (409): setup_path_invalid, setup_host_config_changed (the
// recorded block is not intact or keys follow it), setup_host_config_conflict
// (another block or the person's own table of the server), the failures of
// hostCandidate, hostFile and hostReplaceSelected; operating-system failures
// pass through. The file is unchanged on every failure.
Result<std::string> UpdateCodexNativeConfiguration(const std::string& path, std::string_view recorded,
                                                   const HostConfigurationInput& input);

// Removes the recorded block from the file at path. A missing file or one
// without markers is success; a block that cannot be removed cleanly is
// setup_host_config_changed; a relative path or malformed block is
// setup_path_invalid.
Result<void> RemoveCodexNativeConfiguration(const std::string& path, std::string_view recorded);

// Every check RemoveCodexNativeConfiguration makes, writing nothing.
Result<void> CheckCodexNativeRemoval(const std::string& path, std::string_view recorded);

}  // namespace nimbra::native
