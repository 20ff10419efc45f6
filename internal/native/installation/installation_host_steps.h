// The host-specific steps of a managed installation, chosen in one place by
// the kind of the host: the entries a target record owns, the host step of an
// apply, the removal of an uninstall and what recovery runs first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_configuration.h"
#include "native/installation/installation_record.h"

namespace nimbra::native {

// How a host keeps the system's entries.
enum class ManagedHostKind {
    None,             // a custom host of an unknown format
    Json,             // a JSON (or JSONC) file of servers
    Toml,             // the managed block of a TOML file
    Hermes,           // config.yaml, plugin and skill
    DeepSeekHarness,  // the patch list and skill
    OpenCode,         // the OpenCode configuration directory
};

// A host as the writers know it.
struct ManagedHostAdapter {
    ManagedHostKind kind = ManagedHostKind::None;
    // The host id, or for custom custom-json-servers, custom-json-mcpServers
    // or custom-toml by its format; empty for None.
    std::string adapter;
};
ManagedHostAdapter managedHostAdapter(std::string_view host, std::string_view configFormat);
inline ManagedHostAdapter managedHostAdapter(const ManagedNativeRecord& record) {
    return managedHostAdapter(record.host, record.configFormat);
}

// Whether the host gets observation hooks (codex and claude-code).
bool managedHookHost(std::string_view host);

// The hook file of a hook host: hooks.json beside the Codex configuration
// file, or .claude/settings.json in home.
std::string managedHookPath(const ManagedNativeRecord& target, const std::string& home);

// Fills what the target record owns before the journal is written: the JSON
// entry, the Hermes or DeepSeek Harness entry (and the Hermes plugin
// directory), the Codex block, or the OpenCode entry. A host without adapter
// fails with setup_host_user_scope_unsupported; the writers' failures are
// returned.
Result<void> managedTargetEntries(ManagedNativeRecord& target, const HostConfigurationInput& writer);

// Reads target's host file as its host step will, writing nothing, so that a
// file the step could never edit is refused before the journal: a JSON file
// that is no object or names its servers member or entry twice, a YAML file
// that does not parse (too deep included). Other kinds check nothing here.
Result<void> managedHostFileCheck(const ManagedNativeRecord& target);

// The host step of an apply for target (in place of prior): the entry, the
// skill and per host the plugin, block or patch, each publication guarded as
// its writer says. Returns the result member the step adds
// (pluginConfigured, observationPluginConfigured) or empty. The block the
// TOML writer wrote and the entry the JSON writer wrote are stored in target.
Result<std::string> applyManagedHostStep(const Context& ctx, ManagedNativeRecord& target,
                                         const std::optional<ManagedNativeRecord>& prior,
                                         const HostConfigurationInput& writer);

// The checks removeManagedHostEntries makes before its first write, for the
// hosts whose uninstall has changes to make before it (hook trust and hooks:
// the JSON hosts and Codex); writes nothing. The other hosts check inside
// their removal, before it writes.
Result<void> checkManagedHostEntriesRemoval(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill);

// Removes record's entries, plugin and (unless retainSkill) skill from the
// host, every owned directory checked against its release source first. A
// host without adapter is left alone.
Result<void> removeManagedHostEntries(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill);

// What recovery runs before it judges the host: for OpenCode, the reconcile
// of a half-written configuration. Its answer is not used; its failure is.
Result<void> managedRecoveryPrelude(const ManagedNativeJournal& journal);

}  // namespace nimbra::native
