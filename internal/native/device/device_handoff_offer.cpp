// The first half of a device handoff: the new device's offer (a fresh key
// that never leaves it, and the public packet asking for it) and the
// controlling device's approval of that exact offer, signed once.
#include <re2/re2.h>

#include "identityformat/sign.h"
#include "native/device/device_handoff_packets.h"
#include "native/device/device_handoff_records.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using handoff::refusal;
using protocol::Value;

Result<Value> NativeDeviceHandoff::offer(const Value& packet) const {
    TRY(handoffCheckOffer(packet, runtime_->config().endpoint));
    return packet;
}

Result<Value> NativeDeviceHandoff::approval(const Value& packet) const {
    TRY(handoffCheckApproval(packet, runtime_->config().endpoint));
    return packet;
}

Result<Value> NativeDeviceHandoff::OfferReviewed(const Context& ctx, std::string_view subject,
                                                 const std::optional<ChoiceScope>& scope) {
    if (!scope || !re2::RE2::FullMatch(subject, identityformat::connectionSubject()))
        return std::unexpected(refusal("device_request_confirmation_required"));
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (lease.scope != *scope) return std::unexpected(refusal("device_handoff_owner_changed"));
    const std::string active = handoff::activeSubject(lease);
    if (!active.empty() && active != subject) return std::unexpected(refusal("device_identity_switch_required"));

    const std::string endpoint = runtime_->config().endpoint;
    std::vector<Value> scopes;
    for (const std::string& name : handoffRequestedScopes()) scopes.emplace_back(name);
    const Value requested(scopes);

    const std::string pendingKey = handoff::pendingKey(endpoint);
    auto pointer = TRY(lease.readAny(op, pendingKey));
    if (pointer && pointer->isString()) {
        auto open = TRY(lease.read(op, handoff::recordKey(endpoint, pointer->string())));
        if (open && !handoff::finalState(handoff::text(*open, "state"))) {
            const Value& offered = handoff::at(*open, "offer");
            const Value* offeredScopes = offered.isObject() ? offered.find("scopes") : nullptr;
            if (handoff::text(offered, "subjectId") == subject && offeredScopes != nullptr &&
                connectionEqual(*offeredScopes, requested)) {
                TRY(lease.check(op));
                return offered;
            }
            return std::unexpected(refusal("device_pending_request_exists"));
        }
    }

    // A subject the service does not know creates nothing.
    TRY(lease.handoffControl(op, subject));

    const Store& store = runtime_->store();
    Value offered;
    TRY(lease.check(op));
    TRY(store.With(op, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        std::optional<Value> now;
        Value read;
        if (TRY(readJSON(connectionRecordPath(directory, pendingKey), read))) now = std::move(read);
        if (now.has_value() != pointer.has_value() || (now && !connectionEqual(*now, *pointer)))
            return std::unexpected(refusal("device_pending_request_exists"));
        const Value device = TRY(lease.newHandoffDeviceWithin(directory, subject));
        const std::string operationId = TRY(identityformat::RandomUUID());
        offered = Value(protocol::Object{
            {"version", 1},
            {"type", "nimbra-device-request"},
            {"endpoint", endpoint},
            {"subjectId", std::string(subject)},
            {"operationId", operationId},
            {"deviceId", *device.find("deviceId")},
            {"publicKeyPem", *device.find("publicKeyPem")},
            {"scopes", requested},
        });
        const Value record(protocol::Object{
            {"offer", offered}, {"installationId", TRY(identityformat::RandomUUID())}, {"state", "offered"}});
        TRY(uploadNativeRecordWithin(directory, handoff::recordKey(endpoint, operationId), record));
        // Last: a failed offer never becomes the pending one.
        return uploadNativeRecordWithin(directory, pendingKey, Value(operationId));
    }));
    TRY(lease.check(op));
    return offered;
}

Result<std::pair<Value, ChoiceScope>> NativeDeviceHandoff::PreviewOffer(const Context& ctx, std::string_view text) {
    const Value packet = TRY(handoffObject(text));
    TRY(offer(packet));
    auto held = TRY(begin(ctx));
    Value preview = handoffOfferPreview(packet);
    TRY(held.lease.check(held.operation.context()));
    return std::pair{std::move(preview), held.lease.scope};
}

