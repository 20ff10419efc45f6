// The confirmed initialization of a data directory: the identity created or
// kept, the enabled modules merged into the integration record of the local
// state, the first upload choice and the audit event, all under the store's
// write lock; and the same run on a trusted host's request.
#pragma once

#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/initialization/initialization_plan.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Prefix of the native record that keeps the modules chosen for an identity
// the directory's identity document does not hold; the store's endpoint, ":"
// and that identity's number follow.
inline constexpr std::string_view kModulesRecordPrefix = "native-modules:";

// Runs the plan of input (built before any lock) under the write lock, once
// the person has confirmed it; expected is the scope read when the person was
// asked (none only when no scope could be read because a journal is left
// over, which the run then replays). When the store's endpoint works as
// another identity than the identity document's, only the modules record of
// that identity is written and the answer carries existingIdentityPreserved.
// Otherwise the answer is {initialized, localOnly, identity, connectionCreated,
// result {dataDir, nimbraId, integration, uploadPrivacy, addedModuleIds,
// plan, change, localOnly}}. Fails with local_initialization_choice_required
// (403) unless confirmed; with the plan's codes; native_choice_binding_changed
// (409) for a changed scope; and (all 409)
// local_initialization_requires_recovery (reset journal),
// local_identity_type_immutable, local_identity_legacy_type_unconfirmed,
// local_identity_client_kind_mismatch, local_initialization_incomplete (key or
// state files without an identity document, or a malformed module entry) and
// local_identity_required (an identity its genesis proof does not certify;
// the local state has been written by then). Journal, storage and upload
// privacy codes pass through.
Result<protocol::Value> Initialize(const Context& ctx, const Store& store, bool confirmed,
                                   const std::optional<ChoiceScope>& expected, const InitializationInput& input);

// A trusted host's initialization: reads the current scope under the read
// lock (its failure is returned), runs Initialize as confirmed with it, then
// records that the host's local preparation is done (the preparation marker
// with deferred false). A failure to write the marker fails the call although
// the initialization itself stays done.
Result<protocol::Value> InitializeForHost(const Context& ctx, const Store& store, const InitializationInput& input);

}  // namespace nimbra::native
