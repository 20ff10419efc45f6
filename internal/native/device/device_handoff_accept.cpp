// The new device's side of an approval: checking it against the service's
// current control state and the signer, accepting it (possession proved,
// the commit journalled before it is sent), and turning a committed receipt
// into the local activation of the new device.
#include <openssl/crypto.h>

#include "identityformat/sign.h"
#include "native/device/device_handoff_packets.h"
#include "native/device/device_handoff_records.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using handoff::refusal;
using protocol::Value;

namespace {

constexpr int64_t kApprovalWindow = 180;

const Value& member(const Value& object, std::string_view name) {
    static const Value none;
    const Value* found = object.isObject() ? object.find(name) : nullptr;
    return found != nullptr ? *found : none;
}

// The device entry of the control state holding the key id, active, of the
// state's epoch.
std::optional<Value> signerEntry(const Value& control, std::string_view keyId) {
    const Value& devices = member(control, "devices");
    if (!devices.isArray()) return std::nullopt;
    for (const Value& device : devices.array()) {
        if (handoff::text(device, "key_id") != keyId || handoff::text(device, "status") != "active") continue;
        const Value& epoch = member(device, "epoch");
        if (epoch.isNumber() && connectionEqual(epoch, member(control, "epoch"))) return device;
    }
    return std::nullopt;
}

bool holdsScope(const Value& device, std::string_view wanted) {
    const Value& scopes = member(device, "scopes");
    if (!scopes.isArray()) return false;
    for (const Value& scope : scopes.array())
        if (scope.isString() && scope.string() == wanted) return true;
    return false;
}

Value resultWith(protocol::Object members) {
    return Value(std::move(members));
}

}  // namespace

Result<NativeDeviceHandoff::handoffLocal> NativeDeviceHandoff::local(const Context& ctx,
                                                                     const nativeIdentityLease& lease,
                                                                     const Value& packet) {
    TRY(approval(packet));
    const Value& offered = *packet.find("offer");
    const std::string subject = handoff::text(offered, "subjectId");
    auto record =
        TRY(lease.read(ctx, handoff::recordKey(runtime_->config().endpoint, handoff::text(offered, "operationId"))));
    if (!record || !connectionEqual(handoff::at(*record, "offer"), offered))
        return std::unexpected(refusal("device_request_not_owned"));
    const std::string active = handoff::activeSubject(lease);
    if (!active.empty() && active != subject) return std::unexpected(refusal("device_identity_switch_required"));
    auto [key, publicPem] = TRY(lease.handoffKey(ctx, subject, handoff::text(offered, "deviceId")));
    if (publicPem != handoff::text(offered, "publicKeyPem")) return std::unexpected(refusal("device_key_unavailable"));
    return handoffLocal{std::move(*record), std::move(key)};
}

Result<Value> NativeDeviceHandoff::inspect(const Context& ctx, const nativeIdentityLease& lease, const Value& packet) {
    TRY(local(ctx, lease, packet));
    const Value& offered = *packet.find("offer");
    const Value& request = *packet.find("request");
    const Value control = TRY(lease.handoffControl(ctx, handoff::text(offered, "subjectId")));
    const auto signer = signerEntry(control, handoff::text(request, "signerKeyId"));
    if (!connectionEqual(member(control, "epoch"), member(request, "expectedEpoch")) ||
        !connectionEqual(member(control, "chainHead"), member(request, "previousEventHash")) ||
        !deviceCanManage(signer))
        return std::unexpected(refusal("device_approval_control_changed"));
    const std::string& challengeText = packet.find("challenge")->string();
    TRY(handoffVerify(handoff::text(packet, "controllerSignature"), challengeText,
                      handoff::text(*signer, "public_key")));
    const Value challenge = TRY(connectionObject(challengeText));
    const auto expires = static_cast<int64_t>(identityformat::integer(*challenge.find("expiresAt")));
    const int64_t now = handoff::unixSeconds(runtime_->connection().now());
    if (expires <= now || expires > now + kApprovalWindow) return std::unexpected(refusal("device_approval_expired"));
    return resultWith({
        {"subjectId", *offered.find("subjectId")},
        {"deviceId", *offered.find("deviceId")},
        {"endpoint", *packet.find("endpoint")},
        {"scopes", *request.find("newDevice")->find("scopes")},
        {"fingerprint", identityformat::Digest(handoff::text(offered, "publicKeyPem"))},
        {"expiresAt", *challenge.find("expiresAt")},
        {"operationId", *offered.find("operationId")},
    });
}

