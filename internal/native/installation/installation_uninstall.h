// Removing one managed installation: its Codex hook trust, hooks, entries,
// plugins and skill, then its record; data, identity and releases stay.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The uninstall's result (present with every failure after the record was
// read, or holding only recoveryJournal when a pending recovery failed) and
// its failure.
struct ManagedUninstallOutcome {
    std::optional<protocol::OrderedObject> result;
    std::optional<fault::Error> error;
};

// Removes the temporaries of writes that a crash interrupted
// (removeManagedTemporaries; the caller holds the update lock), recovers a
// pending journal, then withdraws the recorded Codex hook
// trust (hookTrustCleanup; its failure does not stop the uninstall), removes
// the recorded hook groups, the host's entries, plugins and unreferenced
// skill and, only while its bytes are unchanged, the record (else
// setup_host_config_changed). Failures: setup_installation_missing,
// setup_skill_conflict, setup_host_config_changed, setup_host_config_conflict,
// setup_path_invalid and those of the removals.
ManagedUninstallOutcome UninstallManagedNativeHostAt(const Context& ctx, const std::string& clientRoot,
                                                     const std::string& host, const std::string& hostConfigPath);

// Whether another record in clientRoot's `hosts` (or any pending journal)
// names skillPath; an unreadable record fails with setup_host_config_conflict.
Result<bool> managedSkillReferenced(const std::string& clientRoot, const std::string& recordFileName,
                                    const std::string& skillPath);

}  // namespace nimbra::native
