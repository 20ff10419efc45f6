// The capsule query check: the inputs of the capsule read tools checked member
// by member, with their defaults filled. Pure; any thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::capsules {

inline constexpr std::string_view kInvalidQuery = "invalid_capsule_query";
inline constexpr std::string_view kInvalidReceipt = "invalid_capsule_receipt";

// The checked members of one query of kind "read", "uses" (or "uses-query"),
// "query", "preview", "receipt", "versions", "permissions" (or
// "permissions-query") or "permission-read", as an object map: every given
// member normalised (texts trimmed where trimmed, integers as integers, a
// preview's payload as its canonical ordered record) and every absent member
// with a default set to it. Fails (400) with invalid_capsule_receipt for a
// refused receipt, invalid_capsule_v2_payload for a refused preview, and
// invalid_capsule_query for everything else: raw that is not one JSON value,
// an unknown kind, any refused member, a "uses" without capsuleId or caseId.
Result<protocol::Value> ParseRequestV2(std::string_view kind, std::string_view raw);

// The check itself, under the kind's own name.
Result<protocol::Value> parseInput(std::string_view raw, std::string_view kind);

}  // namespace nimbra::capsules
