// The observation hook groups of Codex and Claude Code: building the group of
// one installation and writing or removing it in the host's hook file, every
// other hook of the person left as it is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The hook events of host, in order (Claude Code also PostToolUseFailure).
std::vector<std::string_view> managedHookEvents(std::string_view host);

// The text between single quotes, each quote inside written '\''; NUL, CR and
// LF are refused with setup_hook_path_unsupported.
Result<std::string> managedShellQuote(std::string_view text);

// The group value {event: {"hooks": [entry]}} for host: node runs the
// release's host-adapters/<host>/hook.mjs with the release executable and
// "--config" configPath (connected) or "--data-dir" dataDirectory, written as
// one shell command line of quoted words, or for Claude Code, when a word
// holds CR or LF, as "command" node with "args". Failures:
// setup_path_invalid (relative node or release), those of
// installationExecutable, hostFile, hostCandidate and managedShellQuote.
Result<protocol::Value> managedHookGroup(std::string_view host, const std::string& node,
                                         const std::string& releaseDirectory, const std::string& configPath,
                                         const std::string& dataDirectory);

// Puts desired's groups into the hook file at path (created when missing),
// each in place of the first group equal to old's or older's, or appended;
// later copies are dropped. The file is replaced only while it still holds
// the text read. Failures: setup_path_invalid, setup_host_config_conflict (an
// event member that is no list), setup_host_config_invalid (also for an
// edited text that would not read back, or would change one of the person's
// groups: an unpaired surrogate or a byte that is not UTF-8 in the file),
// setup_host_config_changed and file-system failures.
Result<void> managedHooks(std::string_view host, const std::string& path, const protocol::Value& desired,
                          const std::optional<protocol::Value>& old, const std::optional<protocol::Value>& older);

// Takes every group equal to old's out of the hook file (for Codex, one that a
// group of the person's follows becomes {"hooks": []}: see
// managedHookPlacesKept); no old value or no file is nothing to do; an
// emptied event stays as []. The edited text is
// checked as managedHooks checks its own, and the file left as it was when
// the check fails.
Result<void> removeManagedHooks(std::string_view host, const std::string& path,
                                const std::optional<protocol::Value>& old);

// Every check removeManagedHooks makes for old and then older, writing
// nothing, so that an uninstall can refuse before its first change.
Result<void> checkManagedHooksRemoval(std::string_view host, const std::string& path,
                                      const std::optional<protocol::Value>& old,
                                      const std::optional<protocol::Value>& older);

// The events (hook-file names) whose list keeps an empty group where the
// system's old group is removed: Codex keys a hook's trust by its place in
// the list, so a group of the system's that a group of the person's follows
// is replaced by {"hooks": []} instead of taken out, keeping the person's
// hooks in their places and trusted. Empty for every other host.
Result<protocol::Array> managedHookPlacesKept(std::string_view host, const std::string& path,
                                              const std::optional<protocol::Value>& old);

}  // namespace nimbra::native
