// Settling a device handoff on the new device: the status of a journalled
// commit (never a new commit, save an accept repeated while the service still
// reports "requested"), local expiry, the pending view, and cancel.
#include "native/device/device_handoff_packets.h"
#include "native/device/device_handoff_records.h"
#include "native/runtime/runtime_identity_checks.h"

namespace nimbra::native {

using handoff::refusal;
using protocol::Value;

namespace {

// The handoff flags of a record, its journal (if any) and a receipt.
protocol::Object handoffMetadata(const protocol::Object& record, const std::optional<protocol::Object>& journal,
                                 const Value& receipt) {
    const bool committed = journal && handoff::has(*journal, "commit");
    const std::string state = handoff::text(record, "state");
    const std::string receiptState = handoff::text(receipt, "state");
    const Value* registered = receipt.isObject() ? receipt.find("registered") : nullptr;
    const bool notRegistered = registered != nullptr && registered->isBool() && !registered->asBool();
    return protocol::Object{
        {"registered", committed && !notRegistered},
        {"hasOriginalCommit", committed},
        {"canRetryOriginalCommit", committed && !handoff::finalState(state) && receiptState == "requested"},
        {"needsReview", handoff::has(record, "approval") && !committed && !handoff::finalState(state) &&
                            !handoff::finalState(receiptState)},
    };
}

// Replaces the record by next when it still equals the one read.
Result<void> replaceRecord(const nativeIdentityLease& lease, const Context& ctx, const std::string& key,
                           const protocol::Object& read, const protocol::Object& next) {
    return lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || !connectionEqual(Value(*current), Value(read)))
            return std::unexpected(refusal("device_handoff_original_changed"));
        return next;
    });
}

protocol::Object withState(protocol::Object record, const Value& state, const Value& receipt) {
    record.insert_or_assign("state", state);
    record.insert_or_assign("receipt", receipt);
    return record;
}

}  // namespace

Result<Value> NativeDeviceHandoff::reconcile(const Context& caller, const Context& ctx,
                                             const nativeIdentityLease& lease, std::string_view operationId,
                                             bool retry) {
    const std::string recordKey = handoff::recordKey(runtime_->config().endpoint, operationId);
    const std::string journalKey = handoff::journalKey(lease.scope.Endpoint, operationId);
    auto record = TRY(lease.read(ctx, recordKey));
    if (!record || !handoff::has(*record, "approval")) return std::unexpected(refusal("device_handoff_not_submitted"));
    const Value packet = handoff::at(*record, "approval");
    TRY(approval(packet));
    TRY(local(ctx, lease, packet));
    auto journal = TRY(lease.read(ctx, journalKey));
    if (journal) TRY(handoffOriginal(packet, Value(*journal)));
    const bool committed = journal && handoff::has(*journal, "commit");
    const Value& offered = *packet.find("offer");
    const Value& request = *packet.find("request");
    const std::string state = handoff::text(*record, "state");

    const Value challenge = TRY(connectionObject(packet.find("challenge")->string()));
    const auto expires = static_cast<int64_t>(identityformat::integer(*challenge.find("expiresAt")));
    if (!committed && expires <= handoff::unixSeconds(runtime_->connection().now()) && state != "canceled") {
        const Value receipt(protocol::Object{{"operationId", std::string(operationId)},
                                             {"subjectId", *offered.find("subjectId")},
                                             {"state", "expired"},
                                             {"registered", false},
                                             {"localOnly", true}});
        const protocol::Object next = withState(*record, Value("expired"), receipt);
        TRY(replaceRecord(lease, ctx, recordKey, *record, next));
        protocol::Object out{{"receipt", receipt}, {"activated", false}};
        for (auto& [name, value] : handoffMetadata(next, journal, receipt)) out.insert_or_assign(name, value);
        return Value(std::move(out));
    }

    Value receipt;
    if (committed) {
        const Value& commit = handoff::at(*journal, "commit");
        receipt = TRY(lease.call(ctx, "/v2/identity/control/status", commit, true));
        TRY(identityCheckControlReceipt(receipt, request));
        if (retry && handoff::text(receipt, "state") == "requested" && !handoff::finalState(state)) {
            // The journalled commit again, byte for byte; nothing is signed anew.
            receipt = TRY(lease.call(ctx, "/v2/identity/control/commit", commit, true));
            TRY(identityCheckControlReceipt(receipt, request));
        }
        TRY(lease.update(ctx, journalKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || !connectionEqual(handoff::at(*current, "request"), request) ||
                !connectionEqual(handoff::at(*current, "challenge"), handoff::at(*journal, "challenge")) ||
                !connectionEqual(handoff::at(*current, "commit"), commit))
                return std::unexpected(refusal("device_handoff_original_changed"));
            current->insert_or_assign("state", *receipt.find("state"));
            current->insert_or_assign("receipt", receipt);
            return std::move(*current);
        }));
        journal = TRY(lease.read(ctx, journalKey));
    } else {
        receipt = Value(protocol::Object{{"operationId", std::string(operationId)},
                                         {"subjectId", *offered.find("subjectId")},
                                         {"state", journal ? handoff::at(*journal, "state") : Value(state)},
                                         {"registered", false}});
    }

    protocol::Object current = *record;
    const std::string receiptState = handoff::text(receipt, "state");
    if (receiptState == "expired" || receiptState == "canceled") {
        current = withState(*record, *receipt.find("state"), receipt);
        TRY(replaceRecord(lease, ctx, recordKey, *record, current));
    }
    auto result = TRY(finish(caller, ctx, lease, receipt, current));
    // finish may have moved the record on (committed, or kept awaiting).
    if (auto latest = runtime_->handoffLease(caller); latest) {
        if (auto reread = latest->lease.read(latest->operation.context(), recordKey); reread && *reread)
            current = std::move(**reread);
    }
    for (auto& [name, value] : handoffMetadata(current, journal, receipt))
        result.object().insert_or_assign(name, value);
    return result;
}