Result<std::pair<Value, ChoiceScope>> NativeDeviceHandoff::PreviewApproval(const Context& ctx, std::string_view text) {
    const Value packet = TRY(handoffObject(text));
    TRY(approval(packet));
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    TRY(local(op, lease, packet));
    const Value& offered = *packet.find("offer");
    const Value& request = *packet.find("request");
    auto journal =
        TRY(lease.read(op, handoff::journalKey(lease.scope.Endpoint, handoff::text(offered, "operationId"))));
    if (journal && handoff::has(*journal, "commit")) {
        TRY(handoffOriginal(packet, Value(*journal)));
        auto receipt = TRY(lease.call(op, "/v2/identity/control/status", handoff::at(*journal, "commit"), true));
        TRY(identityCheckControlReceipt(receipt, request));
        Value preview = resultWith({
            {"subjectId", *offered.find("subjectId")},
            {"deviceId", *offered.find("deviceId")},
            {"endpoint", *packet.find("endpoint")},
            {"operationId", *offered.find("operationId")},
            {"scopes", *request.find("newDevice")->find("scopes")},
            {"receipt", std::move(receipt)},
            {"hasOriginalCommit", true},
        });
        return std::pair{std::move(preview), lease.scope};
    }
    Value preview = TRY(inspect(op, lease, packet));
    return std::pair{std::move(preview), lease.scope};
}

Result<Value> NativeDeviceHandoff::AcceptReviewed(const Context& ctx, std::string_view text,
                                                  const std::optional<ChoiceScope>& scope) {
    const Value packet = TRY(handoffObject(text));
    TRY(approval(packet));
    if (!scope) return std::unexpected(refusal("device_join_confirmation_required"));
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (lease.scope != *scope) return std::unexpected(refusal("device_handoff_owner_changed"));
    auto mine = TRY(local(op, lease, packet));
    const std::string state = handoff::text(mine.record, "state");
    if (state == "canceled" || state == "expired") return std::unexpected(refusal("device_request_canceled"));

    const Value& offered = *packet.find("offer");
    const Value& request = *packet.find("request");
    const Value& challenge = *packet.find("challenge");
    const std::string operationId = handoff::text(offered, "operationId");
    const std::string journalKey = handoff::journalKey(lease.scope.Endpoint, operationId);
    const std::string recordKey = handoff::recordKey(runtime_->config().endpoint, operationId);
    if (auto journal = TRY(lease.read(op, journalKey)); journal && handoff::has(*journal, "commit"))
        return reconcile(ctx, op, lease, operationId, true);

    TRY(inspect(op, lease, packet));
    const protocol::Object journal = TRY(prepareControl(op, lease, request));
    if (!connectionEqual(handoff::at(journal, "challenge"), challenge))
        return std::unexpected(refusal("device_challenge_changed"));

    // The approval is kept before anything is signed with the new key.
    protocol::Object accepted = mine.record;
    accepted.insert_or_assign("approval", packet);
    accepted.insert_or_assign("state", Value("awaiting-result"));
    TRY(lease.update(op, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || !connectionEqual(Value(*current), Value(mine.record)))
            return std::unexpected(refusal("device_handoff_original_changed"));
        return accepted;
    }));

    const std::string proof = TRY(identityformat::SignIdentityPayload(mine.key, challenge.string(), kHandoffControlTyp));
    TRY(lease.check(op));
    const Value commit(protocol::Object{{"operationId", operationId},
                                        {"controllerSignature", *packet.find("controllerSignature")},
                                        {"newDeviceProof", proof}});
    TRY(lease.update(op, journalKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || !connectionEqual(handoff::at(*current, "challenge"), challenge) ||
            !connectionEqual(handoff::at(*current, "request"), request) ||
            (handoff::has(*current, "commit") && !connectionEqual(handoff::at(*current, "commit"), commit)))
            return std::unexpected(refusal("device_handoff_original_changed"));
        current->insert_or_assign("commit", commit);
        current->insert_or_assign("state", Value("signed-awaiting-result"));
        return std::move(*current);
    }));

    auto sent = lease.call(op, "/v2/identity/control/commit", commit, true);
    if (!sent) {
        // The outcome is open: only the status call settles it from here.
        (void)lease.update(op, journalKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || !connectionEqual(handoff::at(*current, "commit"), commit))
                return std::unexpected(refusal("device_handoff_original_changed"));
            if (!handoff::finalState(handoff::text(*current, "state")))
                current->insert_or_assign("state", Value("result-unknown"));
            return std::move(*current);
        });
        return std::unexpected(sent.error());
    }
    const Value receipt = std::move(*sent);
    TRY(identityCheckControlReceipt(receipt, request));
    TRY(lease.update(op, journalKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || !connectionEqual(handoff::at(*current, "commit"), commit))
            return std::unexpected(refusal("device_handoff_original_changed"));
        current->insert_or_assign("state", *receipt.find("state"));
        current->insert_or_assign("receipt", receipt);
        return std::move(*current);
    }));
    return finish(ctx, op, lease, receipt, accepted);
}

