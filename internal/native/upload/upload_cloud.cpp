// The calls on owned cloud copies and their journalled deletion.
#include "native/upload/upload_cloud.h"

#include "identityformat/control_values.h"
#include "native/connection/connection.h"
#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/upload/upload_lifecycle.h"
#include "native/upload/upload_work.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr int64_t kMaxSequence = 9007199254740991;

bool stateIn(const Value& answer, std::initializer_list<std::string_view> states) {
    const std::string* state = answer.isAnyObject() ? answer.findString("state") : nullptr;
    if (state == nullptr) return false;
    for (std::string_view s : states)
        if (*state == s) return true;
    return false;
}

Value unknownOutcome(const UploadCloudQuery& query, std::string_view code) {
    protocol::OrderedObject out;
    out.set("state", "unknown");
    out.set("id", query.ID);
    out.set("workId", query.WorkID);
    out.set("targetAccountId", query.TargetAccountID);
    out.set("error", std::string(code));
    out.set("originalOperationRetained", true);
    out.set("reconciliationRequired", true);
    return Value(std::move(out));
}

Value freshRecord(const Value& input, const std::string& owner, const std::string& localScopeId) {
    protocol::OrderedObject record;
    record.set("state", "unknown");
    record.set("input", input);
    record.set("owner", owner);
    record.set("createdAt", localNow());
    record.set("localScopeId", localScopeId);
    return Value(std::move(record));
}

bool cleanupPending(const Value& record) {
    const Value* v = record.find("cleanupPending");
    return v != nullptr && v->isBool() && v->asBool();
}

// One journal step under the write lock: the scope still current, the record
// read (none when missing), then step decides.
Result<void> journal(const Context& ctx, const Store& store, const ChoiceScope& scope, const std::string& key,
                     const std::function<Result<void>(const std::string& directory, const Value* record)>& step) {
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        Value record;
        const bool found = TRY(readJSON(connectionRecordPath(directory, key), record));
        return step(directory, found ? &record : nullptr);
    });
}

// Replaces the record with next only while it still is expected.
Result<void> rewrite(const Context& ctx, const Store& store, const ChoiceScope& scope, const std::string& key,
                     const Value& expected, const Value& next) {
    return journal(ctx, store, scope, key, [&](const std::string& directory, const Value* record) -> Result<void> {
        if (record == nullptr || !connectionEqual(*record, expected))
            return fail("cloud_delete_original_operation_changed", 409);
        return uploadNativeRecordWithin(directory, key, next);
    });
}

}  // namespace

Result<void> uploadCloudValidate(std::string_view kind, std::string_view action, const UploadCloudQuery& query) {
    const bool work = kind == "work";
    const auto invalid = [&] { return fail(work ? "work_sync_input_invalid" : "archive_sync_input_invalid", 409); };
    if (!identityformat::controlUUID(Value(query.TargetAccountID))) return invalid();
    if (protocol::TextLength(query.After) > 512) return invalid();
    if (query.Sequence < 0 || query.Sequence > kMaxSequence) return invalid();
    if (action == "list" && (query.Limit < 0 || query.Limit > (work ? 50 : 100))) return invalid();
    if (action == "get" || action == "export" || action == "delete") {
        if (work && (query.WorkID.empty() || protocol::TextLength(query.WorkID) > 512)) return invalid();
        if (!work && !identityformat::controlUUID(Value(query.ID))) return invalid();
    }
    return {};
}

Value uploadCloudBody(std::string_view kind, std::string_view action, const UploadCloudQuery& query) {
    const bool work = kind == "work";
    protocol::OrderedObject body;
    if (action == "list") {
        if (!query.After.empty()) body.set("after", query.After);
        if (query.Limit > 0) body.set("limit", Value(protocol::Number{std::to_string(query.Limit)}));
        else if (work) body.set("limit", Value(protocol::Number{"20"}));
    } else if (action == "get" || action == "status" || action == "delete") {
        if (work) body.set("workId", query.WorkID);
        else body.set("id", query.ID);
    } else if (action == "export") {
        body.set("id", query.ID);
        body.set("sequence", Value(protocol::Number{std::to_string(query.Sequence)}));
    }
    return Value(std::move(body));
}

