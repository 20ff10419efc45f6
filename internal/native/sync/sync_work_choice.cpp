// The person's reviewed work sync choice: validation, the checks against the
// upload level, the service's accounts and the local works, the one write of
// the choice and the work scopes, and the accounts list.
#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "native/privacy/upload_privacy.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_settings.h"
#include "native/values/record_values.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error invalid() { return fault::Error("work_sync_input_invalid", 409); }

// A stored boolean equal to b; anything else differs.
bool sameBool(const Value& object, std::string_view key, bool b) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool() == b;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool validWorkId(const std::string& id) { return !id.empty() && protocol::TextLength(id) <= 512; }

Result<void> validate(const WorkUploadChoice& in) {
    if (!identityformat::controlUUID(Value(in.choiceId))) return std::unexpected(invalid());
    if (!in.workIds || in.workIds->size() > 500) return std::unexpected(invalid());
    const std::vector<std::string> restore = in.restoreWorkIds.value_or(std::vector<std::string>{});
    if (restore.size() > 500) return std::unexpected(invalid());
    if (!in.targetAccountId.empty() && !identityformat::controlUUID(Value(in.targetAccountId)))
        return std::unexpected(invalid());
    if (in.enabled && (in.targetAccountId.empty() || (in.workIds->empty() && !in.includeFutureWork)))
        return std::unexpected(invalid());
    for (const std::string& id : *in.workIds)
        if (!validWorkId(id)) return std::unexpected(invalid());
    for (const std::string& id : restore)
        if (!validWorkId(id) || !contains(*in.workIds, id)) return std::unexpected(invalid());
    return {};
}

}  // namespace

bool workChoiceSame(const Value& stored, const WorkUploadChoice& input) {
    if (!sameBool(stored, "enabled", input.enabled)) return false;
    if (syncText(stored, "targetAccountId") != input.targetAccountId) return false;
    if (!sameBool(stored, "includeExisting", input.includeExisting)) return false;
    if (!sameBool(stored, "includeFutureWork", input.includeFutureWork)) return false;
    return syncSameMultiset(syncTextList(stored, "workIds").value_or(std::vector<std::string>{}),
                            input.workIds.value_or(std::vector<std::string>{}));
}

