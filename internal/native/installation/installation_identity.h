// The identity step of a managed installation: keep the data directory's
// identity, or create one; for OpenCode also record the local preparation as
// done.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/installation/installation_maintenance.h"
#include "native/store/store.h"
#include "native/upload/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// {created, existingIdentityPreserved} of preparing the identity of the
// input's data directory: with keepIdentity the owner must exist
// (native_update_identity_missing); otherwise a missing identity is
// initialized as confirmed under the scope read just before; for OpenCode
// the result is installationPrepareLocal's.
Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input);

// OpenCode's identity preparation: {created, identity, subjectType,
// existingIdentityPreserved}. An existing owner is kept and nothing is
// written (subjectType from the identity document, null when it names
// another id); otherwise a confirmed identity is initialized under scope and,
// while the owner is still the new identity, opencode-local-preparation.json
// is written with deferred false. Failures: native_choice_binding_changed
// (409, the scope changed before, or the owner after, the initialization),
// and those of the snapshot, the owner look-up and Initialize.
Result<protocol::OrderedObject> installationPrepareLocal(const Context& ctx, const Store& store,
                                                         const std::string& subjectType,
                                                         const std::optional<UploadPrivacySelection>& uploadPrivacy,
                                                         const ChoiceScope& scope);

}  // namespace nimbra::native
