// The work sync database: access, the stored work choice, the settings view
// and the job reads and state changes of the upload pass.
#include "native/sync/sync_work_store.h"

#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/upload/upload_cloud.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value defaultWorkChoice() {
    protocol::OrderedObject choice;
    choice.set("choiceId", Value());
    choice.set("enabled", false);
    choice.set("targetAccountId", Value());
    choice.set("workIds", Value(protocol::Array{}));
    choice.set("includeExisting", false);
    choice.set("includeFutureWork", false);
    choice.set("restoreWorkIds", Value(protocol::Array{}));
    choice.set("excludedWorkIds", Value(protocol::Array{}));
    choice.set("selectedAt", Value());
    return Value(std::move(choice));
}

bool isTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

// A choice member compared exactly with a column: same JSON type and value.
bool sameValue(const Value& object, std::string_view key, const Cell& cell) {
    const Value* v = object.find(key);
    return v != nullptr && *v == cellValue(cell);
}

fault::Error unavailable() {
    return fault::Error("work_sync_original_operation_unavailable", 409);
}

}  // namespace

Result<Value> workUploadChoice(const Context& ctx, const Database* db, const std::string& owner,
                               const std::string& endpoint) {
    if (db == nullptr) return defaultWorkChoice();
    auto row = TRY(
        oneMap(ctx, *db, "SELECT body_json FROM work_sync_choices WHERE owner_id=? AND endpoint=?", {owner, endpoint}));
    if (!row) return defaultWorkChoice();
    auto body = protocol::Parse(text(column(*row, "body_json")));
    if (!body || !body->isAnyObject()) return fail("work_sync_choice_invalid", 409);
    return std::move(*body);
}

Value workJobView(const Row& row) {
    protocol::OrderedObject view;
    view.set("operationId", cellValue(column(row, "id")));
    view.set("workId", cellValue(column(row, "work_id")));
    view.set("targetAccountId", cellValue(column(row, "target_id")));
    view.set("scopeId", cellValue(column(row, "scope_id")));
    view.set("revision", cellValue(column(row, "revision")));
    view.set("state", cellValue(column(row, "state")));
    view.set("error", cellValue(column(row, "error_code")));
    view.set("updatedAt", cellValue(column(row, "updated_at")));
    return Value(std::move(view));
}

Result<void> WorkUpload::queue(const Context& ctx, Access access, const std::string& requestedOwner,
                               const std::optional<ChoiceScope>& expected, const workQueueOperation& op) const {
    return this->access(ctx, expected, requestedOwner, access, false, op);
}

Result<Value> WorkUpload::Settings(const Context& ctx) const {
    protocol::OrderedObject view;
    TRY(queue(ctx, Access::Read, "", std::nullopt, [&](const Database* db, const std::string& owner) -> Result<void> {
        Value choice = TRY(workUploadChoice(ctx, db, owner, endpoint()));
        protocol::Array sources;
        protocol::Array jobs;
        if (db != nullptr) {
            for (const Row& row : TRY(rowsMaps(ctx, *db,
                                               "SELECT work_id AS workId,blocked FROM work_sync_scopes WHERE "
                                               "owner_id=? AND endpoint=?",
                                               {owner, endpoint()}))) {
                protocol::OrderedObject source;
                source.set("workId", cellValue(column(row, "workId")));
                source.set("blocked", integer(column(row, "blocked")) != 0);
                sources.emplace_back(std::move(source));
            }
            for (const Row& row : TRY(rowsMaps(ctx, *db,
                                               "SELECT * FROM work_sync_jobs WHERE owner_id=? AND endpoint=? ORDER "
                                               "BY updated_at DESC LIMIT 100",
                                               {owner, endpoint()})))
                jobs.push_back(workJobView(row));
        }
        view.set("nimbraId", owner.empty() ? Value() : Value(owner));
        view.set("endpoint", endpoint());
        view.set("choice", std::move(choice));
        view.set("sources", Value(std::move(sources)));
        view.set("queue", Value(std::move(jobs)));
        view.set("localOnly", true);
        return {};
    }));
    return Value(std::move(view));
}

