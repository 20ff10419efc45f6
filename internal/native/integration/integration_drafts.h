// Local Coding Case drafts, disclosure plans, consent grants and local proof
// drafts: lists of the local state document, each change one write of the
// data directory under its lock. Nothing is sent anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// One change of the state object for the identity document; its result is
// the operation's answer.
using integrationChange =
    std::function<Result<protocol::Value>(protocol::Object& state, const protocol::Value& identity)>;

// Runs one change under the write lock: the expected scope re-checked
// (native_choice_binding_changed), the snapshot, the module gate with module,
// an identity document required (local_identity_required), older file names
// moved, the change, then the whole state written. A failing change, and a
// state that would outgrow the readers' limit, write nothing.
Result<protocol::Value> integrationMutation(const Context& ctx, const Store& store,
                                            const std::optional<ChoiceScope>& expected, std::string_view module,
                                            const integrationChange& change);

// A new case draft from the normalised input {title, failureSummary,
// attemptedApproaches}; module "case-workspace".
Result<protocol::Value> IntegrationCase(const Context& ctx, const Store& store, const protocol::Value& input,
                                        const std::optional<ChoiceScope>& expected);

// A new disclosure plan of an existing case from {caseId, recipient, purpose,
// include, expiresInHours}; module "consent-controls".
Result<protocol::Value> IntegrationDisclosure(const Context& ctx, const Store& store, const protocol::Value& input,
                                              const std::optional<ChoiceScope>& expected);

// Confirms a plan for {caseId, disclosurePlanId, verificationNote}: a consent
// grant and a local proof draft recorded together, or neither. Refusals (409):
// local_integration_record_not_found, local_disclosure_expired,
// local_integration_input_invalid (note), local_consent_case_mismatch.
// Answers {consentGrant, localProofDraft}.
Result<protocol::Value> IntegrationConfirmProof(const Context& ctx, const Store& store, const protocol::Value& input,
                                                const std::optional<ChoiceScope>& expected);

// Revokes a grant (an already revoked grant is answered unchanged, with no
// new audit event); plans, cases and proofs stay as they are.
Result<protocol::Value> IntegrationRevoke(const Context& ctx, const Store& store, std::string_view grantId,
                                          const std::optional<ChoiceScope>& expected);

// The newest limit entries of each list, newest first (0 means 20; clamped
// to 1..100), with the identity document and the recovery flag. Module
// "case-workspace".
Result<protocol::Value> IntegrationDrafts(const Context& ctx, const Store& store, int64_t limit);

}  // namespace nimbra::native
