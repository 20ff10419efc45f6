// This identity's decisions on identity display groups: an exact, unsigned
// preview of one proof (a new intent, a response to a proposal, or the renewal
// of a journalled proof after a control change), one signature after the
// person's choice, journalled before it is made, and recovery by receipt or by
// the very same signed bytes.
#include <regex>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/connection/connection_scope.h"
#include "native/identity/identity_groups.h"
#include "native/runtime/runtime_identity_checks.h"
#include "jstext/jstext.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::size_t kPreviews = 32;
constexpr int64_t kPreviewLifeMillis = 300'000;
constexpr std::string_view kScope = "canonical-display-only; original-source-permissions-remain";
constexpr std::string_view kRecoverTool = "nimbra_identity_group_native_recover";

std::string text(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found && found->isString() ? found->string() : std::string();
}

bool truthy(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found && found->isBool() && found->asBool();
}

Value member(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found ? *found : Value();
}

Value stateAnswer(const std::string& state, const Value& operationId, const std::optional<Value>& receipt) {
    return Value(Object{{"state", state},
                        {"operationId", operationId},
                        {"receipt", receipt ? *receipt : Value()},
                        {"recoverWith", std::string(kRecoverTool)}});
}

// A text received from elsewhere that names a member twice is refused before
// it is validated: readers differ on which of the two counts.
Result<void> singleMembers(std::string_view text) {
    if (jstext::HasRepeatedMember(text)) return fail("invalid_identity_group", 400);
    return {};
}

}  // namespace

int64_t NativeIdentityGroupOperations::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->connection().now().time_since_epoch())
        .count();
}

void NativeIdentityGroupOperations::dropExpiredLocked() {
    const int64_t now = nowMillis();
    std::erase_if(previews_, [&](const auto& entry) { return entry.second.expires <= now; });
}

Result<identityLeaseHandle> NativeIdentityGroupOperations::begin(const Context& ctx) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("identity_group_native_closed", 409);
    }
    return runtime_->identityLease(ctx, true);
}

Result<Value> NativeIdentityGroupOperations::current(const Context& ctx, const nativeIdentityLease& lease) {
    auto answer = TRY(lease.call(ctx, "/v2/identity-groups/current", std::nullopt, false));
    static const std::regex hash("^[a-f0-9]{64}$");
    const std::string keyId = text(answer, "keyId");
    if (text(answer, "subjectId") != lease.scope.Owner || text(answer, "endpoint") != lease.scope.Endpoint ||
        !std::regex_match(keyId, hash) || groupInt(answer.find("epoch")) < 0)
        return fail("identity_group_control_changed", 409);
    return answer;
}

Result<Value> NativeIdentityGroupOperations::prepareBytes(const Context& ctx, const nativeIdentityLease& lease,
                                                          const std::string& intentText, const std::string& decision,
                                                          const std::optional<Value>& renewal) {
    TRY(singleMembers(intentText));
    const Value intent = TRY(identitygroups::parse("identityGroupIntentSchema", intentText));
    const Value control = TRY(current(ctx, lease));
    if (text(intent, "endpoint") != lease.scope.Endpoint) return fail("identity_group_identity_changed", 409);
    if (!(nowSeconds() < groupInt(intent.find("expiresAt")))) return fail("identity_group_proposal_expired", 409);
    const std::string payloadHash = identityformat::Digest(intentText);
    OrderedObject proof;
    proof.set("schemaVersion", Value(2));
    proof.set("id", Value(TRY(identityformat::RandomUUID())));
    proof.set("operationId", member(intent, "operationId"));
    proof.set("groupId", member(intent, "groupId"));
    proof.set("payloadHash", Value(payloadHash));
    proof.set("endpoint", Value(lease.scope.Endpoint));
    proof.set("subjectId", Value(lease.scope.Owner));
    proof.set("keyId", member(control, "keyId"));
    proof.set("epoch", member(control, "epoch").isNull() ? Value(0) : member(control, "epoch"));
    proof.set("decision", Value(decision));
    proof.set("issuedAt", Value(nowSeconds()));
    proof.set("expiresAt", member(intent, "expiresAt"));
    const std::string proofText = TRY(protocol::EncodeJS(Value(std::move(proof))));
    const Value review(Object{{"payload", intent},
                              {"payloadHash", payloadHash},
                              {"subjectId", lease.scope.Owner},
                              {"decision", decision},
                              {"scope", std::string(kScope)},
                              {"control", Value(Object{{"keyId", member(control, "keyId")},
                                                       {"epoch", member(control, "epoch")}})}});
    const std::string previewId = TRY(identityformat::RandomUUID());
    {
        std::lock_guard lock(mu_);
        dropExpiredLocked();
        if (closed_) return fail("identity_group_native_closed", 409);
        if (previews_.size() >= kPreviews) return fail("identity_group_preview_limit", 409);
        previews_.insert_or_assign(previewId, groupPreview{.lease = lease,
                                                           .payloadJson = intentText,
                                                           .proofJson = proofText,
                                                           .preview = review,
                                                           .renewal = renewal,
                                                           .state = "prepared",
                                                           .expires = nowMillis() + kPreviewLifeMillis});
    }
    return Value(Object{{"previewId", previewId},
                        {"operationId", member(intent, "operationId")},
                        {"state", "prepared"},
                        {"preview", review},
                        {"remoteSubmitted", false},
                        {"privateKeyExported", false}});
}