Result<Row> WorkUpload::job(const Context& ctx, const std::string& id, const std::string& requestedOwner,
                            const ChoiceScope& expected) const {
    std::optional<Row> found;
    TRY(queue(ctx, Access::Read, requestedOwner, expected,
              [&](const Database* db, const std::string& owner) -> Result<void> {
                  if (db == nullptr) return std::unexpected(unavailable());
                  found = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_jobs WHERE id=? AND owner_id=? AND endpoint=?",
                                     {id, owner, endpoint()}));
                  return {};
              }));
    if (!found) return std::unexpected(unavailable());
    return std::move(*found);
}

Result<void> WorkUpload::allowed(const Context& ctx, const Row& job, const ChoiceScope& expected) const {
    UploadCloudQuery query{.TargetAccountID = text(column(job, "target_id")), .WorkID = text(column(job, "work_id"))};
    if (TRY(uploadPendingDelete(ctx, store(), "work", expected, query)))
        return fail("cloud_delete_result_unresolved", 409);
    return queue(
        ctx, Access::Read, text(column(job, "owner_id")), expected,
        [&](const Database* db, const std::string& owner) -> Result<void> {
            if (db == nullptr) return std::unexpected(unavailable());
            Value choice = TRY(workUploadChoice(ctx, db, owner, endpoint()));
            auto scope = TRY(oneMap(ctx, *db,
                                    "SELECT * FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND "
                                    "work_id=?",
                                    {owner, endpoint(), column(job, "work_id")}));
            auto stored = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_jobs WHERE id=? AND owner_id=? AND endpoint=?",
                                     {column(job, "id"), owner, endpoint()}));
            if (!scope || !stored || !isTrue(choice, "enabled") ||
                !sameValue(choice, "targetAccountId", column(job, "target_id")) ||
                column(job, "scope_id") != column(*scope, "scope_id") ||
                !sameValue(choice, "choiceId", column(*scope, "choice_id")) || integer(column(*scope, "blocked")) != 0)
                return fail("work_sync_scope_changed", 409);
            const std::string state = text(column(*stored, "state"));
            if (state == "local-deleted" || state == "deleted" || state == "superseded" || state == "blocked-size")
                return fail("work_sync_scope_changed", 409);
            for (std::string_view name : {"data_json", "scope_id", "target_id"})
                if (column(*stored, name) != column(job, name))
                    return fail("work_sync_original_operation_changed", 409);
            return {};
        });
}

Result<Value> WorkUpload::mark(const Context& ctx, const Row& job, const ChoiceScope& expected,
                               const std::string& state, const std::optional<std::string>& code) const {
    Value view;
    TRY(queue(
        ctx, Access::Write, text(column(job, "owner_id")), expected,
        [&](const Database* db, const std::string& owner) -> Result<void> {
            if (db == nullptr) return std::unexpected(unavailable());
            const Cell& id = column(job, "id");
            auto stored = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_jobs WHERE id=? AND owner_id=? AND endpoint=?",
                                     {id, owner, endpoint()}));
            if (!stored) return std::unexpected(unavailable());
            const std::string current = text(column(*stored, "state"));
            if (current == "local-deleted" || current == "deleted" || (current == "stored" && state != "deleted")) {
                view = workJobView(*stored);
                return {};
            }
            const std::string now = localNow();
            const Cell error = code ? Cell(*code) : Cell();
            TRY(rowsMaps(ctx, *db,
                         "UPDATE work_sync_jobs SET state=?,error_code=?,updated_at=? WHERE id=? AND owner_id=? "
                         "AND endpoint=?",
                         {state, error, now, id, owner, endpoint()}));
            const std::vector<Cell> scope{owner, endpoint(), column(job, "work_id"), column(job, "scope_id")};
            if (state == "stored") {
                std::vector<Cell> args{column(job, "source_token")};
                args.insert(args.end(), scope.begin(), scope.end());
                TRY(rowsMaps(ctx, *db,
                             "UPDATE work_sync_scopes SET last_token=? WHERE owner_id=? AND endpoint=? AND "
                             "work_id=? AND scope_id=?",
                             args));
            } else if (state == "deleted") {
                TRY(rowsMaps(ctx, *db,
                             "UPDATE work_sync_scopes SET blocked=1 WHERE owner_id=? AND endpoint=? AND "
                             "work_id=? AND scope_id=?",
                             scope));
            }
            Row changed = std::move(*stored);
            changed.insert_or_assign("state", state);
            changed.insert_or_assign("error_code", error);
            changed.insert_or_assign("updated_at", now);
            view = workJobView(changed);
            return {};
        }));
    return view;
}

}  // namespace nimbra::native
