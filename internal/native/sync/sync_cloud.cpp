// The deletion of the sync engines' own cloud copies: which local scope a
// work deletion blocks, and the local clean-up of each engine once the
// service confirmed it.
#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_work_store.h"

namespace nimbra::native {

using protocol::Value;

Result<Value> WorkUpload::deleteCloud(const Context& ctx, const std::optional<ChoiceScope>& scope, bool reconcileOnly,
                                      const UploadCloudQuery& query) const {
    if (!scope) return fail("native_connection_choice_required", 409);
    std::string localScopeId;
    TRY(queue(ctx, Access::Read, scope->Owner, scope, [&](const Database* db, const std::string& owner) -> Result<void> {
        if (db == nullptr) return {};
        const Value choice = TRY(workUploadChoice(ctx, db, owner, endpoint()));
        if (syncText(choice, "targetAccountId") != query.TargetAccountID || !choice.findString("targetAccountId"))
            return {};
        auto row = TRY(oneMap(ctx, *db, "SELECT scope_id FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND work_id=?",
                              {owner, endpoint(), query.WorkID}));
        if (row) localScopeId = text(column(*row, "scope_id"));
        return {};
    }));
    const auto cleanup = [&](const Value& receipt, const Value* recorded) -> Result<void> {
        std::string block;
        if (const std::string* given = receipt.isAnyObject() ? receipt.findString("scopeId") : nullptr;
            given != nullptr && !given->empty())
            block = *given;
        else if (recorded == nullptr)
            return fail("cloud_delete_scope_unresolved", 409);
        else if (recorded->isString())
            block = recorded->string();
        if (block.empty()) return {};
        return queue(ctx, Access::Write, scope->Owner, scope, [&](const Database* db, const std::string& owner) -> Result<void> {
            if (db == nullptr) return {};
            const Value choice = TRY(workUploadChoice(ctx, db, owner, endpoint()));
            if (choice.findString("targetAccountId") && syncText(choice, "targetAccountId") == query.TargetAccountID)
                TRY(rowsMaps(ctx, *db,
                             "UPDATE work_sync_scopes SET blocked=1 WHERE owner_id=? AND endpoint=? AND work_id=? AND "
                             "scope_id=?",
                             {owner, endpoint(), query.WorkID, block}));
            TRY(rowsMaps(ctx, *db,
                         "UPDATE work_sync_jobs SET state='deleted',data_json='null' WHERE owner_id=? AND endpoint=? AND "
                         "work_id=? AND target_id=? AND scope_id=?",
                         {owner, endpoint(), query.WorkID, query.TargetAccountID, block}));
            return {};
        });
    };
    return uploadCloudDelete(ctx, runtime_, "work", scope, reconcileOnly, localScopeId, query, cleanup);
}

Result<Value> WorkUpload::DeleteCloudReviewed(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                              const UploadCloudQuery& query) const {
    return deleteCloud(ctx, scope, false, query);
}

Result<Value> ArchiveUpload::deleteCloud(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                         bool reconcileOnly, const UploadCloudQuery& query) const {
    const auto cleanup = [&](const Value&, const Value*) -> Result<void> {
        return access(ctx, scope, scope->Owner, Access::Write, false,
                      [&](const Database* db, const std::string& owner) -> Result<void> {
                          if (db == nullptr) return {};
                          const std::vector<Cell> job{query.ID, owner, endpoint(), query.TargetAccountID};
                          TRY(rowsMaps(ctx, *db,
                                       "DELETE FROM sync_chunks WHERE job_id IN (SELECT id FROM sync_jobs WHERE id=? "
                                       "AND owner_id=? AND endpoint=? AND target_id=?)",
                                       job));
                          std::vector<Cell> args{localNow()};
                          args.insert(args.end(), job.begin(), job.end());
                          TRY(rowsMaps(ctx, *db,
                                       "UPDATE sync_jobs SET state='deleted',updated_at=? WHERE id=? AND owner_id=? AND "
                                       "endpoint=? AND target_id=?",
                                       args));
                          return {};
                      });
    };
    return uploadCloudDelete(ctx, runtime_, "archive", scope, reconcileOnly, "", query, cleanup);
}

Result<Value> ArchiveUpload::DeleteCloudReviewed(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                                 const UploadCloudQuery& query) const {
    return deleteCloud(ctx, scope, false, query);
}

}  // namespace nimbra::native
