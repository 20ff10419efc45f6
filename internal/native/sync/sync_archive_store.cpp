// The archive sync database: access, the stored archive choice, the settings
// view and the job reads, checks and state changes of the upload pass.
#include "native/sync/sync_archive_store.h"

#include <algorithm>

#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/upload/upload_settings.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value defaultArchiveChoice() {
    protocol::OrderedObject choice;
    choice.set("choiceId", Value());
    choice.set("enabled", false);
    choice.set("targetAccountId", Value());
    choice.set("archiveSessionIds", Value(protocol::Array{}));
    choice.set("scopeIds", Value(protocol::Object{}));
    choice.set("revision", Value(protocol::Number{"0"}));
    return Value(std::move(choice));
}

fault::Error unavailable() { return fault::Error("archive_sync_original_snapshot_unavailable", 409); }

constexpr const char* kJobById = "SELECT * FROM sync_jobs WHERE id=? AND owner_id=? AND endpoint=?";

}  // namespace

bool archiveJobEnded(std::string_view state) {
    return state == "deleted" || state == "expired" || state == "local-deleted";
}

Result<Value> archiveUploadChoice(const Context& ctx, const Database* db, const std::string& owner,
                                  const std::string& endpoint) {
    if (db == nullptr) return defaultArchiveChoice();
    auto row =
        TRY(oneMap(ctx, *db, "SELECT body_json FROM sync_choices WHERE owner_id=? AND endpoint=?", {owner, endpoint}));
    if (!row) return defaultArchiveChoice();
    auto body = protocol::Parse(text(column(*row, "body_json")));
    if (!body || !body->isAnyObject()) return fail("archive_sync_choice_invalid", 409);
    return std::move(*body);
}

Value archiveJobView(const Row& row) {
    protocol::OrderedObject view;
    view.set("id", cellValue(column(row, "id")));
    view.set("archiveSessionId", cellValue(column(row, "archive_id")));
    view.set("sourceRevision", cellValue(column(row, "source_revision")));
    view.set("targetAccountId", cellValue(column(row, "target_id")));
    view.set("scopeId", cellValue(column(row, "scope_id")));
    view.set("state", cellValue(column(row, "state")));
    view.set("chunkCount", cellValue(column(row, "chunk_count")));
    view.set("updatedAt", cellValue(column(row, "updated_at")));
    view.set("error", cellValue(column(row, "error_code")));
    return Value(std::move(view));
}

Result<Value> ArchiveUpload::Settings(const Context& ctx) const {
    protocol::OrderedObject view;
    TRY(access(ctx, std::nullopt, "", Access::Read, false,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   Value choice = TRY(archiveUploadChoice(ctx, db, owner, endpoint()));
                   std::vector<std::string> stopped;
                   protocol::Array jobs;
                   if (db != nullptr) {
                       const Value* scopes = choice.find("scopeIds");
                       if (auto object = scopes ? ObjectOrNone(*scopes) : std::nullopt)
                           for (const auto& [archiveId, scopeId] : object->object()) {
                               if (!scopeId.isString()) continue;
                               auto found = TRY(oneMap(ctx, *db,
                                                       "SELECT 1 FROM sync_jobs WHERE owner_id=? AND endpoint=? AND "
                                                       "archive_id=? AND scope_id=? AND state='deleted' LIMIT 1",
                                                       {owner, endpoint(), archiveId, scopeId.string()}));
                               if (found) stopped.push_back(archiveId);
                           }
                       for (const Row& row : TRY(rowsMaps(ctx, *db,
                                                          "SELECT * FROM sync_jobs WHERE owner_id=? AND endpoint=? "
                                                          "ORDER BY created_at DESC,rowid DESC LIMIT 100",
                                                          {owner, endpoint()})))
                           jobs.push_back(archiveJobView(row));
                   }
                   std::sort(stopped.begin(), stopped.end());
                   view.set("nimbraId", owner.empty() ? Value() : Value(owner));
                   view.set("endpoint", endpoint());
                   view.set("choice", std::move(choice));
                   view.set("stoppedArchiveSessionIds", syncTextArray(stopped));
                   view.set("queue", Value(std::move(jobs)));
                   view.set("localOnly", true);
                   return {};
               }));
    return Value(std::move(view));
}

