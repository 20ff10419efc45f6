// Identity recovery: with a current recovery code this device takes control of
// the code's identity under a new device key and a next recovery key ("recover"
// control operation), switches to it, and later declares the next code saved
// ("declare-recovery-saved"). Unknown outcomes are settled by the journalled
// commit's status or by sending that commit once more; nothing is signed twice.
#include <openssl/crypto.h>

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"
#include "native/connection/connection_control.h"
#include "native/connection/connection_handshake.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_support.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value failedRecovery(std::string_view operationId) {
    return Value(protocol::Object{{"operationId", std::string(operationId)},
                                  {"state", "original-operation-needs-reconciliation"},
                                  {"currentAccessGranted", false},
                                  {"recoveryCodeReturned", false}});
}

Value openReceipt(std::string_view operationId, const Value& receipt) {
    return Value(protocol::Object{{"operationId", std::string(operationId)},
                                  {"state", recoveryText(receipt, "state")},
                                  {"receipt", receipt},
                                  {"currentAccessGranted", false}});
}

// Whether this device has switched to the record's identity and device.
bool switchedTo(const nativeIdentityLease& lease, const Value& record) {
    return lease.scope.Owner == recoveryText(record, "subjectId") &&
           lease.scope.DeviceID == recoveryText(record, "deviceId");
}

// A "recover" record may be acted on from its original scope, or from the
// recovered identity and device once this device has switched; a
// "set-recovery" record only from its own scope.
bool recordInScope(const nativeIdentityLease& lease, const Value& record) {
    if (recoveryText(record, "kind") == "recover")
        return switchedTo(lease, record) || recoveryScopeIs(record.find("originalScope"), lease.scope);
    return recoveryScopeIs(record.find("scope"), lease.scope);
}

Result<Value> readRecord(const Context& ctx, const nativeIdentityLease& lease, std::string_view operationId) {
    auto stored = lease.read(ctx, recoveryRecordKey(lease.scope.Endpoint, operationId));
    if (!stored || !*stored) return recoveryRefusal("identity_recovery_material_unavailable");
    return Value(std::move(**stored));
}

int64_t unixSeconds(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
}

}  // namespace

std::pair<Result<Value>, std::optional<Value>> NativeRecovery::recoverReviewedID(const Context& ctx,
                                                                                 std::string_view operationId,
                                                                                 std::string_view code,
                                                                                 const std::optional<ChoiceScope>& scope) {
    using Answer = std::pair<Result<Value>, std::optional<Value>>;
    auto refused = [](Result<Value> error) { return Answer{std::move(error), std::nullopt}; };
    if (!scope || !handoffUUID(Value(std::string(operationId))))
        return refused(recoveryRefusal("identity_recovery_confirmation_required"));
    auto fromCode = recoveryCodeKey(code);
    if (!fromCode) return refused(std::unexpected(fromCode.error()));
    const std::string subject = fromCode->first;
    const identityformat::PrivateKey& recoveryKey = fromCode->second;

    auto op = handoff_->begin(ctx);
    if (!op) return refused(std::unexpected(op.error()));
    const Context& c = op->operation.context();
    const nativeIdentityLease& lease = op->lease;
    if (lease.scope != *scope) return refused(recoveryRefusal("native_choice_binding_changed"));
    auto control = lease.handoffControl(c, subject);
    if (!control) return refused(std::unexpected(control.error()));

    // The code counts only while its key is the chain's current recovery key
    // and the served recovery member says the same.
    auto codePem = identityformat::PublicPEM(recoveryKey.publicKey());
    if (!codePem) return refused(std::unexpected(codePem.error()));
    auto chain = identityformat::verifyControlChain(*control);
    const Value served = recoveryMember(*control, "recovery");
    const Value* servedGeneration = served.isObject() ? served.find("generation") : nullptr;
    if (!chain || !chain->recovery || chain->recovery->publicKey != *codePem ||
        recoveryText(served, "publicKeyPem") != *codePem || servedGeneration == nullptr ||
        !connectionSafeInteger(*servedGeneration) ||
        static_cast<int64_t>(identityformat::integer(*servedGeneration)) != chain->recovery->generation)
        return refused(recoveryRefusal("identity_recovery_code_not_current"));
    const int64_t generation = chain->recovery->generation;

    std::string nextPem;
    Value device;
    const Store& store = runtime_->store();
    auto prepared = store.With(c, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, *scope));
        nextPem = TRY(recoveryCreateKey(directory, operationId));
        device = TRY(lease.newHandoffDeviceWithin(directory, subject));
        const Value record(protocol::Object{
            {"operationId", std::string(operationId)},
            {"kind", "recover"},
            {"subjectId", subject},
            {"deviceId", recoveryText(device, "deviceId")},
            {"devicePublicKey", recoveryText(device, "publicKeyPem")},
            {"installationId", TRY(identityformat::RandomUUID())},
            {"nextRecoveryPublicKey", nextPem},
            {"genesisProof", recoveryMember(*control, "genesisProof")},
            {"state", "prepared"},
            {"originalScope", TRY(protocol::ToValue(*scope))},
        });
        return uploadNativeRecordWithin(directory, recoveryRecordKey(store.endpoint(), operationId), record);
    });
    if (!prepared) return refused(std::unexpected(prepared.error()));

    protocol::Array scopes{Value("manage-identity")};
    for (std::string_view s : connectionBrowserScopes) scopes.emplace_back(std::string(s));
    const Value request(protocol::Object{
        {"version", 2},
        {"kind", "recover"},
        {"operationId", std::string(operationId)},
        {"subjectId", subject},
        {"expectedEpoch", recoveryMember(*control, "epoch")},
        {"previousEventHash", recoveryMember(*control, "chainHead")},
        {"signerKeyId", identityformat::Digest(*codePem)},
        {"recoveryGeneration", generation},
        {"nextRecoveryPublicKey", nextPem},
        {"newDevice", Value(protocol::Object{{"deviceId", recoveryText(device, "deviceId")},
                                             {"publicKeyPem", recoveryText(device, "publicKeyPem")},
                                             {"scopes", Value(std::move(scopes))}})},
    });
    auto deviceKey = lease.handoffKey(c, subject, recoveryText(device, "deviceId"));
    if (!deviceKey) return refused(std::unexpected(deviceKey.error()));
    auto receipt = handoff_->executeControl(c, lease, request, &recoveryKey, &deviceKey->first);
    if (!receipt) return Answer{std::unexpected(receipt.error()), failedRecovery(operationId)};
    return Answer{finishRecover(c, lease, operationId, *receipt), std::nullopt};
}