Result<Value> NativeIdentityGroupOperations::Prepare(const Context& ctx, const Value& input) {
    {
        std::lock_guard lock(mu_);
        dropExpiredLocked();
        if (closed_) return fail("identity_group_native_closed", 409);
        if (previews_.size() >= kPreviews) return fail("identity_group_preview_limit", 409);
    }
    auto held = TRY(begin(ctx));
    std::lock_guard serial(serial_);
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    TRY(lease.check(op));
    const std::string action = text(input, "action");
    if (action == "intent") {
        const Value* intent = input.find("input");
        const std::string intentText = TRY(groupIntentText(intent ? *intent : Value()));
        return prepareBytes(op, lease, intentText, "approve", std::nullopt);
    }
    if (action == "response") {
        const std::string operationId = text(input, "operationId");
        const Value* decided = input.find("decision");
        const std::string decision = decided == nullptr ? "approve" : text(input, "decision");
        if (!identityformat::controlUUID(Value(operationId)) ||
            (decision != "approve" && decision != "decline" && decision != "cancel"))
            return fail("native_remote_input_invalid", 400);
        auto operation = TRY(lease.call(op, "/v2/identity-groups/operations/" + operationId, std::nullopt, false));
        const std::string payload = text(operation, "payloadJson");
        if (payload.empty()) return fail("identity_group_source_unavailable", 409);
        bool offered = false;
        if (const Value* actions = operation.find("availableActions"); actions && actions->isArray())
            for (const Value& offer : actions->array()) offered = offered || (offer.isString() && offer.string() == decision);
        if (!offered) return fail("identity_group_action_unavailable", 409);
        return prepareBytes(op, lease, payload, decision, std::nullopt);
    }
    if (action == "renew") {
        const groupJournal journal{runtime_, lease};
        const Value row = TRY(journal.find(op, text(input, "proofId"), false));
        if (text(row, "state") == "stopped-local") return fail("identity_group_local_retry_stopped", 409);
        const Value status = TRY(journal.reconcile(op, row));
        if (truthy(status, "ownApprovalAcknowledged") || truthy(status, "operationClosed"))
            return fail("identity_group_operation_closed", 409);
        const std::string state = text(status, "state");
        if (state != "absent" && state != "pending") return fail("identity_group_operation_conflict", 409);
        const auto [intent, proof] = TRY(journal.exact(row));
        return prepareBytes(op, lease, text(row, "payloadJson"), text(proof, "decision"), row);
    }
    return fail("native_remote_input_invalid", 400);
}

Result<Value> NativeIdentityGroupOperations::Preview(const Context& ctx, std::string_view previewId) {
    std::optional<Value> review;
    nativeIdentityLease lease;
    std::string state;
    std::optional<Value> receipt;
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(std::string(previewId));
        if (closed_ || found == previews_.end() || found->second.expires <= nowMillis())
            return fail("identity_group_preview_expired_or_identity_changed", 409);
        review = groupClone(found->second.preview);
        lease = found->second.lease;
        state = found->second.state;
        receipt = found->second.receipt;
    }
    TRY(lease.check(ctx));
    const Value payload = review ? member(*review, "payload") : Value();
    if (state == "prepared")
        return Value(Object{{"previewId", std::string(previewId)},
                            {"operationId", member(payload, "operationId")},
                            {"preview", review ? *review : Value()}});
    return stateAnswer(state, member(payload, "operationId"), receipt);
}

