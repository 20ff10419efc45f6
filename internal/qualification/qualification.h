// The checks the service applies to a qualification v2 query (which evidence
// to evaluate for whom) and to a permission plan. Stateless; any thread may
// call them.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::qualification {

inline constexpr std::string_view kInvalidQuery = "invalid_qualification_v2_query";
inline constexpr std::string_view kInvalidPlan = "invalid_qualification_permission_request";

// The subject a plan's query is checked under.
inline constexpr std::string_view kPlaceholderSubject = "XQID0000000000000000000000000000";

// The query of text (read strictly; numbers keep their text) completed with
// its defaults: includeSimulation false, evidence {} and its five lists [].
// Nothing else is changed. Fails with invalid_qualification_v2_query (400)
// for text that is not one JSON object, a missing or unknown member, or a
// member of the wrong form.
Result<protocol::Value> ParseQueryV2(std::string_view text);

// The plan of {taskId, expiresAt, participationIds?, externalReviewRefs?}
// with both lists present: a UUID task, an expiry that is a real UTC time
// (seconds optional, a final Z; never compared with now), lists that pass the
// query check, and at least one item in them. Fails with
// invalid_qualification_permission_request (400).
Result<protocol::Value> parsePlan(const protocol::Value& input);

}  // namespace nimbra::qualification