Result<Value> NativeRecovery::finishRecover(const Context& ctx, const nativeIdentityLease& lease,
                                            std::string_view operationId, const Value& receipt) {
    const std::string key = recoveryRecordKey(lease.scope.Endpoint, operationId);
    const Value record = TRY(readRecord(ctx, lease, operationId));
    if (!recoveryScopeIs(record.find("originalScope"), lease.scope))
        return recoveryRefusal("native_choice_binding_changed");
    if (recoveryText(receipt, "state") != "committed") return openReceipt(operationId, receipt);
    const std::string subject = recoveryText(record, "subjectId");
    const std::string deviceId = recoveryText(record, "deviceId");
    if (recoveryText(receipt, "subjectId") != subject || recoveryText(receipt, "deviceId") != deviceId ||
        recoveryText(receipt, "kind") != "recover")
        return recoveryRefusal("identity_recovery_receipt_invalid");

    const Value control = TRY(lease.handoffControl(ctx, subject));
    const connectionControl verified = TRY(verifyConnectionControl(control));
    auto entry = verified.Devices.find(identityformat::Digest(recoveryText(record, "devicePublicKey")));
    const Value* genesis = control.find("genesisProof");
    const Value* recordGenesis = record.find("genesisProof");
    if (entry == verified.Devices.end() || entry->second.DeviceID != deviceId ||
        entry->second.Epoch != verified.Epoch || !verified.Head ||
        !protocol::JSONEqual(recoveryMember(receipt, "chainHead"), *verified.Head) || genesis == nullptr ||
        recordGenesis == nullptr || !connectionEqual(*genesis, *recordGenesis))
        return recoveryRefusal("identity_recovery_receipt_invalid");
    const Value snapshot(protocol::Object{{"subjectId", recoveryMember(control, "subjectId")},
                                          {"genesisProof", recoveryMember(control, "genesisProof")},
                                          {"events", recoveryMember(control, "events")},
                                          {"authority", recoveryMember(control, "authority")},
                                          {"checkedAt", recoveryMember(control, "checkedAt")}});

    TRY(lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || recoveryText(Value(*current), "deviceId") != deviceId)
            return recoveryRefusal("identity_recovery_original_changed");
        current->insert_or_assign("state", Value("committed-awaiting-selection"));
        current->insert_or_assign("receipt", receipt);
        return std::move(*current);
    }));

    const Value active(protocol::Object{{"subjectId", subject},
                                        {"deviceId", deviceId},
                                        {"installationId", recoveryText(record, "installationId")},
                                        {"genesisProof", *recordGenesis}});
    const std::string endpoint = lease.scope.Endpoint;
    TRY(runtime_->activateHandoff(ctx, lease, active, [&](const std::string& directory) -> Result<void> {
        Value stored, journal, deviceRecord;
        const bool hasRecord = TRY(readJSON(connectionRecordPath(directory, key), stored));
        const bool hasJournal =
            TRY(readJSON(connectionRecordPath(directory, recoveryJournalKey(endpoint, operationId)), journal));
        const bool hasDevice =
            TRY(readJSON(connectionRecordPath(directory, "device:" + subject + ":" + deviceId), deviceRecord));
        if (!hasRecord || recoveryText(stored, "deviceId") != deviceId || !hasDevice ||
            recoveryText(deviceRecord, "publicKeyPem") != recoveryText(record, "devicePublicKey") || !hasJournal ||
            !journal.isObject() || journal.find("commit") == nullptr)
            return recoveryRefusal("identity_recovery_original_changed");
        const std::string trustKey = "native-trust-identity:" + endpoint + ":" + subject;
        Value existing;
        if (TRY(readJSON(connectionRecordPath(directory, trustKey), existing))) {
            const connectionControl kept = TRY(verifyConnectionControl(existing));
            if (kept.Sequence > verified.Sequence ||
                (kept.Sequence == verified.Sequence &&
                 (!kept.Head || !verified.Head || !protocol::JSONEqual(*kept.Head, *verified.Head))))
                return recoveryRefusal("trust_identity_snapshot_rollback");
        }
        return uploadNativeRecordWithin(directory, trustKey, snapshot);
    }));
    return Value(protocol::Object{{"operationId", std::string(operationId)},
                                  {"subjectId", subject},
                                  {"state", "registered-awaiting-save-declaration"},
                                  {"receipt", receipt},
                                  {"connectionRequired", true},
                                  {"dataRecovery", "separate/not-performed"},
                                  {"recoveryCodeReturned", false}});
}

