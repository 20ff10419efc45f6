// The ingress side of a work session's deletion: delivery receipts that point
// at the session's observations and deliveries of its host session still
// queued become cancelled receipts, so no late or repeated delivery can bring
// the deleted work back.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/history/history_ingress.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

// Inside the caller's history write transaction, before the work's rows go:
// empties the receipts of the work's observations and turns the queued
// deliveries of the owner's host session into cancelled receipts (existing
// receipts kept), removing them from the queue. Does nothing in a database
// that never had the queue.
Result<void> deleteHostIngressWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const std::string& workId, const std::string& host,
                                     const std::string& sessionId);

}  // namespace nimbra::native
