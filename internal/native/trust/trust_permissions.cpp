// Signed source-permission operations: signed once, journalled before they
// leave the machine, submitted once, settled only by a receipt for exactly
// that signature; and the recovery of lost exports and unsettled operations.
#include "identityformat/sign.h"
#include "native/store/native_record.h"
#include "native/trust/trust_host.h"
#include "protocol/number_of.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kPermissionType = "nimbra-trust-source-permission-v1+jws";
constexpr int64_t kRetryWindowSeconds = 300;

const Value* memberOf(const Value& object, std::string_view name) {
    return object.isObject() ? object.find(name) : nullptr;
}

Value copyOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found ? *found : Value();
}

std::string textOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found && found->isString() ? found->string() : std::string();
}

bool equalMember(const Value& a, std::string_view nameA, const Value& b, std::string_view nameB) {
    const Value* x = memberOf(a, nameA);
    const Value* y = memberOf(b, nameB);
    return x != nullptr && y != nullptr && trustpackages::equalValue(x, y);
}

bool matchingReceipt(const Value& record, const Value& receipt) {
    if (textOf(receipt, "state") != "recorded") return false;
    if (textOf(record, "kind") == "grant")
        return equalMember(receipt, "operationId", record, "operationId") &&
               equalMember(receipt, "signatureHash", record, "signatureHash");
    return equalMember(receipt, "revokeOperationId", record, "operationId") &&
           equalMember(receipt, "revokeSignatureHash", record, "signatureHash");
}

Value absentSummary(const Value& record) {
    return Value(Object{{"id", copyOf(record, "id")}, {"state", "absent"}, {"operationId", copyOf(record, "operationId")}});
}

std::string permissionKey(const nativeTrustLease& lease, std::string_view operationId) {
    return lease.recordKey("trust-package:permission:" + std::string(operationId));
}

// The payload of the record's signed text when the record still describes it.
Result<Value> trustOriginal(const Value& record) {
    auto parts = trustCompact(textOf(record, "signed"));
    if (!parts) return fail("trust_operation_unavailable", 409);
    const auto& [header, payload, text] = *parts;
    if (textOf(header, "alg") != "Ed25519" || textOf(header, "typ") != kPermissionType ||
        !trustpackages::ParsePermission(payload))
        return fail("trust_operation_unavailable", 409);
    for (const char* name : {"id", "operationId", "kind", "subjectId", "endpoint", "bindingId", "keyId"})
        if (!equalMember(record, name, payload, name)) return fail("trust_operation_unavailable", 409);
    if (protocol::TruncatedInteger(memberOf(record, "epoch")) != protocol::TruncatedInteger(memberOf(payload, "epoch")))
        return fail("trust_operation_unavailable", 409);
    return payload;
}

}  // namespace

bool trustDefinitiveRejection(const fault::Error& error) {
    auto failure = connectionHTTPFailure(error);
    if (!failure || failure->Outcome != kOutcomeRejected) return false;
    if (failure->Status < 400 || failure->Status > 499 || failure->Status == 401 || failure->Status == 408 ||
        failure->Status == 429)
        return false;
    for (std::string_view session :
         {"access_denied", "connection_required", "binding_required", "binding_expired", "invalid_token"})
        if (failure->Code == session) return false;
    return true;
}

Result<void> NativeTrust::recordPermission(const Context& ctx, nativeTrustLease& lease, const Value& record) {
    TRY(lease.current(ctx));
    const std::string operationId = textOf(record, "operationId");
    TRY(lease.putKey(ctx, permissionKey(lease, operationId), record));
    TRY(lease.current(ctx));
    const Store& store = runtime_->store();
    const std::string indexKey = lease.recordKey("trust-package:pending");
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        Value index;
        if (!TRY(readJSON(connectionRecordPath(directory, indexKey), index)) || index.isNull()) index = Value(Array{});
        if (!index.isArray()) return fail("trust_operation_unavailable", 409);
        const Value id(operationId);
        for (const Value& entry : index.array())
            if (trustpackages::equalValue(&entry, &id)) return {};
        index.array().push_back(id);
        return uploadNativeRecordWithin(directory, indexKey, index);
    }));
    TRY(lease.current(ctx));
    return {};
}

