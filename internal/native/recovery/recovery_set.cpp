// Setting a new recovery key for the current identity: prepared with its
// pending key file, shown as a code on the page, and registered by one
// "set-recovery" control operation once the person declared the code saved.
#include <openssl/crypto.h>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_support.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

Result<Value> NativeRecovery::PrepareSet(const Context& ctx, const std::optional<ChoiceScope>& scope) {
    if (!scope) return recoveryRefusal("identity_recovery_confirmation_required");
    auto op = TRY(handoff_->begin(ctx));
    const Context& c = op.operation.context();
    const nativeIdentityLease& lease = op.lease;
    if (lease.scope != *scope || lease.scope.Owner.empty()) return recoveryRefusal("native_choice_binding_changed");
    auto control = TRY(lease.control(c));
    if (!deviceCanManage(deviceManager(control, lease.scope.DeviceID)))
        return recoveryRefusal("identity_control_permission_required");
    const std::string operationId = TRY(identityformat::RandomUUID());
    const Store& store = runtime_->store();
    TRY(store.With(c, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, *scope));
        const std::string publicPem = TRY(recoveryCreateKey(directory, operationId));
        const Value record(protocol::Object{{"operationId", operationId},
                                            {"subjectId", lease.scope.Owner},
                                            {"kind", "set-recovery"},
                                            {"publicKeyPem", publicPem},
                                            {"state", "awaiting-person-save"},
                                            {"scope", TRY(protocol::ToValue(*scope))}});
        return uploadNativeRecordWithin(directory, recoveryRecordKey(store.endpoint(), operationId), record);
    }));
    return Value(protocol::Object{
        {"operationId", operationId}, {"subjectId", lease.scope.Owner}, {"state", "awaiting-person-save"}});
}

Result<Value> NativeRecovery::ConfirmSet(const Context& ctx, std::string_view operationId,
                                         const std::optional<ChoiceScope>& scope) {
    if (!scope || !handoffUUID(Value(std::string(operationId))))
        return recoveryRefusal("identity_recovery_confirmation_required");
    auto op = TRY(handoff_->begin(ctx));
    const Context& c = op.operation.context();
    const nativeIdentityLease& lease = op.lease;
    if (lease.scope != *scope) return recoveryRefusal("native_choice_binding_changed");
    const std::string key = recoveryRecordKey(lease.scope.Endpoint, operationId);
    auto stored = lease.read(c, key);
    if (!stored || !*stored) return recoveryRefusal("identity_recovery_material_unavailable");
    const Value record(std::move(**stored));
    if (recoveryText(record, "subjectId") != lease.scope.Owner || recoveryText(record, "kind") != "set-recovery" ||
        !recoveryScopeIs(record.find("scope"), lease.scope))
        return recoveryRefusal("identity_recovery_original_changed");
    const std::string publicPem = recoveryText(record, "publicKeyPem");

    Value request;
    if (auto journal = TRY(lease.read(c, recoveryJournalKey(lease.scope.Endpoint, operationId)))) {
        auto found = journal->find("request");
        if (found == journal->end()) return recoveryRefusal("identity_control_original_changed");
        request = found->second;
    } else {
        auto control = TRY(lease.control(c));
        auto device = deviceManager(control, lease.scope.DeviceID);
        if (!deviceCanManage(device)) return recoveryRefusal("identity_control_permission_required");
        request = Value(protocol::Object{
            {"version", 2},
            {"kind", "set-recovery"},
            {"operationId", std::string(operationId)},
            {"subjectId", lease.scope.Owner},
            {"expectedEpoch", recoveryMember(control, "epoch")},
            {"previousEventHash", recoveryMember(control, "chainHead")},
            {"signerKeyId", recoveryText(*device, "key_id")},
            {"recoveryGeneration", recoveryGeneration(control)},
            {"nextRecoveryPublicKey", publicPem},
            {"saveDeclaration", true},
        });
    }
    auto [signer, signerPem] = TRY(lease.handoffKey(c, lease.scope.Owner, lease.scope.DeviceID));
    auto receipt = TRY(handoff_->executeControl(c, lease, request, &signer, nullptr));
    if (recoveryText(receipt, "state") == "committed") {
        TRY(lease.update(c, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current || recoveryText(Value(*current), "publicKeyPem") != publicPem)
                return recoveryRefusal("identity_recovery_original_changed");
            current->insert_or_assign("state", Value("registered"));
            current->insert_or_assign("receipt", receipt);
            return std::move(*current);
        }));
        TRY(forgetPendingSecret(c, operationId));
    }
    return Value(protocol::Object{{"operationId", std::string(operationId)},
                                  {"subjectId", recoveryText(record, "subjectId")},
                                  {"receipt", receipt},
                                  {"recoveryCodeReturned", false}});
}

}  // namespace nimbra::native
