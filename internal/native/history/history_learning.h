// The learning tables of the work history (review cursor, lease and snapshot;
// the private experience library): their creation, the learning side of a
// work's deletion and the reviewed-through sequence. Each runs on a connection
// the caller opened and takes no lock of its own.
#pragma once

#include <cstdint>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

// Whether the database has a table (or virtual table) of that name.
Result<bool> historyTableExists(const Context& ctx, const Database& db, const std::string& name);

// Creates the eight learning tables when absent and gives an older
// work_experience its basis column. Runs inside the caller's transaction.
Result<void> ensureWorkLearning(const Context& ctx, const Database& db);

// Retires every experience of owner whose current revision drew on workId,
// removes the revisions that did and the work's review rows. Does nothing in
// a database that never had the experience tables.
Result<void> deleteWorkLearningWithin(const Context& ctx, const Database& db, const std::string& owner,
                                      const std::string& workId);

// How far applied reviews have covered the work's observations; 0 without the
// cursor table or row. Only reads, so a read-only connection serves.
Result<int64_t> reviewedSequenceWithin(const Context& ctx, const Database& db, const std::string& workId);

}  // namespace nimbra::native
