// The person's reviewed work sync choice: validation, the checks against the
// upload level, the service's accounts and the local works, the one write of
// the choice and the work scopes, and the accounts list.
#include <algorithm>
#include <map>

#include "identity/control_values.h"
#include "identity/sign.h"
#include "native/connection/connection.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "native/identity/identity_context.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_privacy.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kAccountsPath = "/v2/account-archives/accounts";

fault::Error invalid() { return fault::Error("work_sync_input_invalid", 409); }

bool isTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

// A stored boolean equal to b; anything else differs.
bool sameBool(const Value& object, std::string_view key, bool b) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool() == b;
}

std::string textMember(const Value& object, std::string_view key) {
    const std::string* v = object.findString(key);
    return v ? *v : std::string();
}

// A stored list of texts; missing, not a list or holding anything else: none.
std::optional<std::vector<std::string>> textList(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    if (v == nullptr || !v->isArray()) return std::nullopt;
    std::vector<std::string> out;
    for (const Value& entry : v->array()) {
        if (!entry.isString()) return std::nullopt;
        out.push_back(entry.string());
    }
    return out;
}

Value textArray(const std::vector<std::string>& items) {
    protocol::Array out;
    for (const std::string& item : items) out.emplace_back(item);
    return Value(std::move(out));
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool validWorkId(const std::string& id) { return !id.empty() && protocol::TextLength(id) <= 512; }

Result<void> validate(const WorkUploadChoice& in) {
    if (!identity::controlUUID(Value(in.choiceId))) return std::unexpected(invalid());
    if (!in.workIds || in.workIds->size() > 500) return std::unexpected(invalid());
    const std::vector<std::string> restore = in.restoreWorkIds.value_or(std::vector<std::string>{});
    if (restore.size() > 500) return std::unexpected(invalid());
    if (!in.targetAccountId.empty() && !identity::controlUUID(Value(in.targetAccountId)))
        return std::unexpected(invalid());
    if (in.enabled && (in.targetAccountId.empty() || (in.workIds->empty() && !in.includeFutureWork)))
        return std::unexpected(invalid());
    for (const std::string& id : *in.workIds)
        if (!validWorkId(id)) return std::unexpected(invalid());
    for (const std::string& id : restore)
        if (!validWorkId(id) || !contains(*in.workIds, id)) return std::unexpected(invalid());
    return {};
}

// The ids in order, each once.
std::vector<std::string> distinct(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const std::string& id : ids)
        if (!contains(out, id)) out.push_back(id);
    return out;
}

}  // namespace

bool workChoiceSame(const Value& stored, const WorkUploadChoice& input) {
    if (!sameBool(stored, "enabled", input.enabled)) return false;
    if (textMember(stored, "targetAccountId") != input.targetAccountId) return false;
    if (!sameBool(stored, "includeExisting", input.includeExisting)) return false;
    if (!sameBool(stored, "includeFutureWork", input.includeFutureWork)) return false;
    std::map<std::string, int> counts;
    for (const std::string& id : textList(stored, "workIds").value_or(std::vector<std::string>{})) ++counts[id];
    for (const std::string& id : input.workIds.value_or(std::vector<std::string>{}))
        if (--counts[id] < 0) return false;
    return std::all_of(counts.begin(), counts.end(), [](const auto& entry) { return entry.second == 0; });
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
        const auto previousRestore = textList(previous, "restoreWorkIds");
        const Value stored = previousRestore ? textArray(*previousRestore) : Value();
        if (same && connectionEqual(stored, textArray(restore))) return Settings(ctx);
        return fail("work_sync_original_choice_changed", 409);
    }
    if (same && restore.empty()) return Settings(ctx);

    std::vector<std::pair<std::string, Value>> works;
    if (input.enabled) {
        const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), scope));
        if (privacy.owner != scope.Owner || privacy.settings.level == kLevelLocalOnly)
            return fail("local_upload_type_not_allowed", 409);
        Value accounts = TRY(runtime_.Call(ctx, kAccountsPath, Value(protocol::OrderedObject{}),
                                           ConnectionCallOptions{.ExpectedScope = scope}));
        const std::string* subject = accounts.findString("subjectId");
        bool found = false;
        if (const Value* list = accounts.find("accounts"); subject != nullptr && *subject == scope.Owner && list &&
                                                           list->isArray())
            for (const Value& entry : list->array()) {
                auto account = uploadObject(entry);
                if (!account) continue;
                const std::string* id = account->findString("accountId");
                const std::string* at = account->findString("endpoint");
                if (id && at && *id == input.targetAccountId && *at == endpoint()) found = true;
            }
        if (!found) return fail("account_target_unavailable", 409);
        for (const std::string& id : distinct(workIds)) {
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
                   const bool sameTarget = textMember(previous, "targetAccountId") == input.targetAccountId;
                   const std::vector<std::string> previousWorks =
                       textList(previous, "workIds").value_or(std::vector<std::string>{});

                   std::vector<std::string> excluded =
                       textList(previous, "excludedWorkIds").value_or(std::vector<std::string>{});
                   for (const std::string& id : previousWorks)
                       if (!contains(workIds, id) && !contains(excluded, id)) excluded.push_back(id);
                   std::erase_if(excluded, [&](const std::string& id) { return contains(workIds, id); });

                   const bool keepFuture = sameTarget && isTrue(previous, "enabled") &&
                                           isTrue(previous, "includeFutureWork") && input.includeFutureWork;
                   const Value* previousSelected = previous.find("selectedAt");
                   Value selectedAt = keepFuture && previousSelected ? *previousSelected : Value(localNow());

                   protocol::OrderedObject choice;
                   choice.set("choiceId", input.choiceId);
                   choice.set("enabled", input.enabled);
                   choice.set("workIds", textArray(workIds));
                   choice.set("includeExisting", input.includeExisting);
                   choice.set("includeFutureWork", input.includeFutureWork);
                   choice.set("restoreWorkIds", textArray(restore));
                   choice.set("excludedWorkIds", textArray(excluded));
                   choice.set("selectedAt", std::move(selectedAt));
                   if (!input.targetAccountId.empty()) choice.set("targetAccountId", input.targetAccountId);
                   Value stored(std::move(choice));
                   TRY(rowsMaps(ctx, *db,
                                "INSERT INTO work_sync_choices(owner_id,endpoint,body_json) VALUES(?,?,?) ON "
                                "CONFLICT(owner_id,endpoint) DO UPDATE SET body_json=excluded.body_json",
                                {owner, endpoint(), jsJSON(stored)}));

                   const char* move =
                       "UPDATE work_sync_scopes SET choice_id=? WHERE owner_id=? AND endpoint=? AND work_id=?";
                   if (sameTarget && input.includeFutureWork && isTrue(previous, "includeFutureWork") &&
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
                            (isTrue(previous, "enabled") && contains(previousWorks, id) &&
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
                           {owner, endpoint(), id, input.choiceId, TRY(identity::RandomUUID()), sequence, environment,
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
    wakePrivateSync(markers, runtime_.privateSync());
    return answer;
}

Result<Value> WorkUpload::Accounts(const Context& ctx, const UploadMarkers& markers) const {
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    return runtime_.Call(ctx, kAccountsPath, Value(protocol::OrderedObject{}),
                         ConnectionCallOptions{.ExpectedScope = scope});
}

}  // namespace nimbra::native
