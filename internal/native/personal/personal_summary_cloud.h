// Cloud copies of personal summaries seen from this device: the check of the
// service's view, pulling a copy into the local record, resolving a conflict,
// deleting the owned copy, and the refresh of the sync choice after binding.
#pragma once

#include <optional>
#include <string_view>

#include "native/choice/choice_scope.h"
#include "native/personal/personal_summary_store.h"
#include "protocol/json.h"

namespace nimbra::native {

// A non-negative whole number not above 2^53 - 1 held as a JSON number;
// numbers written as texts ("5") and every other value are not.
bool psSafeInteger(const protocol::Value& value);
bool psSafeInteger(const protocol::Value* value);

// Nothing when view is the service's valid view of the cloud summary
// summaryId; otherwise summary_cloud_response_mismatch (409).
Result<void> psCloudView(const protocol::Value& view, std::string_view summaryId);

// The operations below run under syncMu of the lease's component, which the
// caller holds, and touch the record only through the lease.

// Reads the cloud copy of summaryId and merges its current version into the
// local record: taken over when the local summary has no changes of its own,
// otherwise kept beside the local content as a conflict. Returns the view as
// the service sent it. Fails with matching_binding_required,
// summary_target_mismatch, summary_cloud_response_mismatch,
// local_summary_conflict or summary_room_conflict (409); nothing is written
// when there is no current content or a version's sources could not be
// checked. A failing final network check is returned after the write.
Result<protocol::Value> psPull(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId);

// Stores the merge the person chose (input: summaryId, expectedLocalRevision,
// content) as the summary's next local revision and, when the sync choice
// allows it, queues it with the conflict versions it resolves, in their
// order. scope is the confirmed choice's; a missing or different one fails
// with summary_resolution_choice_required. Returns the record as written.
Result<protocol::Value> psResolve(const Context& ctx, personalSummaryLease& lease, const protocol::Value& input,
                                  const std::optional<ChoiceScope>& scope);

// Deletes the owned cloud copy of summaryId at the revision the service
// reports (get, then delete), and only then marks the local summary
// cloud-deleted; its in-flight uploads keep only their receipts. Fails with
// summary_delete_choice_required or matching_binding_required (409) before
// anything is sent. Returns the service's answer to the delete.
Result<protocol::Value> psDeleteCloud(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId,
                                      const std::optional<ChoiceScope>& scope);

// Brings the recorded sync choice to the lease's binding: {"state":"local"}
// without a connection; a declined choice made before any binding is bound to
// this endpoint; an unset choice adopts the one the service stores (and
// answers the local status), or answers {"state":"unset","promptNeeded":true}
// when the service stores none; any other choice runs a sync pass.
Result<protocol::Value> psOnBinding(const Context& ctx, personalSummaryLease& lease);

}  // namespace nimbra::native
