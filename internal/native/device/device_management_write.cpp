// Revoking a device: the preparation that registers an unsigned challenge and
// keeps a preview, the confirmation after the person's choice that signs it
// once and commits it, and the stop of local retrying. Writes the
// device-management record and the identity-operation journal.
#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/device/device_management.h"
#include "native/device/device_management_values.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"

namespace nimbra::native {

using protocol::Value;
using namespace devicemgmt;

namespace {

constexpr std::string_view kControlTyp = "nimbra-identity-control-v2+jws";
constexpr int64_t kChallengeAhead = 180;   // seconds
constexpr int64_t kPreviewLife = 180'000;  // milliseconds
constexpr std::string_view kReadTool = "nimbra_identity_device_native_read";

struct nativeRevokeRequest {
    int64_t version = 2;
    std::string operationId;
    std::string subjectId;
    std::string kind = "revoke-device";
    int64_t expectedEpoch = 0;
    std::string previousEventHash;
    std::string signerKeyId;
    std::string deviceId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &nativeRevokeRequest::version),
        protocol::field("operationId", &nativeRevokeRequest::operationId),
        protocol::field("subjectId", &nativeRevokeRequest::subjectId),
        protocol::field("kind", &nativeRevokeRequest::kind),
        protocol::field("expectedEpoch", &nativeRevokeRequest::expectedEpoch),
        protocol::field("previousEventHash", &nativeRevokeRequest::previousEventHash),
        protocol::field("signerKeyId", &nativeRevokeRequest::signerKeyId),
        protocol::field("deviceId", &nativeRevokeRequest::deviceId),
    };
};

fault::Error refusal(std::string code) {
    return fault::Error(std::move(code), 409);
}

const Value& memberOf(const Value& object, std::string_view name) {
    static const Value none;
    const Value* found = object.find(name);
    return found != nullptr ? *found : none;
}

int64_t unixSeconds(const Runtime& runtime) {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime.connection().now().time_since_epoch()).count();
}

// The same ground: choice scope, runtime generation, connection generation
// and binding.
bool sameGround(const nativeIdentityLease& a, const nativeIdentityLease& b) {
    return a.scope == b.scope && a.generation == b.generation && a.connection.generation == b.connection.generation &&
           a.connection.bindingID == b.connection.bindingID;
}

// The checked challenge text of a challenge answer for request.
Result<std::string> checkedChallenge(const Runtime& runtime, const nativeIdentityLease& lease, const Value& answer,
                                     const Value& request) {
    const std::string* text = answer.findString("challenge");
    auto challenge = TRY(connectionObject(text != nullptr ? *text : std::string()));
    auto invalid = [] { return std::unexpected(refusal("device_management_challenge_invalid")); };
    const Value& version = memberOf(challenge, "version");
    const Value& nonce = memberOf(challenge, "nonce");
    const Value& expires = memberOf(challenge, "expiresAt");
    if (challenge.object().size() != 6 || !version.isNumber() || !connectionSafeInteger(version) ||
        identityformat::integer(version) != 2 || memberText(challenge, "type") != "identity-control" ||
        memberText(challenge, "audience") != lease.scope.Endpoint || challenge.findString("audience") == nullptr ||
        !connectionEqual(memberOf(challenge, "request"), request) ||
        !protocol::JSONEqual(memberOf(answer, "operationId"), memberOf(request, "operationId")))
        return invalid();
    auto decoded = identityformat::DecodeBase64URL(nonce.isString() ? nonce.string() : std::string("!"));
    if (!nonce.isString() || !decoded || decoded->size() != 32) return invalid();
    if (!connectionSafeInteger(expires)) return invalid();
    const auto at = static_cast<int64_t>(identityformat::integer(expires));
    const int64_t now = unixSeconds(runtime);
    if (at <= now || at > now + kChallengeAhead) return invalid();
    const Value* answered = answer.find("expiresAt");
    if (answered == nullptr || !connectionSafeInteger(*answered) || identityformat::integer(*answered) != at)
        return invalid();
    return *text;
}

}  // namespace

void NativeDeviceManagement::pruneLocked(const nativeIdentityLease& lease, int64_t nowMs) {
    std::erase_if(previews_, [&](const auto& entry) {
        const devicePreview& p = entry.second;
        if (p.state == "running") return false;
        return p.expiresAt <= nowMs || p.state == "completed" || !sameGround(p.lease, lease);
    });
}