Result<Value> uploadCloudCall(const Context& ctx, Runtime& runtime, std::string_view kind, std::string_view action,
                              const std::optional<ChoiceScope>& expected, const UploadCloudQuery& query) {
    TRY(uploadCloudValidate(kind, action, query));
    const ChoiceScope current = TRY(uploadChoiceScope(ctx, runtime.store()));
    if (expected && *expected != current) return fail("native_connection_selection_changed", 409);
    const std::string path =
        std::string(kind == "work" ? "/v2/account-work/" : "/v2/account-archives/") + std::string(action);
    return runtime.Call(ctx, path, uploadCloudBody(kind, action, query),
                        ConnectionCallOptions{.AccountID = query.TargetAccountID, .ExpectedScope = current});
}

Result<Value> uploadCloudDelete(const Context& ctx, Runtime& runtime, std::string_view kind,
                                const std::optional<ChoiceScope>& scope, bool reconcileOnly,
                                const std::string& localScopeId, const UploadCloudQuery& query,
                                const uploadCloudCleanup& cleanup) {
    TRY(uploadCloudValidate(kind, "delete", query));
    if (!scope || scope->Owner.empty()) return fail("native_connection_choice_required", 409);
    const Store& store = runtime.store();
    const std::string& owner = scope->Owner;
    const bool work = kind == "work";
    const std::string key = uploadCloudDeleteKey(store.endpoint(), owner, kind, query);
    const Value input = TRY(protocol::ToValue(query));

    Value prior;
    bool send = false;
    TRY(journal(ctx, store, *scope, key, [&](const std::string& directory, const Value* record) -> Result<void> {
        if (record != nullptr) {
            const std::string* recordOwner = record->isAnyObject() ? record->findString("owner") : nullptr;
            const Value* recordInput = record->isAnyObject() ? record->find("input") : nullptr;
            if (recordOwner == nullptr || *recordOwner != owner || recordInput == nullptr ||
                !connectionEqual(*recordInput, input))
                return fail("cloud_delete_original_operation_changed", 409);
            prior = *record;
            return {};
        }
        if (reconcileOnly) return fail("cloud_delete_original_operation_unavailable", 409);
        prior = freshRecord(input, owner, localScopeId);
        send = true;
        return uploadNativeRecordWithin(directory, key, prior);
    }));

    const Row statusJob{{"target_id", query.TargetAccountID}, {"work_id", query.WorkID}, {"owner_id", owner}};
    // The copy's status, checked; or the unknown outcome to answer.
    const auto readStatus = [&]() -> std::pair<std::optional<Value>, Value> {
        auto status = uploadCloudCall(ctx, runtime, kind, "status", *scope, query);
        if (!status) return {std::nullopt, unknownOutcome(query, runtimeErrorCode(status.error()))};
        if (work) {
            if (auto ok = workUploadStatus(*status, statusJob, false); !ok)
                return {std::nullopt, unknownOutcome(query, ok.error().code())};
        } else {
            const std::string* id = status->findString("id");
            if (id == nullptr || *id != query.ID || !stateIn(*status, {"absent", "uploading", "ready", "deleted", "expired"}))
                return {std::nullopt, unknownOutcome(query, "archive_sync_receipt_mismatch")};
        }
        return {std::move(*status), Value()};
    };
    // Journals a fresh "unknown" in place of the prior record; the delete is
    // then sent once more.
    const auto reopen = [&]() -> Result<void> {
        Value fresh = freshRecord(input, owner, localScopeId);
        TRY(rewrite(ctx, store, *scope, key, prior, fresh));
        prior = std::move(fresh);
        send = true;
        return {};
    };

    const bool confirmed = stateIn(prior, {"confirmed"});
    if (confirmed && !cleanupPending(prior)) {
        if (reconcileOnly) {
            protocol::OrderedObject superseded;
            superseded.set("state", "superseded");
            return Value(std::move(superseded));
        }
        auto [status, outcome] = readStatus();
        if (!status) return outcome;
        if (stateIn(*status, {"stored", "uploading", "ready"})) TRY(reopen());
    }

    Value receipt;
    if (!send && stateIn(prior, {"confirmed"})) {
        const Value* stored = prior.find("receipt");
        receipt = stored ? *stored : Value();
    } else if (!send) {
        auto [status, outcome] = readStatus();
        if (!status) return outcome;
        if (stateIn(*status, {"deleted", "absent", "expired"})) {
            if (work) {
                receipt = std::move(*status);
            } else {
                protocol::OrderedObject settled;
                settled.set("id", query.ID);
                settled.set("deleted", !stateIn(*status, {"absent"}));
                receipt = Value(std::move(settled));
            }
        } else if (reconcileOnly) {
            return unknownOutcome(query, "cloud_delete_result_unresolved");
        } else {
            // The delete of an earlier attempt never took effect: without a
            // new request the copy would stay and its uploads stay blocked.
            TRY(reopen());
        }
    }
    if (send) {
        auto answer = uploadCloudCall(ctx, runtime, kind, "delete", *scope, query);
        if (!answer) return unknownOutcome(query, runtimeErrorCode(answer.error()));
        receipt = std::move(*answer);
    }

    if (work) {
        if (!workUploadStatus(receipt, statusJob, false) || !stateIn(receipt, {"absent", "deleted"}))
            return unknownOutcome(query, "work_sync_receipt_mismatch");
    } else {
        const std::string* id = receipt.isAnyObject() ? receipt.findString("id") : nullptr;
        const Value* deleted = receipt.isAnyObject() ? receipt.find("deleted") : nullptr;
        if (id == nullptr || *id != query.ID || deleted == nullptr || !deleted->isBool())
            return unknownOutcome(query, "archive_sync_receipt_mismatch");
    }

    protocol::OrderedObject confirm;
    confirm.set("state", "confirmed");
    confirm.set("input", input);
    confirm.set("owner", owner);
    confirm.set("receipt", receipt);
    confirm.set("cleanupPending", true);
    const Value* priorScope = prior.find("localScopeId");
    if (priorScope != nullptr) confirm.set("localScopeId", *priorScope);
    Value record(std::move(confirm));
    TRY(rewrite(ctx, store, *scope, key, prior, record));

    TRY(cleanup(receipt, record.find("localScopeId")));

    Value finished = record;
    finished.ordered().set("cleanupPending", false);
    TRY(rewrite(ctx, store, *scope, key, record, finished));
    return receipt;
}

