// The managed installation's steps for the two YAML hosts: Hermes (skill,
// plugin directory, config.yaml) and DeepSeek Harness (skill, patch list),
// their removal, and the state checks that recovery asks.
#pragma once

#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_record.h"

namespace nimbra::native {

// Hermes host step: the skill replaced as an owned tree; inside it the plugin
// directory managedPluginPath made a copy of the release's
// host-adapters/hermes (compiled bytecode in its __pycache__ ignored); inside
// that, hermesConfiguration installs target.managedSpec in place of the
// prior's. A failing inner step puts the outer trees back. Fails with
// setup_host_config_changed when target.managedSpec is not an object.
Result<void> applyManagedHermes(const Context& ctx, const ManagedNativeRecord& target,
                                const std::optional<ManagedNativeRecord>& prior);

// DeepSeek Harness host step: the skill, and inside it dshPatch installing
// target.managedSpec in place of the prior's.
Result<void> applyManagedDsh(const Context& ctx, const ManagedNativeRecord& target,
                             const std::optional<ManagedNativeRecord>& prior);

// Removes what record installed in Hermes: checks that the skill (unless
// retained) and plugin directories, where present, are still the release's
// copies (setup_skill_conflict; setup_path_invalid for a relative path),
// removes the configuration entries, then the plugin directory and the skill.
// A record without an object wanted fails with setup_host_config_changed.
Result<void> uninstallManagedHermes(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill);

// Removes what record installed in DeepSeek Harness: the skill check, the
// patch operation, then the skill unless retained.
Result<void> uninstallManagedDsh(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill);

// Whether a Hermes or DeepSeek Harness host holds exactly what record says.
Result<bool> managedYamlStateMatches(const Context& ctx, const ManagedNativeRecord& record);

// Whether nothing of the system is in a Hermes or DeepSeek Harness host: no
// skill directory (Hermes: nor plugin directory) and no entry of the system
// in the configuration file.
Result<bool> managedYamlStateEmpty(const ManagedNativeRecord& record);

}  // namespace nimbra::native
