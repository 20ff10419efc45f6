// Applying a managed installation plan for the hosts that keep their servers
// in JSON files: identity, release copy, journal, host entry and skill,
// record, and the observation hooks of Claude Code.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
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
// hook steps, whose failures are reported in hookStatus and hookError. Hosts
// whose configuration is not JSON fail with native_runtime_unavailable (503)
// before anything is done.
ManagedApplyOutcome ApplyManagedNativeInstallation(const Context& ctx,
                                                   const std::optional<ManagedNativeInstallationPlan>& plan);

// {created, existingIdentityPreserved} of preparing the identity of the
// input's data directory: with keepIdentity the owner must exist
// (native_update_identity_missing); otherwise a missing identity is
// initialized as confirmed under the scope read just before. For opencode
// (unless the identity is only kept) installationPrepareLocal does the step.
Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input);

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
