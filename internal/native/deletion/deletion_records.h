// The local records of the service deletion requests a host adapter prepared
// or observed for the person: nimbra-deletion-records.json in the data
// directory, kept for every identity and endpoint, read and written only
// through the three host methods local.deletion.*.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::string_view kDeletionRecordsFile = "nimbra-deletion-records.json";
inline constexpr std::size_t kMaxDeletionRecords = 128;
inline constexpr std::size_t kMaxDeletionRecordBytes = 524288;

// local.deletion.list (read lock), local.deletion.observe and
// local.deletion.rememberPreview (write lock) on the raw params object of the
// host request: the list object, or the stored record. Fails with
// native_host_params_invalid or invalid_request (400) for params that are no
// object or carry an unknown member, and with local_deletion_record_invalid,
// local_recovery_required, local_deletion_identity_changed,
// local_deletion_request_changed or local_deletion_archive_full (409). The
// file is written only at the very end, in one atomic step.
Result<protocol::Value> hostDeletionCall(const Context& ctx, const Store& store, std::string_view method,
                                         std::string_view params);

// The one JSON object of a regular file of at most limit bytes, opened without
// following a symbolic link and examined on the open descriptor; nothing when
// the file is missing and that is allowed. A missing required file and other
// failures of the file system pass through; any other kind of entry, a larger
// file or content that is not one object is local_deletion_record_invalid.
Result<std::optional<protocol::Value>> hostDeletionRead(const std::string& path, std::size_t limit,
                                                        bool missingAllowed);

// The directory's identity number, certified by the genesis proof of its
// identity document; local_recovery_required while an initialization or reset
// journal exists.
Result<std::string> hostDeletionIdentity(const std::string& directory);

// The record file's document ({version 1, records []} when missing), checked
// whole.
Result<protocol::Value> hostDeletionArchive(const std::string& directory);

// Whether the value is a valid deletion record, a valid deletion intent, or a
// safe integer (a plain decimal integer from 0 to 2^53 - 1).
bool hostDeletionRecord(const protocol::Value& value);
bool hostDeletionIntent(const protocol::Value& value);
bool hostDeletionInteger(const protocol::Value& value);

}  // namespace nimbra::native