Result<Value> NativeDeviceHandoff::ApproveReviewed(const Context& ctx, std::string_view text,
                                                   const std::optional<ChoiceScope>& scope) {
    const Value packet = TRY(handoffObject(text));
    TRY(offer(packet));
    if (!scope) return std::unexpected(refusal("device_approval_confirmation_required"));
    auto held = TRY(begin(ctx));
    const Context& op = held.operation.context();
    const nativeIdentityLease& lease = held.lease;
    if (lease.scope != *scope) return std::unexpected(refusal("device_handoff_owner_changed"));
    const std::string subject = handoff::text(packet, "subjectId");
    if (handoff::activeSubject(lease) != subject)
        return std::unexpected(refusal("device_controller_identity_mismatch"));

    const Value control = TRY(lease.handoffControl(op, subject));
    const std::string deviceId = handoff::activeDevice(lease);
    const auto signer = deviceManager(control, deviceId);
    const auto [key, publicPem] = TRY(lease.handoffKey(op, subject, deviceId));
    if (!deviceCanManage(signer) || handoff::text(*signer, "public_key") != publicPem)
        return std::unexpected(refusal("device_controller_not_authorized"));
    const Value& signerScopes = *signer->find("scopes");
    bool wildcard = false;
    for (const Value& s : signerScopes.array()) wildcard = wildcard || (s.isString() && s.string() == "*");
    if (!wildcard)
        for (const Value& asked : packet.find("scopes")->array())
            if (std::find(signerScopes.array().begin(), signerScopes.array().end(), asked) ==
                signerScopes.array().end())
                return std::unexpected(refusal("device_scopes_expanded"));

    protocol::Array granted;
    for (const Value& s : packet.find("scopes")->array()) granted.push_back(s);
    const Value* epoch = control.find("epoch");
    const Value* head = control.find("chainHead");
    const Value request(protocol::Object{
        {"version", 2},
        {"kind", "authorize-device"},
        {"operationId", *packet.find("operationId")},
        {"subjectId", subject},
        {"expectedEpoch", epoch != nullptr ? *epoch : Value()},
        {"previousEventHash", head != nullptr ? *head : Value()},
        {"signerKeyId", identityformat::Digest(publicPem)},
        {"newDevice", Value(protocol::Object{{"deviceId", *packet.find("deviceId")},
                                             {"publicKeyPem", *packet.find("publicKeyPem")},
                                             {"scopes", Value(std::move(granted))}})},
    });
    const protocol::Object journal = TRY(prepareControl(op, lease, request));
    const Value& challenge = handoff::at(journal, "challenge");
    if (!challenge.isString()) return std::unexpected(refusal("device_handoff_original_changed"));
    std::string signature;
    if (const Value& earlier = handoff::at(journal, "controllerApproval"); earlier.isString())
        signature = earlier.string();
    else
        signature = TRY(lease.sign(op, challenge.string(), kHandoffControlTyp));

    const std::string journalKey = handoff::journalKey(lease.scope.Endpoint, handoff::text(request, "operationId"));
    TRY(lease.update(op, journalKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (!current || !connectionEqual(handoff::at(*current, "request"), request) ||
            !connectionEqual(handoff::at(*current, "challenge"), challenge))
            return std::unexpected(refusal("device_handoff_original_changed"));
        if (const Value& stored = handoff::at(*current, "controllerApproval");
            handoff::has(*current, "controllerApproval") && !(stored.isString() && stored.string() == signature))
            return std::unexpected(refusal("device_handoff_original_changed"));
        current->insert_or_assign("controllerApproval", Value(signature));
        return std::move(*current);
    }));
    return Value(protocol::Object{
        {"version", 1},
        {"type", "nimbra-device-approval"},
        {"endpoint", runtime_->config().endpoint},
        {"offer", packet},
        {"request", request},
        {"challenge", challenge},
        {"controllerSignature", signature},
    });
}

}  // namespace nimbra::native