Result<Row> ArchiveUpload::job(const Context& ctx, const std::string& id, const ChoiceScope& expected) const {
    std::optional<Row> found;
    TRY(access(ctx, expected, expected.Owner, Access::Read, false,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   if (db == nullptr) return std::unexpected(unavailable());
                   found = TRY(oneMap(ctx, *db, kJobById, {id, owner, endpoint()}));
                   return {};
               }));
    if (!found) return std::unexpected(unavailable());
    return std::move(*found);
}

Result<void> ArchiveUpload::allowed(const Context& ctx, const Row& job, const ChoiceScope& expected) const {
    const UploadCloudQuery query{.TargetAccountID = text(column(job, "target_id")), .ID = text(column(job, "id"))};
    if (TRY(uploadPendingDelete(ctx, store(), "archive", expected, query)))
        return fail("cloud_delete_result_unresolved", 409);

    const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), expected));
    const std::string archiveId = text(column(job, "archive_id"));
    const auto& sessions = privacy.settings.sessionIds;
    if (privacy.owner != text(column(job, "owner_id")) || !privacy.settings.includeFullConversations ||
        std::find(sessions.begin(), sessions.end(), archiveId) == sessions.end())
        return fail("upload_privacy_conversation_scope_not_allowed", 409);

    return access(ctx, expected, expected.Owner, Access::Read, false,
                  [&](const Database* db, const std::string& owner) -> Result<void> {
                      if (db == nullptr) return std::unexpected(unavailable());
                      const Value choice = TRY(archiveUploadChoice(ctx, db, owner, endpoint()));
                      const Value* scopes = choice.find("scopeIds");
                      const Value* scopeId = scopes && scopes->isAnyObject() ? scopes->find(archiveId) : nullptr;
                      const auto selected = syncTextList(choice, "archiveSessionIds").value_or(
                          std::vector<std::string>{});
                      auto stored = TRY(oneMap(ctx, *db, kJobById, {column(job, "id"), owner, endpoint()}));
                      if (!syncIsTrue(choice, "enabled") ||
                          !syncSameValue(choice, "targetAccountId", column(job, "target_id")) ||
                          scopeId == nullptr || *scopeId != cellValue(column(job, "scope_id")) ||
                          std::find(selected.begin(), selected.end(), archiveId) == selected.end() || !stored ||
                          archiveJobEnded(text(column(*stored, "state"))))
                          return fail("archive_sync_scope_changed", 409);
                      return {};
                  });
}

Result<Value> ArchiveUpload::mark(const Context& ctx, const Row& job, const ChoiceScope& expected,
                                  const std::string& state, const std::optional<std::string>& code) const {
    Value view;
    TRY(access(ctx, expected, expected.Owner, Access::Write, false,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   if (db == nullptr) return std::unexpected(unavailable());
                   const Cell& id = column(job, "id");
                   auto stored = TRY(oneMap(ctx, *db, kJobById, {id, owner, endpoint()}));
                   if (!stored) return std::unexpected(unavailable());
                   const std::string current = text(column(*stored, "state"));
                   if (archiveJobEnded(current) || (current == "ready" && state == "unknown")) {
                       view = archiveJobView(*stored);
                       return {};
                   }
                   const std::string now = localNow();
                   const Cell error = code ? Cell(*code) : Cell();
                   TRY(rowsMaps(ctx, *db,
                                "UPDATE sync_jobs SET state=?,error_code=?,updated_at=? WHERE id=? AND owner_id=? AND "
                                "endpoint=?",
                                {state, error, now, id, owner, endpoint()}));
                   if (state == "ready" || state == "deleted" || state == "expired")
                       TRY(rowsMaps(ctx, *db, "DELETE FROM sync_chunks WHERE job_id=?", {id}));
                   Row changed = std::move(*stored);
                   changed.insert_or_assign("state", state);
                   changed.insert_or_assign("error_code", error);
                   changed.insert_or_assign("updated_at", now);
                   view = archiveJobView(changed);
                   return {};
               }));
    return view;
}

}  // namespace nimbra::native