Result<Value> NativeDeviceManagement::PrepareRevoke(const Context& ctx, std::string_view deviceId) {
    if (!identityformat::controlUUID(Value(deviceId))) return fail("device_management_target_invalid", 409);
    auto handle = TRY(runtime_->identityLease(ctx, false));
    const Context& opCtx = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    int64_t now = 0;
    {
        std::lock_guard lock(mu_);
        now = nowMillis();
        pruneLocked(lease, now);
        if (previews_.size() + reserved_ >= kDevicePreviewCapacity)
            return fail("device_management_native_preview_capacity", 409);
        ++reserved_;
    }
    struct slot {
        NativeDeviceManagement& owner;
        ~slot() {
            std::lock_guard lock(owner.mu_);
            --owner.reserved_;
        }
    } held{*this};

    Value preview = TRY(prepare(opCtx, lease, deviceId));
    const int64_t challengeExpiry = static_cast<int64_t>(identityformat::integer(memberOf(preview, "expiresAt")));
    const int64_t expiresAt = std::min(challengeExpiry * 1000, now + kPreviewLife);
    if (expiresAt <= now) return fail("device_management_native_preview_expired", 409);
    const std::string previewId = TRY(identityformat::RandomUUID());
    {
        std::lock_guard lock(mu_);
        previews_.insert_or_assign(previewId, devicePreview{lease, preview, expiresAt, "prepared"});
    }
    return Value(protocol::Object{
        {"previewId", previewId},
        {"operationId", memberOf(preview, "operationId")},
        {"state", "prepared"},
        {"expiresAt", expiresAt},
        {"preview", preview},
        {"signed", false},
        {"challengeRegistered", true},
        {"controlCommitted", false},
        {"privateKeyExported", false},
    });
}

