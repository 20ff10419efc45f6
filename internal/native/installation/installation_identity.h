// The identity step of a managed installation: keep the data directory's
// identity, or create one.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_maintenance.h"
#include "protocol/json.h"

namespace nimbra::native {

// {created, existingIdentityPreserved} of preparing the identity of the
// input's data directory, after finishing an initialization a crash
// interrupted there (CompleteInterruptedInitialization): with keepIdentity the owner must exist
// (native_update_identity_missing); otherwise a missing identity is
// initialized as confirmed under the scope read just before; for OpenCode
// (unless the identity is only kept) installationPrepareLocal does the step.
Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input);

}  // namespace nimbra::native