Result<Value> NativeTrust::executePermission(const Context& ctx, nativeTrustLease& lease, const Value& prepared) {
    const Value* payloadText = memberOf(prepared, "payloadJson");
    auto payload = TRY(trustParseText(payloadText));
    if (!payload || !trustpackages::ParsePermission(*payload)) return fail("invalid_trust_input", 422);
    const std::string text = payloadText->isString() ? payloadText->string() : trustFileText(payloadText);
    const std::string signedText = TRY(lease.sign(ctx, text, kPermissionType));
    Object record{{"generation", lease.binding ? Value(static_cast<int64_t>(lease.binding->Generation)) : Value()}};
    for (const char* name : {"operationId", "id", "kind", "subjectId", "endpoint", "bindingId", "keyId", "epoch"})
        record.insert_or_assign(name, copyOf(*payload, name));
    record.insert_or_assign("signed", signedText);
    record.insert_or_assign("signatureHash", identityformat::Digest(signedText));
    record.insert_or_assign("state", "prepared");
    const Value journalled(std::move(record));
    TRY(recordPermission(ctx, lease, journalled));
    return sendPermission(ctx, lease, journalled);
}

Result<Value> NativeTrust::sendPermission(const Context& ctx, nativeTrustLease& lease, Value record) {
    TRY(lease.current(ctx));
    if (!lease.binding) return fail("trust_connection_required", 409);
    record.object().insert_or_assign("state", "result-unknown");
    TRY(recordPermission(ctx, lease, record));
    auto answer = lease.call(ctx, "/v2/trust-package/permissions/submit",
                             Value(Object{{"signed", copyOf(record, "signed")}}));
    if (!answer) {
        TRY(lease.current(ctx));
        if (trustDefinitiveRejection(answer.error())) {
            const auto failure = connectionHTTPFailure(answer.error());
            record.object().insert_or_assign(
                "automaticRetryBlock",
                Value(Object{{"code", failure->Code}, {"status", failure->Status}, {"rejectedAt", now()}}));
            TRY(recordPermission(ctx, lease, record));
        }
        return answer;
    }
    if (!matchingReceipt(record, *answer)) return fail("trust_result_unknown", 409);
    record.object().insert_or_assign("state", "acknowledged");
    record.object().insert_or_assign("receipt", *answer);
    TRY(recordPermission(ctx, lease, record));
    return answer;
}

Result<Value> NativeTrust::reconcilePermission(const Context& ctx, nativeTrustLease& lease, const Value& record) {
    const Value receipt = TRY(lease.call(ctx, "/v2/trust-package/permissions/receipt",
                                         Value(Object{{"id", copyOf(record, "id")}})));
    if (!equalMember(receipt, "id", record, "id")) return fail("trust_receipt_mismatch", 409);
    if (matchingReceipt(record, receipt)) {
        Value settled = record;
        settled.object().insert_or_assign("state", "acknowledged");
        settled.object().insert_or_assign("receipt", receipt);
        TRY(recordPermission(ctx, lease, settled));
        auto copy = TRY(trustJSON(receipt));
        Value reconciled = copy ? std::move(*copy) : Value(Object{});
        reconciled.object().insert_or_assign("reconciled", true);
        return reconciled;
    }
    const Value* revoke = memberOf(receipt, "revokeOperationId");
    if (textOf(receipt, "state") == "absent" ||
        (textOf(record, "kind") == "revoke" && textOf(receipt, "state") == "recorded" &&
         (revoke == nullptr || revoke->isNull())))
        return absentSummary(record);
    return fail("trust_operation_conflict", 409);
}

Result<Value> NativeTrust::loadPermission(const Context& ctx, nativeTrustLease& lease, std::string_view operationId) {
    auto stored = TRY(lease.readKey(ctx, permissionKey(lease, operationId)));
    if (!stored || !stored->isObject() || textOf(*stored, "subjectId") != lease.scope.Owner ||
        textOf(*stored, "endpoint") != runtime_->store().endpoint() ||
        textOf(*stored, "signatureHash") != identityformat::Digest(textOf(*stored, "signed")))
        return fail("trust_operation_unavailable", 409);
    TRY(trustOriginal(*stored));
    TRY(lease.current(ctx));
    return std::move(*stored);
}

