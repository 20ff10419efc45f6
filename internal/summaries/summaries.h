// The check of a personal summary: the put request that carries one and the
// summary content inside it (generator, coverage, fragments, key messages).
// Pure functions; any thread may call them.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::summaries {

// The one failure of the package: invalid_personal_summary_request (400),
// whichever rule failed.
inline constexpr std::string_view kInvalidRequest = "invalid_personal_summary_request";

// Largest JSON encoding (EncodeJSON bytes) of one summary content.
inline constexpr std::size_t kMaxContentBytes = 65536;

// The checked request of an action: a new object with the request's members,
// content replaced by the checked content and resolveVersionIds defaulted to
// an empty list. The only action is "put"; any other action, or a request
// that is not an object, fails.
Result<protocol::Value> Parse(std::string_view action, const protocol::Value& request);

// The content itself when it is a valid summary content, else the failure.
Result<protocol::Value> parseContent(const protocol::Value& content);

}  // namespace nimbra::summaries
