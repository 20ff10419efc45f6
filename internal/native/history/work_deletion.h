// Deleting one work session of the local work history with everything it
// owns, and the preview of what such a deletion removes.
#pragma once

#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/history/history_read.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Removes the owner's work session query.workId: its ingress rows are settled,
// its learning rows retired, then its observations, summaries, summary state,
// environment versions, capture scope and session row deleted, and last its
// queued uploads cancelled in work-history/sync.sqlite, whose transaction
// commits before the one of history.sqlite. Answers {workId, nimbraId,
// deleted, hostOriginalsAffected, conversationArchiveAffected}. Fails with
// local_work_input_invalid (400), local_work_unavailable (404),
// local_work_queue_cancel_failed and the codes of historyWrite (409); any
// failure leaves history.sqlite as it was. A failure after the queue committed
// is logged as a warning naming the work, whose uploads then stay blocked.
Result<protocol::Value> deleteWork(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& scope,
                                   const WorkQuery& query);

// What deleting the session named by query (workId, else host and sessionId)
// would remove: {nimbraId, workId, host, sessionId, title, observationCount,
// summaryCount, environmentCount, experienceCount}; nothing when there is no
// such session or no database. Reads only.
Result<std::optional<protocol::Value>> workDeletePreview(const Context& ctx, const Store& store,
                                                         const WorkQuery& query);

namespace testhooks {
// Called inside deleteWork after the queue committed and before history.sqlite
// does; a false answer fails the deletion there.
inline bool (*beforeWorkDeletionCommit)() = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
