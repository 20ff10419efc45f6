// Cancelled uploads of locally deleted work and archived sessions.
#include "native/deletion/deletion_queue.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "native/values/record_values.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

Result<void> cancelQueued(const Context& ctx, const std::string& path, const Store& store, const std::string& owner,
                          const std::string& sourceId, bool archive) {
    if (::chmod(path.c_str(), 0600) != 0) return failPlain("chmod " + path + ": " + std::string(std::strerror(errno)));
    auto db = TRY(openSQLite(path, Access::Write));
    TRY(db.exec("BEGIN IMMEDIATE"));
    const auto edits = [&]() -> Result<void> {
        const std::string& endpoint = store.endpoint();
        if (archive) {
            TRY(rowsMaps(ctx, db,
                         "DELETE FROM sync_chunks WHERE job_id IN (SELECT id FROM sync_jobs WHERE owner_id=? AND "
                         "endpoint=? AND archive_id=?)",
                         {owner, endpoint, sourceId}));
            TRY(rowsMaps(ctx, db,
                         "UPDATE sync_jobs SET state='local-deleted',updated_at=? WHERE owner_id=? AND endpoint=? AND "
                         "archive_id=?",
                         {localNow(), owner, endpoint, sourceId}));
        } else {
            TRY(rowsMaps(ctx, db,
                         "UPDATE work_sync_jobs SET state='local-deleted',data_json='null' WHERE owner_id=? AND "
                         "endpoint=? AND work_id=?",
                         {owner, endpoint, sourceId}));
            TRY(rowsMaps(ctx, db, "UPDATE work_sync_scopes SET blocked=1 WHERE owner_id=? AND endpoint=? AND work_id=?",
                         {owner, endpoint, sourceId}));
        }
        return db.exec("COMMIT");
    };
    auto result = edits();
    (void)db.exec("ROLLBACK");  // a no-op after the commit
    return result;
}

}  // namespace

Result<void> cancelDeletedSourceQueueWithin(const Context& ctx, const Store& store, const std::string& owner,
                                            const std::string& sourceId, bool archive) {
    const std::string path =
        joinPath(store.directory(), archive ? "conversation-archive/sync.sqlite" : "work-history/sync.sqlite");
    const std::string code = archive ? "local_archive_queue_cancel_failed" : "local_work_queue_cancel_failed";
    auto found = exists(path);
    if (!found) return std::unexpected(fault::Error::wrapCoded(code, 409, std::move(found).error()));
    if (!*found) return {};
    auto cancelled = cancelQueued(ctx, path, store, owner, sourceId, archive);
    if (!cancelled) return std::unexpected(fault::Error::wrapCoded(code, 409, std::move(cancelled).error()));
    return {};
}

}  // namespace nimbra::native