Result<Value> NativeDeviceHandoff::Reconcile(const Context& ctx, std::string_view operationId) {
    if (!handoffUUID(Value(operationId))) return std::unexpected(refusal("device_request_not_owned"));
    auto held = TRY(begin(ctx));
    return reconcile(ctx, held.operation.context(), held.lease, operationId, false);
}

Result<Value> NativeDeviceHandoff::Pending(const Context& ctx) {
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    const std::string endpoint = runtime_->config().endpoint;
    auto pointer = TRY(lease.readAny(op, handoff::pendingKey(endpoint)));
    if (!pointer || !pointer->isString()) return Value();
    const std::string operationId = pointer->string();
    auto record = TRY(lease.read(op, handoff::recordKey(endpoint, operationId)));
    if (!record) return Value();
    const Value& offered = handoff::at(*record, "offer");
    const std::string subject = handoff::text(offered, "subjectId");
    const std::string active = handoff::activeSubject(lease);
    if (!active.empty() && active != subject) return std::unexpected(refusal("device_identity_switch_required"));
    auto journal = TRY(lease.read(op, handoff::journalKey(lease.scope.Endpoint, operationId)));
    const bool committed = journal && handoff::has(*journal, "commit");
    const Value receipt = handoff::has(*record, "receipt") ? handoff::at(*record, "receipt")
                                                           : Value(protocol::Object{{"registered", committed}});
    const std::string state = handoff::text(*record, "state");
    const bool needsSelection =
        active == subject && handoff::activeDevice(lease) != handoff::text(offered, "deviceId") &&
        handoff::text(receipt, "state") == "committed" && committed && state != "canceled" && state != "expired";
    protocol::Object view{
        {"operationId", operationId},
        {"offer", offered},
        {"state", handoff::at(*record, "state")},
        {"approval", handoff::at(*record, "approval")},
        {"receipt", handoff::at(*record, "receipt")},
        {"needsLocalDeviceSelection", needsSelection},
    };
    for (auto& [name, value] : handoffMetadata(*record, journal, receipt)) view.insert_or_assign(name, value);
    TRY(lease.check(op));
    return Value(std::move(view));
}

Result<Value> NativeDeviceHandoff::Cancel(const Context& ctx, std::string_view operationId) {
    if (!handoffUUID(Value(operationId))) return std::unexpected(refusal("device_request_not_owned"));
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    const std::string recordKey = handoff::recordKey(runtime_->config().endpoint, operationId);
    auto record = TRY(lease.read(op, recordKey));
    if (!record) return std::unexpected(refusal("device_request_not_owned"));
    const Value& offered = handoff::at(*record, "offer");
    const std::string active = handoff::activeSubject(lease);
    if (!active.empty() && active != handoff::text(offered, "subjectId"))
        return std::unexpected(refusal("device_identity_switch_required"));
    auto journal = TRY(lease.read(op, handoff::journalKey(lease.scope.Endpoint, operationId)));

    if (!journal || !handoff::has(*journal, "commit")) {
        const Value receipt(
            protocol::Object{{"operationId", std::string(operationId)}, {"state", "canceled"}, {"localOnly", true}});
        TRY(replaceRecord(lease, op, recordKey, *record, withState(*record, Value("canceled"), receipt)));
        return Value(protocol::Object{{"receipt", receipt}, {"activated", false}});
    }

    const Value& commit = handoff::at(*journal, "commit");
    const Value& request = handoff::at(*journal, "request");
    const Value* device = request.isObject() ? request.find("newDevice") : nullptr;
    if (handoff::text(commit, "operationId") != operationId || handoff::text(request, "operationId") != operationId ||
        handoff::text(request, "subjectId") != handoff::text(offered, "subjectId") || device == nullptr ||
        handoff::text(*device, "deviceId") != handoff::text(offered, "deviceId") ||
        handoff::text(*device, "publicKeyPem") != handoff::text(offered, "publicKeyPem") ||
        (handoff::has(*record, "approval") && !handoffOriginal(handoff::at(*record, "approval"), Value(*journal))))
        return std::unexpected(refusal("device_handoff_original_changed"));
    auto receipt = TRY(lease.call(op, "/v2/identity/control/cancel", commit, true));
    const std::string state = handoff::text(receipt, "state");
    if (!identityCheckControlReceipt(receipt, request) ||
        (state != "canceled" && state != "expired" && state != "committed"))
        return std::unexpected(refusal("device_cancel_receipt_invalid"));
    if (state == "committed") return finish(ctx, op, lease, receipt, *record);
    TRY(replaceRecord(lease, op, recordKey, *record, withState(*record, *receipt.find("state"), receipt)));
    return Value(protocol::Object{{"receipt", receipt}, {"activated", false}});
}

}  // namespace nimbra::native
