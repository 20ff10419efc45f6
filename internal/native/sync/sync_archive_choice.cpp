// The person's reviewed archive sync choice: validation, the replay rules,
// the checks of an enabled choice against the upload privacy settings, the
// service's accounts and the local archive, and the one write of the choice
// with the sessions' scope ids.
#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/archive/archive_read.h"
#include "native/history/history_store.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/upload/upload_settings.h"
#include "native/values/record_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The largest stored revision that may still grow by one.
constexpr int64_t kMaxRevision = 9007199254740991;

fault::Error invalid() { return fault::Error("archive_sync_input_invalid", 409); }

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The checked session ids, repeats dropped with the first place kept.
Result<std::vector<std::string>> validate(const ArchiveUploadChoice& in) {
    if (!identityformat::controlUUID(Value(in.ChoiceID)) || !in.ArchiveSessionIDs || in.ArchiveSessionIDs->size() > 500)
        return std::unexpected(invalid());
    const std::vector<std::string> restore = in.RestoreArchiveSessionIDs.value_or(std::vector<std::string>{});
    if (restore.size() > 500) return std::unexpected(invalid());
    if (!in.TargetAccountID.empty() && !identityformat::controlUUID(Value(in.TargetAccountID)))
        return std::unexpected(invalid());
    if (in.Enabled && (in.TargetAccountID.empty() || in.ArchiveSessionIDs->empty())) return std::unexpected(invalid());
    for (const std::string& id : *in.ArchiveSessionIDs)
        if (!identityformat::controlUUID(Value(id))) return std::unexpected(invalid());
    std::vector<std::string> sessions = syncDistinct(*in.ArchiveSessionIDs);
    for (const std::string& id : restore)
        if (!contains(sessions, id)) return std::unexpected(invalid());
    return sessions;
}

// A revision stored as a JSON number; anything else counts as 0.
int64_t storedRevision(const Value& choice) {
    const Value* v = choice.find("revision");
    return v != nullptr && v->isNumber() ? integer(*v) : 0;
}

}  // namespace

Result<Value> ArchiveUpload::ChooseReviewed(const Context& ctx, const std::optional<ChoiceScope>& expected,
                                            const ArchiveUploadChoice& input, const UploadMarkers& markers) const {
    if (!expected || expected->Owner.empty()) return fail("native_connection_choice_required", 409);
    const ChoiceScope& scope = *expected;
    const std::vector<std::string> sessions = TRY(validate(input));
    const std::vector<std::string> restore = input.RestoreArchiveSessionIDs.value_or(std::vector<std::string>{});

    Value previous;
    TRY(access(ctx, scope, scope.Owner, Access::Read, false,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   previous = TRY(archiveUploadChoice(ctx, db, owner, endpoint()));
                   return {};
               }));
    const Value* previousEnabled = previous.find("enabled");
    const std::string previousTarget = syncText(previous, "targetAccountId");
    const std::vector<std::string> previousSessions =
        syncTextList(previous, "archiveSessionIds").value_or(std::vector<std::string>{});
    const bool same = previousEnabled != nullptr && previousEnabled->isBool() &&
                      previousEnabled->asBool() == input.Enabled && previousTarget == input.TargetAccountID &&
                      syncSameMultiset(previousSessions, sessions);

    const std::string* previousId = previous.findString("choiceId");
    if (previousId != nullptr && *previousId == input.ChoiceID) {
        const auto previousRestore = syncTextList(previous, "restoreArchiveSessionIds");
        if (same && previousRestore && *previousRestore == restore) return Settings(ctx);
        return fail("archive_sync_original_choice_changed", 409);
    }
    if (same && restore.empty()) return Settings(ctx);

    if (input.Enabled) {
        const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), scope));
        const auto& allowed = privacy.settings.sessionIds;
        if (privacy.owner != scope.Owner || !privacy.settings.includeFullConversations ||
            !std::all_of(sessions.begin(), sessions.end(),
                         [&](const std::string& id) { return contains(allowed, id); }))
            return fail("upload_privacy_conversation_scope_not_allowed", 409);
        TRY(syncCheckAccountTarget(ctx, runtime_, scope, input.TargetAccountID));
        for (const std::string& id : sessions) {
            Value session =
                TRY(ArchiveDescribe(ctx, store(), ArchiveQuery{.nimbraId = scope.Owner, .archiveSessionId = id}));
            if (!session.isAnyObject()) return fail("local_archive_session_unavailable", 409);
        }
    }

    Value answer;
    TRY(access(ctx, scope, scope.Owner, Access::Write, true,
               [&](const Database* db, const std::string& owner) -> Result<void> {
                   const Value current = TRY(archiveUploadChoice(ctx, db, owner, endpoint()));
                   if (!connectionEqual(current, previous)) return fail("archive_sync_choice_changed", 409);

                   protocol::Object scopeIds;
                   if (previousTarget == input.TargetAccountID)
                       if (const Value* kept = previous.find("scopeIds"))
                           if (auto object = ObjectOrNone(*kept)) scopeIds = std::move(object->object());
                   const bool wasEnabled = syncIsTrue(previous, "enabled");
                   for (const std::string& id : sessions) {
                       auto kept = scopeIds.find(id);
                       bool stopped = false;
                       if (kept != scopeIds.end() && kept->second.isString())
                           stopped = TRY(oneMap(ctx, *db,
                                                "SELECT 1 FROM sync_jobs WHERE owner_id=? AND endpoint=? AND "
                                                "archive_id=? AND scope_id=? AND state='deleted' LIMIT 1",
                                                {owner, endpoint(), id, kept->second.string()}))
                                         .has_value();
                       const bool fresh = kept == scopeIds.end() || contains(restore, id) ||
                                          (!stopped && (!wasEnabled || !contains(previousSessions, id)));
                       if (fresh) scopeIds.insert_or_assign(id, Value(TRY(identityformat::RandomUUID())));
                   }

                   const int64_t revision = storedRevision(previous);
                   if (revision >= kMaxRevision) return fail("archive_sync_choice_invalid", 409);
                   protocol::OrderedObject choice;
                   choice.set("choiceId", input.ChoiceID);
                   choice.set("enabled", input.Enabled);
                   choice.set("targetAccountId",
                              input.TargetAccountID.empty() ? Value() : Value(input.TargetAccountID));
                   choice.set("archiveSessionIds", syncTextArray(sessions));
                   choice.set("restoreArchiveSessionIds", syncTextArray(restore));
                   choice.set("scopeIds", Value(std::move(scopeIds)));
                   choice.set("revision", Value(protocol::Number{std::to_string(revision + 1)}));
                   Value stored(std::move(choice));
                   TRY(rowsMaps(ctx, *db,
                                "INSERT INTO sync_choices(owner_id,endpoint,body_json) VALUES(?,?,?) ON "
                                "CONFLICT(owner_id,endpoint) DO UPDATE SET body_json=excluded.body_json",
                                {owner, endpoint(), jsJSON(stored)}));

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

}  // namespace nimbra::native
