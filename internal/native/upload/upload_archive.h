// The service side of an archive snapshot upload: the checks of the status
// answer and of the archive document the service describes a copy with.
#pragma once

#include <cstdint>
#include <set>

#include "fault/fault.h"
#include "native/store/sqlite.h"
#include "protocol/json.h"

namespace nimbra::native {

// Nothing when document describes the copy of job (a sync_jobs row): its id,
// owner, "Private" visibility, selection and title (white space at both ends
// ignored), and, with ready, state "ready" and the job's chunk count; else
// archive_sync_receipt_mismatch (409). Values are compared exactly.
Result<void> archiveUploadDocument(const protocol::Value& document, const Row& job, bool ready);

// The sequences of the chunks the service holds, when answer is a status of
// job: its id, one of the five states, storedSequences a list of distinct
// safe integers below the chunk count (empty unless uploading or ready), and
// the archive document of an uploading or ready copy; else
// archive_sync_receipt_mismatch (409).
Result<std::set<int64_t>> archiveUploadStatus(const protocol::Value& answer, const Row& job);

}  // namespace nimbra::native
