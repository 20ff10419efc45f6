// The two reads around summarising one work session: the pending page of what
// no summary or review covers yet, and the export document of everything the
// work history keeps of the session. Both read history.sqlite and never write.
#pragma once

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/history/history_read.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The export document's format name.
inline constexpr std::string_view kWorkExportFormat = "nimbra-local-work-v1";

// The uncovered observations of query.workId after the greater of the latest
// summary and the review cursor, at most limit (0: 100, at most 200), with the
// summaryInput that a summary of exactly this page must carry. Fails with
// local_work_input_invalid (400), local_work_unavailable (409) and the owner
// lookup's codes.
Result<protocol::Value> WorkPending(const Context& ctx, const Store& store, WorkQuery query);

// The whole retained work session as one "nimbra-local-work-v1" document,
// never paged. Fails as WorkPending.
Result<protocol::Value> WorkExport(const Context& ctx, const Store& store, WorkQuery query);

}  // namespace nimbra::native