Result<std::string> NativeIdentityGroupOperations::sign(const Context& ctx, const nativeIdentityLease& lease,
                                                        const std::string& proofText, const Value& proof) {
    auto changed = [] { return fail("identity_group_control_changed", 409); };
    const Value control = TRY(lease.control(ctx));
    auto device = deviceManager(control, lease.scope.DeviceID);
    if (text(control, "subjectId") != lease.scope.Owner || !device || text(*device, "key_id") != text(proof, "keyId") ||
        groupInt(control.find("epoch")) != groupInt(proof.find("epoch")) || !deviceCanManage(device))
        return changed();
    const std::string publicKey = TRY(runtime_->connection().devicePublicKey(ctx, lease.connection));
    if (identityformat::Digest(publicKey) != text(proof, "keyId")) return changed();
    return lease.sign(ctx, proofText, "nimbra-identity-group-v2+jws");
}

Result<Value> NativeIdentityGroupOperations::execute(const Context& op, const nativeIdentityLease& lease,
                                                     const groupPreview& preview) {
    TRY(preview.lease.check(op));
    const groupJournal journal{runtime_, lease};
    if (preview.renewal) {
        const Value row = TRY(journal.find(op, text(*preview.renewal, "proofId"), false));
        if (!connectionEqual(row, *preview.renewal)) return fail("identity_group_operation_changed", 409);
        const Value status = TRY(journal.reconcile(op, row));
        if (truthy(status, "ownApprovalAcknowledged") || truthy(status, "operationClosed")) return status;
    }
    const Value proof = TRY(identitygroups::parse("identityGroupProofSchema", preview.proofJson));
    const Value row(Object{{"signature", Value()},
                           {"operationId", member(proof, "operationId")},
                           {"groupId", member(proof, "groupId")},
                           {"proofId", member(proof, "id")},
                           {"payloadHash", member(proof, "payloadHash")},
                           {"payloadJson", preview.payloadJson},
                           {"proofJson", preview.proofJson},
                           {"state", "prepared"},
                           {"bindingId", lease.connection.bindingID},
                           {"journalRevision", 1}});
    TRY(journal.exact(row));
    TRY(journal.journal(op, row, preview.renewal));
    const Value control = TRY(current(op, lease));
    if (text(control, "keyId") != text(proof, "keyId") ||
        groupInt(control.find("epoch")) != groupInt(proof.find("epoch")))
        return fail("identity_group_control_changed", 409);
    if (!(nowSeconds() < groupInt(proof.find("expiresAt")))) return fail("identity_group_proposal_expired", 409);
    const std::string signature = TRY(sign(op, lease, preview.proofJson, proof));
    const Value signedRow = TRY(journal.replace(op, row, Object{{"signature", signature}}));
    return journal.send(op, signedRow);
}

Result<Value> NativeIdentityGroupOperations::ExecuteReviewed(const Context& ctx, std::string_view previewIdText,
                                                             const std::optional<ChoiceScope>& scope) {
    if (!scope) return fail("identity_group_preview_required", 409);
    const std::string previewId(previewIdText);
    auto held = TRY(begin(ctx));
    std::lock_guard serial(serial_);
    const Context& op = held.operation.context();
    groupPreview preview;
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(previewId);
        if (closed_ || found == previews_.end() || found->second.expires <= nowMillis())
            return fail("identity_group_preview_expired_or_identity_changed", 409);
        if (found->second.lease.scope != *scope || held.lease.scope != *scope)
            return fail("identity_group_identity_changed", 409);
        if (found->second.state != "prepared")
            return stateAnswer(found->second.state, member(member(found->second.preview, "payload"), "operationId"),
                               found->second.receipt);
        found->second.state = "running";
        preview = found->second;
    }
    auto outcome = execute(op, held.lease, preview);
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(previewId);
        if (found != previews_.end()) {
            found->second.state = outcome ? "completed" : "original-operation-needs-reconciliation";
            if (outcome) found->second.receipt = *outcome;
        }
    }
    return outcome;
}