Result<Value> NativeRecovery::Reconcile(const Context& ctx, std::string_view operationId) {
    if (!handoffUUID(Value(std::string(operationId)))) return recoveryRefusal("identity_recovery_operation_invalid");
    auto op = TRY(handoff_->begin(ctx));
    const Context& c = op.operation.context();
    const nativeIdentityLease& lease = op.lease;
    const Value record = TRY(readRecord(c, lease, operationId));
    if (!recordInScope(lease, record)) return recoveryRefusal("native_choice_binding_changed");
    auto journal = TRY(lease.read(c, recoveryJournalKey(lease.scope.Endpoint, operationId)));
    if (!journal || journal->find("commit") == journal->end() || journal->find("request") == journal->end())
        return Value(protocol::Object{{"operationId", std::string(operationId)},
                                      {"state", "not-dispatched"},
                                      {"currentAccessGranted", false}});
    const Value receipt = TRY(handoff_->executeControl(c, lease, journal->at("request"), nullptr, nullptr));
    if (recoveryText(record, "kind") == "recover" && recoveryText(receipt, "state") == "committed") {
        if (switchedTo(lease, record))
            return Value(protocol::Object{
                {"operationId", std::string(operationId)},
                {"state", recoveryText(record, "state") == "registered" ? "registered"
                                                                         : "registered-awaiting-save-declaration"},
                {"receipt", receipt},
                {"connectionRequired", true},
                {"recoveryCodeReturned", false}});
        return finishRecover(c, lease, operationId, receipt);
    }
    return openReceipt(operationId, receipt);
}

