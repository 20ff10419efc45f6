// The integration snapshot of a data directory (identity document and the
// local state read exactly, text-preserving), its module gate, the
// integration status built from it, and the size bound of a state rewrite.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/initialization/initialization_local.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The snapshot inside Store::With: the local snapshot, with the local state
// document read again through the text-preserving reader (unpaired
// surrogates kept) and normalised. While a journal exists the local snapshot
// is returned as it is (recoveryRequired true). A state document that is not
// an object fails with native_local_state_invalid (409); read failures pass.
Result<LocalSnapshot> integrationSnapshotWithin(const std::string& directory);

// integrationSnapshotWithin under the read lock.
Result<LocalSnapshot> IntegrationSnapshot(const Context& ctx, const Store& store);

// The module gate: local_recovery_required while a journal exists,
// local_integration_not_initialized without an integration object,
// local_integration_module_not_enabled when a required id is not enabled
// (all 409).
Result<void> integrationModules(const LocalSnapshot& snapshot, std::initializer_list<std::string_view> required);

// The integration status of a snapshot: {dataDir, initialized,
// recoveryRequired, nimbraId (the identity document or null), integration,
// uploadPrivacy (normalised), catalog (the available catalog modules),
// recordCounts, localOnly}.
protocol::Value integrationStatus(const LocalSnapshot& snapshot);

// integrationStatus of the store's snapshot with catalog replaced by the
// whole available-choices object of the catalog.
Result<protocol::Value> IntegrationReadStatus(const Context& ctx, const Store& store);

// Writes the local state document inside a write operation. A document
// whose JSON would exceed what the readers accept (8 MiB) is refused with
// local_integration_state_full (409) and nothing is written.
Result<void> integrationWriteState(const std::string& directory, const protocol::Object& state);

}  // namespace nimbra::native
