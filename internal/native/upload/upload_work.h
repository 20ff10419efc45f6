// The service side of a work upload: the check of a work account status
// document, and the status and store requests under /v2/account-work/.
#pragma once

#include <string>
#include <vector>

#include "fault/fault.h"
#include "native/store/sqlite.h"
#include "protocol/json.h"

namespace nimbra::native {

// Nothing when answer speaks about the copy that job (a work_sync_jobs row;
// target_id, work_id and owner_id are enough without accepted) names, and,
// with accepted, shows the store of that job (id, scope_id, revision);
// otherwise work_sync_receipt_mismatch (409). Members are compared exactly:
// another JSON type never matches, a revision must be a base-10 integer in
// [0, 2^53).
Result<void> workUploadStatus(const protocol::Value& answer, const Row& job, bool accepted);

// The body of the status request of a job: {workId}.
protocol::Value workStatusBody(const Row& job);
// The body of the store request of a claimed job, members in the order the
// service reads them, data being the stored document as JSON. Fails with
// work_sync_original_operation_changed (409) when the stored document is not
// one JSON object.
Result<protocol::Value> workPutBody(const Row& job);
// The local-upload data types a store of the document declares.
std::vector<std::string> workPutDataTypes(const protocol::Value& data);

}  // namespace nimbra::native
