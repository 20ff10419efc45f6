// The upload privacy gate's shared checks: the credential test of a value and
// the one query shape of public account reads. (The gate itself is
// checkUpload of ServiceConnection.)
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// The six kinds of local data the gate knows.
inline constexpr std::string_view kUploadDataTypes[] = {"history-metadata", "environment-versions", "work-summary",
                                                        "work-content",     "work-artifact",        "full-conversation"};

// Fails with local_work_credentials_excluded (409) when the redactor finds a
// credential in the value (other exclusions pass), or with the redactor's
// failure. The value is not changed.
Result<void> connectionNoCredentials(const protocol::Value& value);
// The same check over a value already in its local-data encoding (as
// localdata::Encode writes it), without encoding it again.
Result<void> connectionNoCredentialsJSON(std::string_view encoded);

// Whether the path is a public account read (an account's ids, credentials or
// posts list, or by-id of an identity number) with exactly one "?" and a query
// of "after" and/or "limit" (1 to 50), each once, "after" in the list's form.
bool connectionPublicAccountQuery(std::string_view path);

}  // namespace nimbra::native
