// The check the service applies to a contribution preview request: which
// events of one's own, which of their fields, for which purposes. Stateless;
// any thread may call it.
#pragma once

#include <array>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::contributions {

inline constexpr std::string_view kInvalidPreview = "invalid_contribution_preview";

// The fields a contribution projection may select, in their order.
inline constexpr std::array<std::string_view, 14> ProjectionFields = {
    "eventType", "actorId", "role",    "interventionTypes", "scopeVersion", "reportedOutcome", "feedback",
    "scope",     "title",   "summary", "time",              "caseId",       "taskId",          "participationId"};

// Succeeds for exactly {sourceRefs, purposes}: 1 to 128 source references of
// exactly {kind "case-event" or "task-event", id UUID, eventVersion the number
// 1, payloadHash 64 lower-case hex, fields 2 to 14 distinct projection fields
// naming "eventType" and "actorId"}, and 1 or 2 distinct purposes "honor" or
// "requester-history". Texts of a source reference may be held as UTF-16
// units. Anything else fails with invalid_contribution_preview (400).
Result<void> ValidatePreview(const protocol::Value& input);

}  // namespace nimbra::contributions
