// The managed self-update: what "update" installs and activates, and the one
// report every outcome prints.
#pragma once

#include "cmd/nimbra/update_download.h"
#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_maintenance.h"

namespace nimbra::cli {

// Brings the managed installation of input to the target release (the
// package in input.packageDirectory when local, else the newest release of
// source) and hands the native service over to it; prints one report with
// its updateState. A failure report is printed before the error returns.
// The installation must still have the recorded data directory,
// configuration and mode (native_update_profile_changed, 409). A staging
// directory "nimbra-verified-update-*" in the temporary directory never
// outlives the call.
Result<void> managedUpdate(const Context& ctx, bool local, bool dryRun, bool restartLegacy, const UpdateSource& source,
                           native::ManagedNativeInstallationInput input);

}  // namespace nimbra::cli
