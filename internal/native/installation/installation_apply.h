// Applying a managed installation plan: identity, release copy, journal, the
// host's entries, skill and plugins, record, and the observation hooks and
// hook trust of Codex and Claude Code.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_identity.h"
#include "native/installation/installation_maintenance.h"
#include "protocol/json.h"

namespace nimbra::native {

// What an apply did and how it ended: result is present for every failure
// after the release step (and holds only recoveryJournal when a pending
// recovery failed); its members stand in the order the steps reached them.
struct ManagedApplyOutcome {
    std::optional<protocol::OrderedObject> result;
    std::optional<fault::Error> error;
};

// Carries out plan: recovery of a pending journal (then plans again), the
// record guard against plan.recordOriginal (setup_host_config_changed), data
// directory and client root apart (setup_path_invalid), the identity, the
// release copy, the journal, the host's entry and skill, the record (created
// exclusively or replaced while unchanged), the journal's removal, then the
// hook steps, whose failures are reported in hookStatus and hookError, and
// for Codex the hook trust (never a failure of the apply).
ManagedApplyOutcome ApplyManagedNativeInstallation(const Context& ctx,
                                                   const std::optional<ManagedNativeInstallationPlan>& plan);

// True when neither path lies inside the other and they differ.
bool managedDataOutsideInstall(const std::string& dataDirectory, const std::string& installRoot);

// The code of an optional step's failure: permission_denied, resource_missing,
// the error's own code, or internal_error.
std::string installationOptionalFailure(const fault::Error& error);

namespace testhooks {
// Called after the named step of an apply ("journal", "host", "record"); a
// failure ends the apply there as a crash would, leaving what is on disk.
inline Result<void> (*managedApplyStep)(std::string_view step) = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