Result<Value> NativeDeviceHandoff::finish(const Context& caller, const Context& ctx, const nativeIdentityLease& lease,
                                          const Value& receipt, const protocol::Object& record) {
    if (handoff::text(receipt, "state") != "committed") return resultWith({{"receipt", receipt}, {"activated", false}});
    const std::string state = handoff::text(record, "state");
    if (state == "canceled" || state == "expired")
        return resultWith({{"receipt", receipt}, {"activated", false}, {"localState", state}});

    const Value& offered = handoff::at(record, "offer");
    const Value& packet = handoff::at(record, "approval");
    const std::string subject = handoff::text(offered, "subjectId");
    const std::string deviceId = handoff::text(offered, "deviceId");
    const Value control = TRY(lease.handoffControl(ctx, subject));
    const auto entry = deviceManager(control, deviceId);
    const Value& epoch = member(control, "epoch");
    if (!entry || handoff::text(*entry, "public_key") != handoff::text(offered, "publicKeyPem") ||
        !connectionEqual(member(member(packet, "request"), "expectedEpoch"), epoch) ||
        !connectionEqual(member(receipt, "epoch"), epoch) ||
        !(holdsScope(*entry, "binding") || holdsScope(*entry, "*")))
        return std::unexpected(refusal("device_authorization_no_longer_current"));
    const std::string active = handoff::activeSubject(lease);
    if (!active.empty() && active != subject) return std::unexpected(refusal("device_identity_switch_required"));

    const std::string endpoint = runtime_->config().endpoint;
    const std::string recordKey = handoff::recordKey(endpoint, handoff::text(offered, "operationId"));
    const Value identity(protocol::Object{{"subjectId", subject}, {"deviceId", deviceId}});
    const Value dataRecovery("separate/not-performed");
    auto settle = [&](const nativeIdentityLease& on, const Context& onCtx, std::string_view next) {
        return on.update(onCtx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || !connectionEqual(Value(*current), Value(record)))
                return std::unexpected(refusal("device_handoff_original_changed"));
            current->insert_or_assign("state", Value(next));
            current->insert_or_assign("receipt", receipt);
            return std::move(*current);
        });
    };

    const std::string activeDevice = handoff::activeDevice(lease);
    if (!active.empty() && activeDevice != deviceId) {
        if (state != "committed") TRY(settle(lease, ctx, "awaiting-result"));
        return resultWith({{"receipt", receipt},
                           {"identity", identity},
                           {"activated", false},
                           {"needsLocalDeviceSelection", true},
                           {"connectionRequired", false},
                           {"dataRecovery", dataRecovery}});
    }
    if (state == "committed")
        return resultWith({{"receipt", receipt},
                           {"identity", identity},
                           {"activated", false},
                           {"alreadyActivated", !active.empty()},
                           {"needsLocalActivation", active.empty()},
                           {"connectionRequired", false},
                           {"dataRecovery", dataRecovery}});
    if (!active.empty()) {
        TRY(settle(lease, ctx, "committed"));
        return resultWith({{"receipt", receipt},
                           {"identity", identity},
                           {"activated", false},
                           {"alreadyActivated", true},
                           {"connectionRequired", false},
                           {"dataRecovery", dataRecovery}});
    }
    const Value& installation = handoff::at(record, "installationId");
    if (!handoffUUID(installation)) return std::unexpected(refusal("device_handoff_original_changed"));

    // Activation: everything it rests on is read again, and once more inside
    // the write that switches the selection.
    auto changed = [] { return std::unexpected(refusal("device_handoff_original_changed")); };
    const Value selected(protocol::Object{{"subjectId", subject},
                                          {"genesisProof", member(control, "genesisProof")},
                                          {"deviceId", deviceId},
                                          {"installationId", installation}});
    auto reread = TRY(lease.read(ctx, recordKey));
    if (!reread || !connectionEqual(Value(*reread), Value(record))) return changed();
    const std::string journalKey = handoff::journalKey(lease.scope.Endpoint, handoff::text(offered, "operationId"));
    auto journal = TRY(lease.read(ctx, journalKey));
    if (!journal || !handoff::has(*journal, "commit")) return changed();
    TRY(handoffOriginal(packet, Value(*journal)));
    TRY(handoffVerify(handoff::text(handoff::at(*journal, "commit"), "newDeviceProof"),
                      handoff::text(*journal, "challenge"), handoff::text(offered, "publicKeyPem")));
    const Value journalled(*journal);
    const ChoiceScope next =
        TRY(runtime_->activateHandoff(ctx, lease, selected, [&](const std::string& directory) -> Result<void> {
            Value now;
            if (!TRY(readJSON(connectionRecordPath(directory, recordKey), now)) || !connectionEqual(now, Value(record)))
                return changed();
            if (!TRY(readJSON(connectionRecordPath(directory, journalKey), now)) || !connectionEqual(now, journalled))
                return changed();
            Value device;
            if (!TRY(readJSON(connectionRecordPath(directory, "device:" + subject + ":" + deviceId), device)) ||
                handoff::text(device, "deviceId") != deviceId ||
                handoff::text(device, "publicKeyPem") != handoff::text(offered, "publicKeyPem") ||
                handoff::text(device, "nativeDeviceKey") != deviceId)
                return changed();
            return {};
        }));
    // The activation rotated the runtime: the rest runs under a new lease.
    auto fresh = TRY(runtime_->handoffLease(caller));
    const Context& freshCtx = fresh.operation.context();
    if (fresh.lease.scope != next) return std::unexpected(refusal("device_handoff_owner_changed"));
    TRY(settle(fresh.lease, freshCtx, "committed"));
    return resultWith({{"receipt", receipt},
                       {"identity", identity},
                       {"activated", true},
                       {"connectionRequired", true},
                       {"dataRecovery", dataRecovery}});
}

}  // namespace nimbra::native
