// The work pass and the sending of one work operation: status, claim, store.
// An unknown outcome is settled from the status; a store the status shows
// never applied goes again under its own operation id, so it applies once.
#include <set>

#include "identityformat/control_values.h"
#include "native/connection/connection.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_work_prepare.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_work.h"
#include "native/values/record_values.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kStatusPath = "/v2/account-work/status";
constexpr std::string_view kPutPath = "/v2/account-work/put";
// The highest status revision a claim may take: it writes that plus one.
constexpr uint64_t kMaxClaimRevision = 9007199254740990ULL;
constexpr int64_t kWorkPage = 100;

bool isTrue(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isBool() && v->asBool();
}

bool sameValue(const Value& object, std::string_view key, const Cell& cell) {
    const Value* v = object.find(key);
    return v != nullptr && *v == cellValue(cell);
}

bool finalState(const std::string& state) {
    return state == "stored" || state == "blocked-size" || state == "local-deleted" || state == "superseded" ||
           state == "deleted";
}

void setMember(Value& view, std::string key, Value value) {
    if (view.isOrdered()) view.ordered().set(std::move(key), std::move(value));
    else if (view.isObject()) view.object().insert_or_assign(std::move(key), std::move(value));
}

Value notSynced(const std::string& workId, const fault::Error& error) {
    protocol::OrderedObject item;
    item.set("workId", workId);
    item.set("state", "not-synced");
    item.set("error", runtimeErrorCode(error));
    return Value(std::move(item));
}

fault::Error mismatch() { return fault::Error("work_sync_receipt_mismatch", 409); }

}  // namespace

Result<Value> WorkUpload::Flush(const Context& ctx, const std::string& workId) const {
    auto lane = TRY(acquirePrivateSync(ctx, &PrivateSync::of(runtime_)));
    return flush(ctx, {}, workId);
}