Result<Value> NativeDeviceManagement::prepare(const Context& ctx, const nativeIdentityLease& lease,
                                              std::string_view deviceId) {
    const std::string recordKey = deviceManagementKey(lease);
    const std::string self = lease.scope.DeviceID;
    deviceRecord record = splitRecord(TRY(lease.read(ctx, recordKey)));
    if (record.active) {
        if (memberText(*record.active, "deviceId") != deviceId) return fail("device_management_pending_exists", 409);
        if (memberTrue(*record.active, "stopped")) return fail("device_management_local_retry_stopped", 409);
        auto settled = TRY(receipt(ctx, lease, *record.active));
        if (deviceFinalState(memberText(memberOf(settled, "receipt"), "state")))
            return fail("device_management_operation_closed", 409);
        record = splitRecord(TRY(lease.read(ctx, recordKey)));
        if (record.active && memberText(*record.active, "deviceId") != deviceId)
            return fail("device_management_pending_exists", 409);
    }

    const Value control = TRY(controlState(ctx, lease));
    const auto own = deviceManager(control, self);
    if (!deviceCanManage(own)) return fail("device_controller_not_authorized", 409);
    const auto target = deviceManager(control, deviceId);
    if (!target) return fail("identity_device_not_active", 409);
    if (deviceId == self && !hasRecovery(control) && !otherManagerRemains(control, self))
        return fail("identity_last_controller", 409);

    Value operation;
    if (record.active) {
        operation = *record.active;
    } else {
        nativeRevokeRequest request{
            .operationId = TRY(identityformat::RandomUUID()),
            .subjectId = lease.scope.Owner,
            .expectedEpoch = static_cast<int64_t>(identityformat::integer(memberOf(control, "epoch"))),
            .previousEventHash = memberText(control, "chainHead"),
            .signerKeyId = memberText(*own, "key_id"),
            .deviceId = std::string(deviceId),
        };
        // The request is encoded once; its hash and the object kept and sent
        // both come from exactly these bytes.
        const std::string bytes = TRY(protocol::Encode(request));
        Value sent = TRY(connectionObject(bytes));
        operation = Value(protocol::Object{
            {"operationId", request.operationId},
            {"subjectId", request.subjectId},
            {"deviceId", request.deviceId},
            {"initiatorDeviceId", self},
            {"request", std::move(sent)},
            {"requestHash", identityformat::Digest(bytes)},
            {"state", "preparing"},
            {"stopped", false},
        });
        TRY(lease.update(ctx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            deviceRecord stored = splitRecord(current);
            if (stored.active) return fail("device_management_pending_exists", 409);
            stored.active = operation;
            return joinRecord(stored);
        }));
    }
    const Value& request = memberOf(operation, "request");
    const std::string operationId = memberText(operation, "operationId");
    if (!connectionEqual(memberOf(request, "expectedEpoch"), memberOf(control, "epoch")) ||
        memberText(request, "previousEventHash") != memberText(control, "chainHead") ||
        memberText(request, "signerKeyId") != memberText(*own, "key_id") ||
        memberText(operation, "initiatorDeviceId") != self)
        return fail("device_management_control_changed", 409);

    const std::string key = journalKey(lease, operation);
    const auto journal = TRY(lease.read(ctx, key));
    if (journal) {
        auto stored = journal->find("request");
        if (stored == journal->end() || !connectionEqual(stored->second, request))
            return fail("device_management_pending_changed", 409);
    }
    auto answer = TRY(lease.call(ctx, "/v2/identity/control/challenges", request, true));
    const std::string challenge = TRY(checkedChallenge(*runtime_, lease, answer, request));
    const Value parsedChallenge = TRY(connectionObject(challenge));
    const Value expires = memberOf(parsedChallenge, "expiresAt");

    protocol::Object written;
    if (journal) {
        auto stored = journal->find("challenge");
        if (stored == journal->end() || !stored->second.isString() || stored->second.string() != challenge)
            return fail("device_management_pending_changed", 409);
        written = *journal;
    } else {
        written = protocol::Object{
            {"request", request}, {"challenge", challenge}, {"expiresAt", expires}, {"state", "prepared"}};
    }
    TRY(lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        if (journal ? !current || !connectionEqual(Value(*current), Value(*journal)) : current.has_value())
            return fail("device_management_pending_changed", 409);
        return written;
    }));
    const bool committed = written.find("commit") != written.end() && !written.at("commit").isNull();
    const std::string challengeHash = identityformat::Digest(challenge);
    TRY(lease.update(ctx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        deviceRecord stored = splitRecord(current);
        if (!stored.active || memberText(*stored.active, "operationId") != operationId)
            return fail("device_management_pending_changed", 409);
        auto& active = stored.active->object();
        active.insert_or_assign("state", Value(committed ? "requested" : "prepared"));
        active.insert_or_assign("challengeHash", Value(challengeHash));
        active.insert_or_assign("expiresAt", expires);
        return joinRecord(stored);
    }));

    const bool targetIsSelf = deviceId == self;
    return Value(protocol::Object{
        {"version", 1},
        {"operationId", operationId},
        {"request", request},
        {"requestHash", memberOf(operation, "requestHash")},
        {"subjectId", lease.scope.Owner},
        {"endpoint", lease.scope.Endpoint},
        {"kind", "revoke-device"},
        {"challengeHash", challengeHash},
        {"expiresAt", expires},
        {"initiatorDeviceId", self},
        {"target", Value(protocol::Object{{"deviceId", memberOf(*target, "device_id")},
                                          {"keyId", memberOf(*target, "key_id")},
                                          {"scopes", memberOf(*target, "scopes")},
                                          {"currentDevice", targetIsSelf}})},
        {"control", Value(protocol::Object{{"deviceId", self},
                                           {"signerKeyId", memberOf(*own, "key_id")},
                                           {"epoch", memberOf(control, "epoch")},
                                           {"chainHead", memberOf(control, "chainHead")}})},
        {"effects", Value(protocol::Object{
                        {"deviceAccess", "revoked-on-this-authority"},
                        {"existingBindings", "revoked-for-target-device"},
                        {"existingCredentials", "revoked-for-target-device"},
                        {"originalXqid", "preserved"},
                        {"historicalProofs", "preserved"},
                        {"recoveryCode", "not-consumed"},
                        {"dataDeletion", "not-performed"},
                        {"otherAuthorities", "not-asserted"},
                    })},
    });
}

Result<Value> NativeDeviceManagement::Preview(const Context& ctx, std::string_view previewId) {
    std::optional<nativeIdentityLease> lease;
    Value copy;
    {
        std::lock_guard lock(mu_);
        auto it = previews_.find(std::string(previewId));
        if (it == previews_.end() || nowMillis() >= it->second.expiresAt)
            return fail("device_management_native_preview_expired_or_unavailable", 409);
        copy = it->second.original;
        lease = it->second.lease;
    }
    TRY(lease->check(ctx));
    return copy;
}