Result<Value> WorkUpload::ChooseReviewed(const Context& ctx, const std::optional<ChoiceScope>& expected,
                                         const WorkUploadChoice& input, const UploadMarkers& markers) const {
    if (!expected || expected->Owner.empty()) return fail("native_connection_choice_required", 409);
    const ChoiceScope& scope = *expected;
    TRY(validate(input));
    const std::vector<std::string>& workIds = *input.workIds;
    const std::vector<std::string> restore = input.restoreWorkIds.value_or(std::vector<std::string>{});

    Value previous;
    TRY(queue(ctx, Access::Read, scope.Owner, scope, [&](const Database* db, const std::string& owner) -> Result<void> {
        previous = TRY(workUploadChoice(ctx, db, owner, endpoint()));
        return {};
    }));
    const bool same = workChoiceSame(previous, input);
    const std::string* previousId = previous.findString("choiceId");
    if (previousId != nullptr && *previousId == input.choiceId) {
        const auto previousRestore = syncTextList(previous, "restoreWorkIds");
        const Value stored = previousRestore ? syncTextArray(*previousRestore) : Value();
        if (same && connectionEqual(stored, syncTextArray(restore))) return Settings(ctx);
        return fail("work_sync_original_choice_changed", 409);
    }
    if (same && restore.empty()) return Settings(ctx);

    std::vector<std::pair<std::string, Value>> works;
    if (input.enabled) {
        const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), scope));
        if (privacy.owner != scope.Owner || privacy.settings.level == kLevelLocalOnly)
            return fail("local_upload_type_not_allowed", 409);
        TRY(syncCheckAccountTarget(ctx, runtime_, scope, input.targetAccountId));
        for (const std::string& id : syncDistinct(workIds)) {
            Value record = TRY(WorkGet(ctx, store(), WorkQuery{.nimbraId = scope.Owner, .workId = id, .limit = 1}));
            const Value* work = record.isAnyObject() ? record.find("work") : nullptr;
            if (work == nullptr) return fail("local_work_unavailable", 409);
            works.emplace_back(id, *work);
        }
    }

    Value answer;
    TRY(access(ctx, scope, scope.Owner, Access::Write, true,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   if (db == nullptr) return fail("local_identity_required", 409);
                   const Value current = TRY(workUploadChoice(ctx, db, owner, endpoint()));
                   if (!connectionEqual(current, previous)) return fail("work_sync_choice_changed", 409);
                   const bool sameTarget = syncText(previous, "targetAccountId") == input.targetAccountId;
                   const std::vector<std::string> previousWorks =
                       syncTextList(previous, "workIds").value_or(std::vector<std::string>{});

                   std::vector<std::string> excluded =
                       syncTextList(previous, "excludedWorkIds").value_or(std::vector<std::string>{});
                   for (const std::string& id : previousWorks)
                       if (!contains(workIds, id) && !contains(excluded, id)) excluded.push_back(id);
                   std::erase_if(excluded, [&](const std::string& id) { return contains(workIds, id); });

                   const bool keepFuture = sameTarget && syncIsTrue(previous, "enabled") &&
                                           syncIsTrue(previous, "includeFutureWork") && input.includeFutureWork;
                   const Value* previousSelected = previous.find("selectedAt");
                   Value selectedAt = keepFuture && previousSelected ? *previousSelected : Value(localNow());

                   protocol::OrderedObject choice;
                   choice.set("choiceId", input.choiceId);
                   choice.set("enabled", input.enabled);
                   choice.set("workIds", syncTextArray(workIds));
                   choice.set("includeExisting", input.includeExisting);
                   choice.set("includeFutureWork", input.includeFutureWork);
                   choice.set("restoreWorkIds", syncTextArray(restore));
                   choice.set("excludedWorkIds", syncTextArray(excluded));
                   choice.set("selectedAt", std::move(selectedAt));
                   if (!input.targetAccountId.empty()) choice.set("targetAccountId", input.targetAccountId);
                   Value stored(std::move(choice));
                   TRY(rowsMaps(ctx, *db,
                                "INSERT INTO work_sync_choices(owner_id,endpoint,body_json) VALUES(?,?,?) ON "
                                "CONFLICT(owner_id,endpoint) DO UPDATE SET body_json=excluded.body_json",
                                {owner, endpoint(), jsJSON(stored)}));

                   const char* move =
                       "UPDATE work_sync_scopes SET choice_id=? WHERE owner_id=? AND endpoint=? AND work_id=?";
                   if (sameTarget && input.includeFutureWork && syncIsTrue(previous, "includeFutureWork") &&
                       previousId != nullptr)
                       for (const Row& row : TRY(rowsMaps(ctx, *db,
                                                          "SELECT work_id FROM work_sync_scopes WHERE owner_id=? AND "
                                                          "endpoint=? AND choice_id=?",
                                                          {owner, endpoint(), *previousId}))) {
                           const std::string id = text(column(row, "work_id"));
                           if (contains(excluded, id) || contains(previousWorks, id)) continue;
                           TRY(rowsMaps(ctx, *db, move, {input.choiceId, owner, endpoint(), id}));
                       }

                   for (const auto& [id, work] : works) {
                       auto row = TRY(oneMap(ctx, *db,
                                             "SELECT * FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND "
                                             "work_id=?",
                                             {owner, endpoint(), id}));
                       const bool kept =
                           sameTarget && row && !contains(restore, id) &&
                           (integer(column(*row, "blocked")) != 0 ||
                            (syncIsTrue(previous, "enabled") && contains(previousWorks, id) &&
                             sameBool(previous, "includeExisting", input.includeExisting)));
                       if (kept) {
                           TRY(rowsMaps(ctx, *db, move, {input.choiceId, owner, endpoint(), id}));
                           continue;
                       }
                       int64_t sequence = 0, environment = 0, summary = 0;
                       if (!input.includeExisting) {
                           if (const Value* v = work.find("lastSequence")) sequence = integer(*v);
                           if (const Value* env = work.find("environmentVersion"); env && env->isAnyObject())
                               if (const Value* v = env->find("version")) environment = integer(*v);
                           if (const Value* v = work.find("summaryRevision")) summary = integer(*v);
                       }
                       TRY(rowsMaps(
                           ctx, *db,
                           "INSERT INTO work_sync_scopes(owner_id,endpoint,work_id,choice_id,scope_id,"
                           "baseline_sequence,baseline_environment,baseline_summary,include_existing,selected_at) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?) ON CONFLICT(owner_id,endpoint,work_id) DO UPDATE SET "
                           "choice_id=excluded.choice_id,scope_id=excluded.scope_id,"
                           "baseline_sequence=excluded.baseline_sequence,"
                           "baseline_environment=excluded.baseline_environment,"
                           "baseline_summary=excluded.baseline_summary,include_existing=excluded.include_existing,"
                           "selected_at=excluded.selected_at,last_token=NULL,blocked=0",
                           {owner, endpoint(), id, input.choiceId, TRY(identityformat::RandomUUID()), sequence, environment,
                            summary, int64_t(input.includeExisting ? 1 : 0), localNow()}));
                   }

                   protocol::OrderedObject out;
                   out.set("nimbraId", owner);
                   out.set("endpoint", endpoint());
                   out.set("choice", std::move(stored));
                   out.set("localOnly", true);
                   answer = Value(std::move(out));
                   return {};
               }));
    wakePrivateSync(markers, PrivateSync::of(runtime_));
    return answer;
}

Result<Value> WorkUpload::Accounts(const Context& ctx, const UploadMarkers& markers) const {
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    return runtime_.Call(ctx, kSyncAccountsPath, Value(protocol::OrderedObject{}),
                         ConnectionCallOptions{.ExpectedScope = scope});
}

}  // namespace nimbra::native