Result<Value> NativeRecovery::ConfirmNextSaved(const Context& ctx, std::string_view operationId,
                                               const std::optional<ChoiceScope>& scope) {
    if (!scope || !handoffUUID(Value(std::string(operationId))))
        return recoveryRefusal("identity_recovery_confirmation_required");
    auto op = TRY(handoff_->begin(ctx));
    const Context& c = op.operation.context();
    const nativeIdentityLease& lease = op.lease;
    if (lease.scope != *scope) return recoveryRefusal("native_choice_binding_changed");
    const std::string key = recoveryRecordKey(lease.scope.Endpoint, operationId);
    auto stored = TRY(lease.read(c, key));
    if (!stored) return recoveryRefusal("identity_recovery_original_changed");
    const Value record(std::move(*stored));
    if (recoveryText(record, "kind") != "recover" || recoveryText(record, "subjectId") != scope->Owner ||
        recoveryText(record, "deviceId") != scope->DeviceID)
        return recoveryRefusal("identity_recovery_original_changed");

    std::string declaration = recoveryText(record, "declarationOperationId");
    if (record.find("declarationOperationId") == nullptr) {
        declaration = TRY(identityformat::RandomUUID());
        TRY(lease.update(c, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || current->find("declarationOperationId") != current->end())
                return recoveryRefusal("identity_recovery_original_changed");
            current->insert_or_assign("declarationOperationId", Value(declaration));
            return std::move(*current);
        }));
    }
    if (!handoffUUID(Value(declaration))) return recoveryRefusal("identity_recovery_original_changed");

    Value request;
    if (auto journal = TRY(lease.read(c, recoveryJournalKey(lease.scope.Endpoint, declaration)))) {
        auto found = journal->find("request");
        if (found == journal->end()) return recoveryRefusal("identity_control_original_changed");
        request = found->second;
    } else {
        const Value control = TRY(lease.control(c));
        auto device = deviceManager(control, lease.scope.DeviceID);
        if (recoveryText(recoveryMember(control, "recovery"), "publicKeyPem") !=
                recoveryText(record, "nextRecoveryPublicKey") ||
            !deviceCanManage(device))
            return recoveryRefusal("identity_recovery_original_changed");
        request = Value(protocol::Object{
            {"version", 2},
            {"kind", "declare-recovery-saved"},
            {"operationId", declaration},
            {"subjectId", lease.scope.Owner},
            {"expectedEpoch", recoveryMember(control, "epoch")},
            {"previousEventHash", recoveryMember(control, "chainHead")},
            {"signerKeyId", recoveryText(*device, "key_id")},
            {"recoveryGeneration", recoveryMember(recoveryMember(control, "recovery"), "generation")},
            {"saveDeclaration", true},
        });
    }
    auto [signer, signerPem] = TRY(lease.handoffKey(c, lease.scope.Owner, lease.scope.DeviceID));
    const Value receipt = TRY(handoff_->executeControl(c, lease, request, &signer, nullptr));
    if (recoveryText(receipt, "state") == "committed") {
        TRY(lease.update(c, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || recoveryText(Value(*current), "declarationOperationId") != declaration)
                return recoveryRefusal("identity_recovery_original_changed");
            current->insert_or_assign("state", Value("registered"));
            return std::move(*current);
        }));
        TRY(forgetPendingSecret(c, operationId));
    }
    return Value(protocol::Object{{"operationId", std::string(operationId)},
                                  {"declarationOperationId", declaration},
                                  {"receipt", receipt},
                                  {"connectionRequired", true},
                                  {"recoveryCodeReturned", false}});
}

Result<Value> NativeRecovery::RetryOriginalReviewed(const Context& ctx, std::string_view operationId,
                                                    const std::optional<ChoiceScope>& scope) {
    if (!scope || !handoffUUID(Value(std::string(operationId))))
        return recoveryRefusal("identity_recovery_confirmation_required");
    auto op = TRY(handoff_->begin(ctx));
    const Context& c = op.operation.context();
    const nativeIdentityLease& lease = op.lease;
    if (lease.scope != *scope) return recoveryRefusal("native_choice_binding_changed");
    const Value record = TRY(readRecord(c, lease, operationId));
    if (!recordInScope(lease, record)) return recoveryRefusal("native_choice_binding_changed");

    std::string target(operationId);
    const bool recover = recoveryText(record, "kind") == "recover";
    if (recover && recoveryText(record, "deviceId") == lease.scope.DeviceID &&
        record.find("declarationOperationId") != nullptr)
        target = recoveryText(record, "declarationOperationId");
    const bool own = recover && target == operationId;

    auto journal = TRY(lease.read(c, recoveryJournalKey(lease.scope.Endpoint, target)));
    if (!journal || journal->find("commit") == journal->end() || journal->find("request") == journal->end())
        return recoveryRefusal("identity_recovery_original_unavailable");
    const Value& commit = journal->at("commit");
    const Value& request = journal->at("request");
    Value receipt = TRY(lease.call(c, "/v2/identity/control/status", commit, true));
    TRY(identityCheckControlReceipt(receipt, request));
    if (recoveryText(receipt, "state") == "requested") {
        const Value expires = recoveryMember(Value(*journal), "expiresAt");
        const int64_t now = unixSeconds(runtime_->connection().now());
        if (!connectionSafeInteger(expires) || now >= static_cast<int64_t>(identityformat::integer(expires)))
            return recoveryRefusal("device_approval_expired");
        receipt = TRY(lease.call(c, "/v2/identity/control/commit", commit, true));
        TRY(identityCheckControlReceipt(receipt, request));
    }
    if (own && recoveryText(receipt, "state") == "committed") return finishRecover(c, lease, operationId, receipt);
    return Value(protocol::Object{
        {"operationId", std::string(operationId)}, {"receipt", receipt}, {"state", recoveryText(receipt, "state")}});
}

}  // namespace nimbra::native
