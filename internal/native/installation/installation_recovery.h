// Recovery of an interrupted managed installation from its journal.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_record.h"

namespace nimbra::native {

// Settles the journal beside recordPath: writes the journal's target record
// when the host already holds the target, drops the journal when the apply
// had no lasting effect or had completed, and otherwise refuses, changing
// nothing and keeping the journal. For OpenCode a half-written configuration
// of the target is first written again (reconcileManagedOpenCode), so even a
// refusal may leave it at the target. Failures (409):
// setup_installation_recovery_required (journal vanished, wrong version, the
// host neither at the target nor at an untouched prior or empty state),
// setup_host_config_changed (the host at the target but the record removed,
// replaced or unreadable), setup_package_invalid (the journal is no regular
// file), setup_opencode_config_changed (the record changed meanwhile); the
// journal look-up failure (absence included) and those of the state checks
// pass through. Before it judges an apply that left the record as it was, it
// takes back the skill or Hermes plugin copies of the target release that a
// crash before the host file step leaves: removed where the journal found
// nothing, the prior release's copy put back where it found the prior's (so
// even a refusal may leave the prior's copy in place).
Result<void> recoverManagedNativeInstallation(const Context& ctx, const std::string& recordPath);

// Removes the temporaries that a process killed while writing left beside
// the files and trees the record's installation writes: the record and its
// journal at recordPath, the host's configuration file (for OpenCode the
// files of its configuration directory and plugin directory), the hook file
// (hostRemoveTemporaries), and the staged or parked copies of the skill and
// plugin directories (installationRemoveStaged). Only names the system
// generates go. The caller holds the update lock. Failures are returned.
Result<void> removeManagedTemporaries(const ManagedNativeRecord& record, const std::string& recordPath);

}  // namespace nimbra::native