std::string uploadCloudDeleteKey(std::string_view endpoint, std::string_view owner, std::string_view kind,
                                 const UploadCloudQuery& query) {
    std::string key = "cloud-delete:";
    for (std::string_view part :
         {endpoint, owner, kind, std::string_view(query.TargetAccountID), std::string_view(query.WorkID)}) {
        key += part;
        key += ':';
    }
    key += query.ID;
    return key;
}

Result<bool> uploadPendingDelete(const Context& ctx, const Store& store, std::string_view kind,
                                 const ChoiceScope& expected, const UploadCloudQuery& query) {
    bool pending = false;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        protocol::Value record;
        const std::string key = uploadCloudDeleteKey(store.endpoint(), expected.Owner, kind, query);
        if (!TRY(readJSON(connectionRecordPath(directory, key), record))) return {};
        const std::string* owner = record.isObject() ? record.findString("owner") : nullptr;
        const protocol::Value* input = record.isObject() ? record.find("input") : nullptr;
        if (owner == nullptr || *owner != expected.Owner || input == nullptr ||
            !connectionEqual(*input, TRY(protocol::ToValue(query))))
            return fail("cloud_delete_original_operation_changed", 409);
        const std::string* state = record.findString("state");
        const protocol::Value* cleanup = record.find("cleanupPending");
        pending = state != nullptr &&
                  (*state == "unknown" || (*state == "confirmed" && cleanup && cleanup->isBool() && cleanup->asBool()));
        return {};
    }));
    return pending;
}

}  // namespace nimbra::native