Result<Value> NativeTrust::Recover(const Context& ctx, const Value& input) {
    auto lease = TRY(capture(ctx));
    std::lock_guard lane(lane_);
    const std::string action = textOf(input, "action");
    if (action == "last-export" || action == "last-vc-export") {
        auto stored = TRY(lease->readKey(ctx, lease->recordKey("trust-package:" + action)));
        if (!stored) return Value();
        const bool vc = action == "last-vc-export";
        const Value container = vc ? copyOf(copyOf(*stored, "bundle"), "package") : copyOf(*stored, "container");
        if (vc && (textOf(*stored, "subjectId") != lease->scope.Owner ||
                   textOf(*stored, "endpoint") != runtime_->store().endpoint()))
            return Value();
        auto manifest = TRY(trustParseText(memberOf(container, "manifestJson")));
        if (!manifest || textOf(*manifest, "subjectId") != lease->scope.Owner) return Value();
        Value result(Object{{"packageId", copyOf(*stored, "packageId")},
                            {"createdAt", copyOf(*stored, "createdAt")},
                            {"remotePublished", false},
                            {vc ? "bundle" : "container", copyOf(*stored, vc ? "bundle" : "container")}});
        TRY(lease->current(ctx));
        return result;
    }
    if (action == "pending") {
        auto index = TRY(lease->readKey(ctx, lease->recordKey("trust-package:pending")));
        Array items;
        if (index && !index->isNull()) {
            if (!index->isArray()) return fail("trust_operation_unavailable", 409);
            for (const Value& entry : index->array()) {
                const std::string operationId = entry.isString() ? entry.string() : std::string();
                const Value record = TRY(loadPermission(ctx, *lease, operationId));
                if (textOf(record, "state") != "acknowledged")
                    items.emplace_back(Object{{"operationId", entry},
                                              {"id", copyOf(record, "id")},
                                              {"kind", copyOf(record, "kind")},
                                              {"state", copyOf(record, "state")}});
            }
        }
        TRY(lease->current(ctx));
        return Value(std::move(items));
    }
    const std::string operationId = textOf(input, "operationId");
    if (operationId.empty()) return fail("trust_operation_id_required", 409);
    Value record = TRY(loadPermission(ctx, *lease, operationId));
    const Value reconciled = TRY(reconcilePermission(ctx, *lease, record));
    if (textOf(reconciled, "state") != "absent" || memberOf(reconciled, "reconciled") != nullptr) return reconciled;
    if (action == "reconcile") return reconciled;
    if (action == "stop-retry") {
        record.object().insert_or_assign("state", "stopped-local");
        TRY(recordPermission(ctx, *lease, record));
        return Value(Object{{"state", "stopped-local"},
                            {"id", copyOf(record, "id")},
                            {"operationId", copyOf(record, "operationId")},
                            {"serverCancellationConfirmed", false},
                            {"lateReceiptCanBeReconciled", true}});
    }
    if (action != "retry") return fail("native_remote_input_invalid", 400);
    const Value payload = TRY(trustOriginal(record));
    const int64_t now = this->now();
    std::string reason;
    if (now >= protocol::TruncatedInteger(memberOf(payload, "expiresAt"))) {
        reason = "authorization-expired";
    } else if (std::llabs(protocol::TruncatedInteger(memberOf(payload, "issuedAt")) - now) > kRetryWindowSeconds) {
        reason = "original-signature-stale";
    } else if (!lease->binding || textOf(record, "bindingId") != lease->binding->BindingID ||
               textOf(record, "keyId") != lease->keyID() || protocol::TruncatedInteger(memberOf(record, "epoch")) != lease->epoch()) {
        reason = "original-binding-changed";
    }
    if (!reason.empty()) {
        Value summary = absentSummary(record);
        summary.object().insert_or_assign("reason", reason);
        return summary;
    }
    if (const Value* block = memberOf(record, "automaticRetryBlock")) {
        Value rejections = copyOf(record, "rejections");
        if (!rejections.isArray()) rejections = Value(Array{});
        rejections.array().push_back(*block);
        record.object().insert_or_assign("rejections", std::move(rejections));
        record.object().erase("automaticRetryBlock");
    }
    return sendPermission(ctx, *lease, std::move(record));
}

}  // namespace nimbra::native
