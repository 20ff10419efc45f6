// The ingress side of a work session's deletion: delivery receipts that point
// at the session's observations and deliveries of its host session still
// queued become cancelled receipts, so no late or repeated delivery can bring
// the deleted work back.
#pragma once

#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

// The two tables of the observation ingress queue, created together.
inline constexpr std::string_view kHostIngressSchema =
    "CREATE TABLE IF NOT EXISTS host_observation_ingress(owner_id TEXT NOT NULL,delivery_id TEXT NOT NULL,"
    "payload_json TEXT NOT NULL,exclusions_json TEXT NOT NULL,created_at TEXT NOT NULL,"
    "PRIMARY KEY(owner_id,delivery_id));\n"
    "CREATE TABLE IF NOT EXISTS host_observation_receipts(owner_id TEXT NOT NULL,delivery_id TEXT NOT NULL,"
    "payload_digest TEXT NOT NULL,observation_id TEXT NOT NULL,delivered_at TEXT NOT NULL,"
    "PRIMARY KEY(owner_id,delivery_id));";

// Inside the caller's history write transaction, before the work's rows go:
// empties the receipts of the work's observations and turns the queued
// deliveries of the owner's host session into cancelled receipts (existing
// receipts kept), removing them from the queue. Does nothing in a database
// that never had the queue.
Result<void> deleteHostIngressWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const std::string& workId, const std::string& host,
                                     const std::string& sessionId);

}  // namespace nimbra::native