Result<Value> WorkUpload::flush(const Context& ctx, UploadMarkers markers, const std::string& workId) const {
    if (!optionalID(workId)) return fail("work_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    markers.scope = scope;
    const Value settings = TRY(Settings(ctx));
    const Value* nimbraId = settings.find("nimbraId");
    const bool sameOwner = nimbraId && nimbraId->isString() ? nimbraId->string() == scope.Owner
                                                            : scope.Owner.empty();
    if (!sameOwner) return fail("work_sync_identity_changed", 409);
    const Value* choice = settings.find("choice");
    if (choice == nullptr || !isTrue(*choice, "enabled")) {
        protocol::OrderedObject answer;
        answer.set("state", "not-selected");
        answer.set("items", Value(protocol::Array{}));
        answer.set("networkStarted", false);
        return Value(std::move(answer));
    }

    std::vector<std::string> ids;
    if (!workId.empty()) {
        ids.push_back(workId);
    } else {
        if (const Value* list = choice->find("workIds"); list && list->isArray()) {
            bool texts = true;
            for (const Value& id : list->array()) texts = texts && id.isString();
            if (texts)
                for (const Value& id : list->array()) ids.push_back(id.string());
        }
        if (isTrue(*choice, "includeFutureWork")) {
            const Value* selectedAt = choice->find("selectedAt");
            std::string after;
            while (true) {
                const Value page = TRY(
                    WorkList(ctx, store(), WorkQuery{.nimbraId = scope.Owner, .limit = kWorkPage, .after = after}));
                if (const Value* items = page.find("items"); items && items->isArray())
                    for (const Value& work : items->array()) {
                        const std::string* id = work.findString("workId");
                        if (id && uploadAfter(work.find("startedAt"), selectedAt)) ids.push_back(*id);
                    }
                const std::string* next = page.findString("nextAfter");
                // A cursor that does not move would list the same page forever.
                if (next == nullptr || next->empty() || *next == after) break;
                after = *next;
            }
        }
    }
    const std::string target = [&] {
        const std::string* t = choice->findString("targetAccountId");
        return t ? *t : std::string();
    }();

    protocol::Array items;
    std::set<std::string> handled;
    for (const std::string& id : ids) {
        if (!handled.insert(id).second) continue;
        const UploadCloudQuery query{.TargetAccountID = target, .WorkID = id};
        if (TRY(uploadPendingDelete(ctx, store(), "work", scope, query))) {
            Value settled = TRY(deleteCloud(ctx, scope, true, query));
            const std::string* state = settled.findString("state");
            if (state && *state == "unknown") {
                items.push_back(std::move(settled));
                continue;
            }
        }
        std::set<std::string> resumed;
        while (true) {
            if (ctx.cancelled()) return std::unexpected(contextError());
            auto prepared = Prepare(ctx, markers, id);
            if (!prepared) {
                items.push_back(notSynced(id, prepared.error()));
                break;
            }
            const std::string* operationId = prepared->findString("operationId");
            if (operationId == nullptr || operationId->empty() || !resumed.insert(*operationId).second) break;
            auto sent = Resume(ctx, markers, *operationId);
            if (!sent) {
                items.push_back(notSynced(id, sent.error()));
                break;
            }
            const std::string* state = sent->findString("state");
            const bool again = state && (*state == "stored" || *state == "superseded");
            items.push_back(std::move(*sent));
            if (!again) break;
        }
    }
    protocol::OrderedObject answer;
    answer.set("state", "processed");
    answer.set("items", Value(std::move(items)));
    return Value(std::move(answer));
}

Result<Value> WorkUpload::Resume(const Context& ctx, const UploadMarkers& markers,
                                 const std::string& operationId) const {
    if (!identityformat::controlUUID(Value(operationId))) return fail("work_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    Row job = TRY(this->job(ctx, operationId, scope.Owner, scope));

    const UploadCloudQuery query{.TargetAccountID = text(column(job, "target_id")),
                                 .WorkID = text(column(job, "work_id"))};
    if (TRY(uploadPendingDelete(ctx, store(), "work", scope, query))) {
        const Value settled = TRY(deleteCloud(ctx, scope, true, query));
        const std::string* state = settled.findString("state");
        if (state && *state == "unknown") {
            Value view = workJobView(job);
            setMember(view, "state", "unknown");
            setMember(view, "error", "cloud_delete_result_unresolved");
            setMember(view, "reconciliationRequired", true);
            return view;
        }
        job = TRY(this->job(ctx, operationId, scope.Owner, scope));
    }
    if (finalState(text(column(job, "state")))) return workJobView(job);
    TRY(allowed(ctx, job, scope));

    const ConnectionCallOptions options{.AccountID = text(column(job, "target_id")), .ExpectedScope = scope};
    auto status = runtime_.Call(ctx, kStatusPath, workStatusBody(job), options);
    if (!status) return unknown(ctx, job, scope, status.error());
    if (!workUploadStatus(*status, job, false)) return unknown(ctx, job, scope, mismatch());

    const std::string state = *status->findString("state");
    const Value revision = *status->find("revision");
    const std::string* lastOperation = status->findString("lastOperationId");
    if (state == "stored" && lastOperation && *lastOperation == operationId) {
        const bool sameRevision = std::holds_alternative<std::monostate>(column(job, "revision")) ||
                                  revision.number().text == std::to_string(integer(column(job, "revision")));
        if (!sameValue(*status, "scopeId", column(job, "scope_id")) || !sameRevision)
            return unknown(ctx, job, scope, mismatch());
        Value view = TRY(mark(ctx, job, scope, "stored", std::nullopt));
        setMember(view, "revision", revision);
        return view;
    }
    if (state == "deleted" && sameValue(*status, "scopeId", column(job, "scope_id")))
        return mark(ctx, job, scope, "deleted", std::nullopt);
    const std::string current = text(column(job, "state"));
    if (!std::holds_alternative<std::monostate>(column(job, "expected_revision")) ||
        (current != "prepared" && current != "unknown")) {
        // A claimed store the service never applied: the copy still stands at
        // the revision the claim expected (a store of this operation would
        // have moved it). The service applies a store once per operation id,
        // so the same request goes again.
        if (current == "unknown" && (state == "absent" || state == "stored") &&
            revision.number().text == std::to_string(integer(column(job, "expected_revision"))))
            return put(ctx, job, scope);
        Value view = TRY(mark(ctx, job, scope, "unknown", "work_sync_original_receipt_unresolved"));
        setMember(view, "originalOperationRetained", true);
        setMember(view, "reconciliationRequired", true);
        return view;
    }
    const uint64_t statusRevision = std::stoull(revision.number().text);
    if (statusRevision > kMaxClaimRevision) return fail("work_sync_revision_invalid", 409);

    auto [claimed, won] = TRY(claim(ctx, job, scope, static_cast<int64_t>(statusRevision)));
    if (!won) {
        Value view = workJobView(claimed);
        setMember(view, "reconciliationRequired", true);
        return view;
    }
    if (auto ok = allowed(ctx, claimed, scope); !ok) return unknown(ctx, claimed, scope, ok.error());
    return put(ctx, claimed, scope);
}

Result<Value> WorkUpload::put(const Context& ctx, const Row& claimed, const ChoiceScope& pinned) const {
    auto body = workPutBody(claimed);
    const Value* data = body ? body->find("data") : nullptr;
    const std::string* dataOwner = data ? data->findString("nimbraId") : nullptr;
    const std::string* dataWork = data ? data->findString("workId") : nullptr;
    if (!dataOwner || *dataOwner != text(column(claimed, "owner_id")) || !dataWork ||
        *dataWork != text(column(claimed, "work_id")))
        return unknown(ctx, claimed, pinned, fault::Error("work_sync_original_operation_changed", 409));

    ConnectionCallOptions options{.AccountID = text(column(claimed, "target_id")), .ExpectedScope = pinned};
    options.LocalUpload.DataTypes = workPutDataTypes(*data);
    auto stored = runtime_.Call(ctx, kPutPath, *body, options);
    if (!stored) {
        if (stored.error().code() == "account_work_owner_deleted")
            return mark(ctx, claimed, pinned, "deleted", "account_work_owner_deleted");
        return unknown(ctx, claimed, pinned, stored.error());
    }
    if (!workUploadStatus(*stored, claimed, true)) return unknown(ctx, claimed, pinned, mismatch());
    return mark(ctx, claimed, pinned, "stored", std::nullopt);
}

Result<std::pair<Row, bool>> WorkUpload::claim(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                               int64_t statusRevision) const {
    std::optional<std::pair<Row, bool>> out;
    TRY(queue(
        ctx, Access::Write, text(column(job, "owner_id")), pinned,
        [&](const Database* db, const std::string& owner) -> Result<void> {
            if (db == nullptr) return fail("work_sync_original_operation_unavailable", 409);
            const Value choice = TRY(workUploadChoice(ctx, db, owner, endpoint()));
            auto scope = TRY(oneMap(ctx, *db,
                                    "SELECT * FROM work_sync_scopes WHERE owner_id=? AND endpoint=? AND work_id=?",
                                    {owner, endpoint(), column(job, "work_id")}));
            auto stored = TRY(oneMap(ctx, *db, "SELECT * FROM work_sync_jobs WHERE id=? AND owner_id=? AND endpoint=?",
                                     {column(job, "id"), owner, endpoint()}));
            if (!stored || !scope || !isTrue(choice, "enabled") ||
                !sameValue(choice, "targetAccountId", column(job, "target_id")) ||
                column(*scope, "scope_id") != column(job, "scope_id") ||
                !sameValue(choice, "choiceId", column(*scope, "choice_id")) ||
                integer(column(*scope, "blocked")) != 0 || column(*stored, "data_json") != column(job, "data_json"))
                return fail("work_sync_scope_changed", 409);
            const std::string state = text(column(*stored, "state"));
            if ((state != "prepared" && state != "unknown") ||
                !std::holds_alternative<std::monostate>(column(*stored, "expected_revision"))) {
                out.emplace(std::move(*stored), false);
                return {};
            }
            auto other = TRY(oneMap(ctx, *db,
                                    "SELECT id FROM work_sync_jobs WHERE owner_id=? AND endpoint=? AND work_id=? AND "
                                    "scope_id=? AND state='unknown' AND id<>?",
                                    {owner, endpoint(), column(job, "work_id"), column(job, "scope_id"),
                                     column(job, "id")}));
            if (other) return fail("work_sync_prior_operation_unresolved", 409);
            const std::string now = localNow();
            TRY(rowsMaps(ctx, *db,
                         "UPDATE work_sync_jobs SET expected_revision=?,revision=?,state='unknown',error_code=NULL,"
                         "updated_at=? WHERE id=? AND owner_id=? AND endpoint=?",
                         {statusRevision, statusRevision + 1, now, column(job, "id"), owner, endpoint()}));
            Row claimed = std::move(*stored);
            claimed.insert_or_assign("expected_revision", statusRevision);
            claimed.insert_or_assign("revision", statusRevision + 1);
            claimed.insert_or_assign("state", std::string("unknown"));
            claimed.insert_or_assign("error_code", Cell());
            claimed.insert_or_assign("updated_at", now);
            out.emplace(std::move(claimed), true);
            return {};
        }));
    return std::move(*out);
}

Result<Value> WorkUpload::unknown(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                  const fault::Error& cause) const {
    std::string code(cause.code());
    if (code.empty() || code == "internal_error") code = "work_sync_unavailable";
    const bool unsent = std::holds_alternative<std::monostate>(column(job, "expected_revision")) &&
                        text(column(job, "state")) == "prepared";
    Value view = TRY(mark(ctx, job, pinned, unsent ? "prepared" : "unknown", code));
    const std::string* state = view.findString("state");
    if (state && *state == "unknown") setMember(view, "originalOperationRetained", true);
    return view;
}

}  // namespace nimbra::native