Result<Value> NativeDeviceManagement::ConfirmReviewed(const Context& ctx, std::string_view previewId,
                                                      const ChoiceScope* scope) {
    if (!identityformat::controlUUID(Value(previewId)) || scope == nullptr)
        return fail("device_management_confirmation_required", 409);
    auto handle = TRY(runtime_->identityLease(ctx, false));
    const Context& opCtx = handle.operation.context();
    std::optional<nativeIdentityLease> lease;
    Value original;
    {
        std::lock_guard lock(mu_);
        auto it = previews_.find(std::string(previewId));
        if (it == previews_.end() || nowMillis() >= it->second.expiresAt)
            return fail("device_management_native_preview_expired_or_unavailable", 409);
        devicePreview& preview = it->second;
        if (preview.lease.scope != *scope || handle.lease.scope != *scope)
            return fail("native_choice_binding_changed", 409);
        if (preview.state != "prepared")
            return Value(protocol::Object{{"operationId", memberOf(preview.original, "operationId")},
                                          {"state", preview.state},
                                          {"originalOperationRetained", true},
                                          {"remoteResent", false},
                                          {"currentAccessGranted", false},
                                          {"recoverWith", std::string(kReadTool)}});
        preview.state = "running";
        lease = preview.lease;
        original = preview.original;
    }
    auto result = confirmRunning(opCtx, *lease, original);
    std::lock_guard lock(mu_);
    if (auto it = previews_.find(std::string(previewId)); it != previews_.end()) {
        if (result)
            previews_.erase(it);
        else
            it->second.state = "original-operation-needs-reconciliation";
    }
    return result;
}

Result<Value> NativeDeviceManagement::confirmRunning(const Context& ctx, const nativeIdentityLease& lease,
                                                     const Value& preview) {
    TRY(lease.check(ctx));
    const std::string recordKey = deviceManagementKey(lease);
    const std::string operationId = memberText(preview, "operationId");
    const deviceRecord record = splitRecord(TRY(lease.read(ctx, recordKey)));
    if (!record.active || memberText(*record.active, "operationId") != operationId ||
        memberTrue(*record.active, "stopped"))
        return fail("device_management_pending_changed", 409);
    const Value operation = *record.active;

    auto settled = TRY(receipt(ctx, lease, operation));
    const std::string receiptState = memberText(memberOf(settled, "receipt"), "state");
    if (deviceFinalState(receiptState)) return settled;

    const Value control = TRY(controlState(ctx, lease));
    const auto own = deviceManager(control, lease.scope.DeviceID);
    const Value& reviewed = memberOf(preview, "control");
    if (!deviceCanManage(own) || memberText(*own, "key_id") != memberText(reviewed, "signerKeyId") ||
        !connectionEqual(memberOf(control, "epoch"), memberOf(reviewed, "epoch")) ||
        !connectionEqual(memberOf(control, "chainHead"), memberOf(reviewed, "chainHead")))
        return fail("device_management_control_changed", 409);

    if (static_cast<int64_t>(identityformat::integer(memberOf(preview, "expiresAt"))) <= unixSeconds(*runtime_))
        return fail("device_approval_expired", 409);

    const std::string key = journalKey(lease, operation);
    const auto journal = TRY(lease.read(ctx, key));
    const Value& request = memberOf(operation, "request");
    if (!journal || journal->find("challenge") == journal->end() || !journal->at("challenge").isString() ||
        identityformat::Digest(journal->at("challenge").string()) != memberText(preview, "challengeHash") ||
        journal->find("request") == journal->end() || !connectionEqual(journal->at("request"), request))
        return fail("device_management_pending_changed", 409);
    const std::string challenge = journal->at("challenge").string();

    const std::string publicKey = TRY(runtime_->connection().devicePublicKey(ctx, lease.connection));
    if (publicKey != memberText(*own, "public_key")) return fail("device_key_unavailable", 409);

    TRY(lease.update(ctx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        deviceRecord stored = splitRecord(current);
        if (!stored.active || memberText(*stored.active, "operationId") != operationId ||
            memberTrue(*stored.active, "stopped"))
            return fail("device_management_pending_changed", 409);
        stored.active->object().insert_or_assign("state", Value("submitting"));
        return joinRecord(stored);
    }));

    Value commit;
    if (auto saved = journal->find("commit"); saved != journal->end() && !saved->second.isNull()) {
        // A saved commit is only ever re-sent byte for byte, and only while
        // the service still holds the operation without a result.
        if (receiptState != "requested")
            return fail("device_management_original_operation_requires_reconciliation", 409);
        commit = saved->second;
    } else {
        const std::string signature = TRY(lease.sign(ctx, challenge, kControlTyp));
        commit = Value(protocol::Object{{"operationId", operationId}, {"controllerSignature", signature}});
        TRY(lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current) return fail("device_management_pending_changed", 409);
            auto storedChallenge = current->find("challenge");
            auto storedRequest = current->find("request");
            auto storedCommit = current->find("commit");
            if (storedChallenge == current->end() || !protocol::JSONEqual(storedChallenge->second, Value(challenge)) ||
                storedRequest == current->end() || !connectionEqual(storedRequest->second, request) ||
                (storedCommit != current->end() && !storedCommit->second.isNull() &&
                 !connectionEqual(storedCommit->second, commit)))
                return fail("device_management_pending_changed", 409);
            current->insert_or_assign("commit", commit);
            current->insert_or_assign("state", Value("signed-awaiting-result"));
            return std::move(*current);
        }));
    }

    auto answer = lease.call(ctx, "/v2/identity/control/commit", commit, true);
    if (!answer) {
        // The outcome is open: only a receipt settles it. Failures of these
        // marks are not reported; the journal still holds the commit.
        (void)lease.update(ctx, key, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            if (!current) return fail("device_management_pending_changed", 409);
            auto storedCommit = current->find("commit");
            auto state = current->find("state");
            if (storedCommit == current->end() || !connectionEqual(storedCommit->second, commit) ||
                (state != current->end() && state->second.isString() && deviceFinalState(state->second.string())))
                return fail("device_management_pending_changed", 409);
            current->insert_or_assign("state", Value("result-unknown"));
            return std::move(*current);
        });
        (void)lease.update(ctx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
            deviceRecord stored = splitRecord(current);
            if (!stored.active || memberText(*stored.active, "operationId") != operationId)
                return fail("device_management_pending_changed", 409);
            stored.active->object().insert_or_assign("state", Value("result-unknown"));
            return joinRecord(stored);
        });
        return std::unexpected(answer.error());
    }
    return recordReceipt(ctx, lease, operation, *answer);
}

