// The signed receipt status of one of the person's choice snapshots: a
// challenge the service signs, answered with the device key, and an answer
// checked member by member against the question. No session is used or made.
#include "native/connection/connection_receipt.h"

#include <openssl/crypto.h>
#include <re2/re2.h>

#include <array>

#include "native/connection/connection_state.h"
#include "native/store/native_record.h"
#include "native/values/work_time.h"
#include "protocol/members.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error refusal(std::string_view code) { return fault::Error(std::string(code), 409); }

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

bool falseMember(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value != nullptr && value->isBool() && !value->asBool();
}

bool safeMember(const Value& object, std::string_view name) {
    const Value* value = object.find(name);
    return value != nullptr && connectionSafeInteger(*value);
}

bool workTime(const Value* value) {
    return value != nullptr && value->isString() && !value->string().empty() && validWorkTime(value->string());
}

bool sameOperation(const Value& object, const ReceiptOperation& operation) {
    return textIs(object.find("snapshotId"), operation.SnapshotID) &&
           textIs(object.find("versionId"), operation.VersionID) &&
           textIs(object.find("requestHash"), operation.RequestHash);
}

Value operationValue(const ReceiptOperation& operation) {
    return Value(protocol::Object{{"kind", operation.Kind},
                                  {"snapshotId", operation.SnapshotID},
                                  {"versionId", operation.VersionID},
                                  {"requestHash", operation.RequestHash}});
}

// 32 random bytes as unpadded base64url.
Result<std::string> newNonce() {
    std::array<uint8_t, 32> bytes{};
    TRY(identityformat::RandomBytes(bytes));
    std::string text = identityformat::Base64URL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

bool storedReceipt(const Value* receipt, const ReceiptOperation& operation) {
    static constexpr std::array<std::string_view, 6> states = {"current", "conflict", "superseded",
                                                               "expired", "deleted", "invalidated"};
    if (receipt == nullptr ||
        !protocol::HasExactMembers(*receipt,
                                   {"snapshotId", "versionId", "requestHash", "baseRevision", "revision", "storedState",
                                    "acceptedAt", "contentExpiresAt", "contentRetentionDue"}) ||
        !sameOperation(*receipt, operation) || !safeMember(*receipt, "baseRevision") ||
        !safeMember(*receipt, "revision") || !workTime(receipt->find("acceptedAt")) ||
        !workTime(receipt->find("contentExpiresAt")) || !receipt->find("contentRetentionDue")->isBool())
        return false;
    const Value* stored = receipt->find("storedState");
    if (stored == nullptr || !stored->isString()) return false;
    return std::find(states.begin(), states.end(), stored->string()) != states.end();
}

}  // namespace

bool receiptOperationValid(const ReceiptOperation& operation) {
    static const re2::RE2 hash("^[a-f0-9]{64}$");
    return operation.Kind == "choice-snapshot" && controlUUID(Value(operation.SnapshotID)) &&
           controlUUID(Value(operation.VersionID)) && re2::RE2::FullMatch(operation.RequestHash, hash);
}

Result<void> validateConnectionReceipt(const Value& answer, const ReceiptOperation& operation) {
    if (!answer.isObject() || !sameOperation(answer, operation) ||
        !textIs(answer.find("authority"), "accepted-operation-only") || !textIs(answer.find("audience"), "owner-only") ||
        !falseMember(answer, "currentAccessGranted") || !falseMember(answer, "contentReturned") ||
        !falseMember(answer, "sourceAccessChecked"))
        return std::unexpected(refusal("receipt_status_receipt_mismatch"));
    const Value* state = answer.find("state");
    std::string_view further;
    bool kept = false;
    if (textIs(state, "acknowledged")) {
        further = "receipt";
        kept = storedReceipt(answer.find("receipt"), operation);
    } else if (textIs(state, "absent")) {
        further = "absenceMeaning";
        kept = textIs(answer.find("absenceMeaning"), "no-retained-owner-operation");
    } else if (textIs(state, "conflict")) {
        further = "reason";
        kept = textIs(answer.find("reason"), "original-operation-mismatch");
    }
    if (!kept || !protocol::HasExactMembers(
                     answer, {"snapshotId", "versionId", "requestHash", "authority", "audience", "currentAccessGranted",
                              "contentReturned", "sourceAccessChecked", "state", further}))
        return std::unexpected(refusal("receipt_status_response_invalid"));
    return {};
}

Result<void> ServiceConnection::receiptCheck(const Context& ctx, const connectionLease& lease) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    auto changed = [] { return std::unexpected(refusal("receipt_status_authority_changed")); };
    if (!check(ctx, lease)) return changed();
    auto live = Snapshot(ctx);
    if (!live) return changed();
    const std::string binding = *live ? (*live)->BindingID : std::string();
    if (binding != lease.bindingID) return changed();
    return {};
}

