// The integration pack's upload privacy level, combined local settings and
// worker identity on the directory's own identity, without a service
// connection: nothing here starts a sync or uses a private account.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Whether an initialization or reset journal exists in the directory.
Result<bool> integrationRecoveryWithin(const std::string& directory);

// The privacy view {nimbraId, initialized, recoveryRequired, settings,
// levels, allowedDataTypes, uploadStarted, changesOnlineVisibility,
// localOnly} of the identity document's owner, under the read lock.
Result<protocol::Value> integrationPrivacyGet(const Context& ctx, const Store& store);

// Changes the level of the identity document's owner from {nimbraId, level,
// includeFullConversations, sessionIds} under the write lock and answers the
// view without initialized and recoveryRequired. A selection that changes
// nothing writes nothing. Refusals (409): native_choice_binding_required
// without a scope, local_recovery_required, native_choice_binding_changed,
// local_identity_required, local_identity_mismatch, and SelectUploadPrivacy's.
Result<protocol::Value> integrationPrivacySet(const Context& ctx, const Store& store, const protocol::Value& input,
                                              const std::optional<ChoiceScope>& scope);

// Saves the combined local settings once per choice id (its journal is the
// native record local-settings:<endpoint>:<owner>:<choiceId>): the local
// archive, then the level. A repeated call with the same input finishes or
// answers {saved: true}; another input under the same choice id fails with
// local_settings_original_choice_changed. Also native_choice_binding_required,
// local_settings_invalid, local_identity_changed, account_target_unavailable
// (all 409), and what the archive and the level change refuse.
Result<protocol::Value> integrationSettingsSave(const Context& ctx, const Store& store, const protocol::Value& input,
                                                const std::optional<ChoiceScope>& scope);

// What the saved level would let leave the machine of one piece of the
// owner's work, or (archive) of one window of an archived conversation; a
// given nimbraId is replaced by the owner. Uploads nothing. Fails with
// local_identity_required (409) without an identity document,
// native_choice_binding_changed when the scope changed meanwhile, and with
// the readers' and the projections' refusals.
Result<protocol::Value> integrationUploadPreview(const Context& ctx, const Store& store, const protocol::Value& input,
                                                 bool archive);

// Serves the pack's privacy, settings and worker tools by name;
// local_integration_tool_unknown (409) for any other.
Result<protocol::Value> integrationMaterialCall(const Context& ctx, const Store& store, std::string_view tool,
                                                const protocol::Value& input, const std::optional<ChoiceScope>& scope);

}  // namespace nimbra::native