Result<Value> NativeDeviceManagement::StopRetryReviewed(const Context& ctx, std::string_view operationId,
                                                        const ChoiceScope* scope) {
    if (!identityformat::controlUUID(Value(operationId)) || scope == nullptr)
        return fail("device_management_confirmation_required", 409);
    auto handle = TRY(runtime_->identityLease(ctx, false));
    const Context& opCtx = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    if (lease.scope != *scope) return fail("native_choice_binding_changed", 409);
    const std::string recordKey = deviceManagementKey(lease);
    const deviceRecord record = splitRecord(TRY(lease.read(opCtx, recordKey)));
    if (!record.active || memberText(*record.active, "operationId") != operationId)
        return fail("device_management_operation_unavailable", 409);

    Value result;
    if (auto settled = receipt(opCtx, lease, *record.active)) {
        result = std::move(*settled);
    } else {
        TRY(lease.check(opCtx));
        result = deviceOperationView(*record.active);
        result.object().insert_or_assign("receipt", Value(nullptr));
        result.object().insert_or_assign("state", "result-unknown");
        result.object().insert_or_assign("receiptUnavailable", true);
    }
    if (deviceFinalState(memberText(memberOf(result, "receipt"), "state"))) return result;

    const auto journal = TRY(lease.read(opCtx, journalKey(lease, *record.active)));
    const bool committed = journal && journal->find("commit") != journal->end() && !journal->at("commit").isNull();
    TRY(lease.update(opCtx, recordKey, [&](std::optional<protocol::Object> current) -> Result<protocol::Object> {
        deviceRecord stored = splitRecord(current);
        if (!stored.active || memberText(*stored.active, "operationId") != operationId)
            return fail("device_management_pending_changed", 409);
        stored.active->object().insert_or_assign("stopped", true);
        if (!committed) {
            Value entry = deviceOperationView(*stored.active);
            entry.object().insert_or_assign("state", "stopped-local");
            entry.object().insert_or_assign("stopped", true);
            closeInto(stored, std::move(entry));
        }
        return joinRecord(stored);
    }));
    if (!committed) release(operationId);
    result.object().insert_or_assign("localRetryStopped", true);
    result.object().insert_or_assign("serverCancellationConfirmed", false);
    result.object().insert_or_assign("currentAccessGranted", false);
    return result;
}

}  // namespace nimbra::native