Result<Value> ServiceConnection::QueryReceipt(const Context& ctx, const ReceiptOperation& operation) {
    if (!receiptOperationValid(operation)) return std::unexpected(refusal("receipt_status_input_invalid"));
    auto leased = lease(ctx, false);
    if (!leased || !leased->selection.Active) return std::unexpected(refusal("receipt_status_authority_changed"));
    const connectionLease held = std::move(*leased);
    const connectionActive& active = *held.selection.Active;
    const std::string devicePem = TRY(deviceKey(ctx, held)).publicKeyPem;

    std::optional<connectionControl> cached;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        auto selected = native::selectionWithin(store_, directory);
        if (!selected || selected->Fingerprint != held.selection.Fingerprint)
            return std::unexpected(refusal("receipt_status_authority_changed"));
        const std::string key = "native-trust-identity:" + config_.endpoint + ":" + active.SubjectID;
        Value record;
        if (!TRY(readJSON(connectionRecordPath(directory, key), record)))
            return std::unexpected(refusal("trust_identity_snapshot_required"));
        const Value* authority = record.isObject() ? record.find("authority") : nullptr;
        if (!record.isObject() || !textIs(record.find("subjectId"), active.SubjectID) ||
            (authority != nullptr && !textIs(authority, config_.endpoint)))
            return std::unexpected(refusal("trust_identity_authority_changed"));
        cached = TRY(verifyConnectionControl(record));
        return {};
    }));

    const std::string keyID = identityformat::Digest(devicePem);
    auto device = cached->Devices.find(keyID);
    if (device == cached->Devices.end() || device->second.PublicKey != devicePem ||
        device->second.Epoch != cached->Epoch)
        return std::unexpected(refusal("trust_device_not_in_cached_control"));

    const Value control(protocol::Object{{"deviceId", cached->Epoch == 0 ? Value() : Value(active.DeviceID)},
                                         {"keyId", keyID},
                                         {"epoch", Value(static_cast<long long>(cached->Epoch))}});
    const Value asked = operationValue(operation);
    const std::string nonce = TRY(newNonce());
    const Value request(protocol::Object{
        {"subjectId", active.SubjectID}, {"control", control}, {"operation", asked}, {"clientNonce", nonce}});

    TRY(receiptCheck(ctx, held));
    auto challenged = TRY(send(ctx, "/v2/receipt-status/challenges", request, "POST", "", "", kReceiptStatusAnswerLimit,
                               nullptr));
    TRY(receiptCheck(ctx, held));

    const Value* token = challenged.find("challenge");
    const Value* challengeID = challenged.find("challengeId");
    const Value* expiresAt = challenged.find("expiresAt");
    const Value* ordinary = challenged.find("ordinarySessionCreated");
    if (!protocol::HasExactMembers(challenged, {"challenge", "challengeId", "expiresAt", "ordinarySessionCreated"}) ||
        !ordinary->isBool() || ordinary->asBool() || !controlUUID(*challengeID) || !connectionSafeInteger(*expiresAt) ||
        !token->isString() || token->string().empty() || token->string().size() > kMaxReceiptChallengeBytes)
        return std::unexpected(refusal("receipt_status_response_invalid"));
    const std::string& challenge = token->string();
    const int64_t expires = std::stoll(expiresAt->number().text);

    auto matched = [&]() -> Result<void> {
        auto opened = envelope(challenge, "receipt-status-challenge", kReceiptStatusChallengeAge);
        if (!opened) return std::unexpected(envelopeError(opened.error()));
        const Value& data = opened->Data;
        if (!protocol::HasExactMembers(data, {"subjectId", "control", "operation", "clientNonce", "version", "purpose",
                                              "endpoint", "authority"}) ||
            !textIs(data.find("subjectId"), active.SubjectID) || !connectionEqual(*data.find("control"), control) ||
            !connectionEqual(*data.find("operation"), asked) || !textIs(data.find("clientNonce"), nonce) ||
            !connectionEqual(*data.find("version"), Value(1)) || !textIs(data.find("purpose"), "receipt-status") ||
            !textIs(data.find("endpoint"), config_.endpoint) ||
            !textIs(data.find("authority"), "retained-owner-operation-only") || !controlUUID(Value(opened->ID)) ||
            opened->ID != challengeID->string() || opened->ExpiresAt != expires)
            return std::unexpected(refusal("receipt_status_challenge_mismatch"));
        return {};
    };
    TRY(matched());

    TRY(receiptCheck(ctx, held));
    auto signature = TRY(sign(ctx, challenge, "nimbra-receipt-status-response+jws", held));
    TRY(matched());
    TRY(receiptCheck(ctx, held));

    auto answer = TRY(send(ctx, "/v2/receipt-status/query",
                           Value(protocol::Object{{"challenge", challenge}, {"signature", signature}}), "POST", "", "",
                           kReceiptStatusAnswerLimit, nullptr));
    TRY(receiptCheck(ctx, held));
    TRY(validateConnectionReceipt(answer, operation));
    return answer;
}

}  // namespace nimbra::native
