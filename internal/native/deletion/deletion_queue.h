// Cancelling what private sync queued for upload from a source that was
// deleted locally: the queue databases sync.sqlite of work-history and of
// conversation-archive.
#pragma once

#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "native/store/store.h"

namespace nimbra::native {

// Runs inside the caller's write section. For an archived session (archive
// true) drops the queued snapshot chunks of its jobs and marks the jobs
// "local-deleted"; for a work session drops the queued bodies of its jobs,
// marks them "local-deleted" and blocks its scope. Only rows of owner and the
// store's endpoint change, in one BEGIN IMMEDIATE transaction of the queue
// database, which is left alone when it does not exist. Any failure is
// local_archive_queue_cancel_failed or local_work_queue_cancel_failed (409)
// wrapping its cause, and nothing of the queue changes.
Result<void> cancelDeletedSourceQueueWithin(const Context& ctx, const Store& store, const std::string& owner,
                                            const std::string& sourceId, bool archive);

}  // namespace nimbra::native
