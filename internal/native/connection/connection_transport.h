// The wire rules of every service request: which paths and queries may be
// sent, the answer size limits, and how a refusal of the service is read.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/connection/connection.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest answer bodies, in bytes.
inline constexpr std::size_t kConnectionAnswerLimit = 1'048'576;
inline constexpr std::size_t kConnectionExportLimit = 2'097'152;
inline constexpr std::size_t kConnectionReceiptLimit = 32'768;
// The one path whose answers may be as large as kConnectionExportLimit.
inline constexpr std::string_view kConnectionExportPath = "/v2/account-archives/export";
// Longest Retry-After honoured: 365 days.
inline constexpr int64_t kMaxRetryAfterSeconds = 31'536'000;

// Whether the query part of the path may be sent with the method: always
// without "?", else only GET of a recruitment receipt read, a community quota
// read or a public account query.
bool connectionAllowedQuery(std::string_view path, std::string_view method);

// The path rule (method empty means POST): a path under /v1/, /v2/ or
// /.well-known/, without "#", whose query the method allows. Else
// native_api_path_invalid (409).
Result<void> connectionPathRule(std::string_view path, std::string_view method);

// The refusal of an answer with a status outside 2xx: its error code (or
// request_failed), and for 429, 503 or community_restricted the accepted
// Retry-After (1 to 9 digits, 1 to 365 days) with the time it allows a retry,
// and the normalised seven-member quota.
ConnectionHTTPFailure connectionServiceError(long status, const protocol::Value& answer,
                                             const std::optional<std::string>& retryAfter,
                                             std::chrono::system_clock::time_point now);

// The seven-member quota of an answer's quota member, or none when its shape
// is not exactly right.
std::optional<protocol::Value> connectionQuota(const protocol::Value* quota);

// Whether a 401 or 403 with this code means the credential sent is dead.
bool connectionDeadSessionCode(std::string_view code);

}  // namespace nimbra::native