Result<Value> NativeIdentityGroupOperations::CancelPreview(const Context& ctx, std::string_view previewIdText) {
    const std::string previewId(previewIdText);
    std::string owner, state;
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(previewId);
        if (closed_ || found == previews_.end()) return fail("identity_group_preview_unavailable", 409);
        owner = found->second.lease.scope.Owner;
        state = found->second.state;
    }
    const ChoiceScope scope = TRY(choiceScope(ctx, runtime_->store()));
    if (scope.Owner != owner) return fail("identity_group_preview_unavailable", 409);
    if (state != "prepared")
        return Value(Object{{"state", state},
                            {"serverCancellationConfirmed", false},
                            {"recoverWith", std::string(kRecoverTool)}});
    {
        std::lock_guard lock(mu_);
        auto found = previews_.find(previewId);
        if (found == previews_.end() || found->second.state != "prepared")
            return fail("identity_group_operation_changed", 409);
        previews_.erase(found);
    }
    return Value(Object{{"state", "canceled-before-signing"}, {"remoteSubmitted", false}});
}

Result<Value> NativeIdentityGroupOperations::Recover(const Context& ctx, std::string_view action,
                                                     std::string_view proofId) {
    auto held = TRY(begin(ctx));
    std::lock_guard serial(serial_);
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    TRY(lease.check(op));
    const groupJournal journal{runtime_, lease};
    if (action == "pending") {
        const Object lists = TRY(journal.read(op));
        Array rows;
        for (const Value& row : lists.at("pending").array()) {
            Value shown = row;
            for (std::string_view hidden : {"signature", "payloadJson", "proofJson"})
                shown.object().erase(std::string(hidden));
            shown.object().insert_or_assign("locator", journal.locator(row));
            rows.push_back(std::move(shown));
        }
        return Value(std::move(rows));
    }
    if (action != "reconcile" && action != "retry" && action != "stop-local-retry")
        return fail("native_remote_input_invalid", 400);
    if (!identityformat::controlUUID(Value(std::string(proofId)))) return fail("identity_group_proof_id_required", 409);
    const Value row = TRY(journal.find(op, proofId, action != "stop-local-retry"));
    Value status = TRY(journal.reconcile(op, row));
    if (truthy(status, "ownApprovalAcknowledged") || truthy(status, "operationClosed") || action == "reconcile")
        return status;
    if (action == "stop-local-retry") {
        if (text(row, "state") != "stopped-local") TRY(journal.replace(op, row, Object{{"state", "stopped-local"}}));
        status.object().insert_or_assign("localRetryStopped", Value(true));
        status.object().insert_or_assign("serverCancellationConfirmed", Value(false));
        return status;
    }
    auto renewal = [] { return fail("identity_group_explicit_new_approval_required", 409); };
    if (text(row, "state") == "stopped-local") return fail("identity_group_local_retry_stopped", 409);
    if (row.find("supersededBy") != nullptr) return renewal();
    if (const Value* business = row.find("businessFailure"))
        return Value(Object{{"operationState", Value()},
                            {"state", "blocked"},
                            {"reason", "business-declined"},
                            {"locator", journal.locator(row)},
                            {"ownApprovalAcknowledged", false},
                            {"operationClosed", false},
                            {"businessFailure", *business}});
    const auto [intent, proof] = TRY(journal.exact(row));
    if (nowSeconds() >= groupInt(intent.find("expiresAt"))) return fail("identity_group_proposal_expired", 409);
    if (text(row, "signature").empty() || text(row, "bindingId").empty() ||
        text(row, "bindingId") != lease.connection.bindingID)
        return renewal();
    const Value control = TRY(current(op, lease));
    if (text(control, "keyId") != text(proof, "keyId") ||
        groupInt(control.find("epoch")) != groupInt(proof.find("epoch")))
        return renewal();
    return journal.send(op, row);
}

void NativeIdentityGroupOperations::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    previews_.clear();
}

int64_t NativeIdentityGroupOperations::pendingInteractions() {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock) return 1;
    if (closed_) return 0;
    const int64_t now = nowMillis();
    int64_t count = 0;
    for (const auto& [id, preview] : previews_)
        count += preview.state == "running" || (preview.state == "prepared" && preview.expires > now);
    return count;
}

}  // namespace nimbra::native
