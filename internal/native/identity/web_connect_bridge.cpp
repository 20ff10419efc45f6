// The website connect bridge's state machine: the live control checks, the
// website's messages (ready, offer, completed, canceled), the person's choice
// and the record that journals every change.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/connection/connection_scope.h"
#include "native/values/record_values.h"
#include "native/identity/web_connect.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/store/native_record.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::OrderedObject;
using protocol::Value;

namespace {

fault::Error refused(std::string code) {
    return fault::Error(std::move(code), 409);
}

std::string text(const Value& value, std::string_view name) {
    const std::string* found = value.findString(name);
    return found ? *found : std::string();
}

bool isText(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool isDigest(const Value* value) {
    return value != nullptr && value->isString() && re2::RE2::FullMatch(value->string(), identityformat::connectionHash());
}

// Exactly these members, no others.
bool hasExactly(const Value& value, std::initializer_list<std::string_view> names) {
    const auto members = protocol::MembersOrNone(value);
    if (!value.isAnyObject() || !members || members->size() != names.size()) return false;
    return std::all_of(names.begin(), names.end(), [&](std::string_view name) { return members->contains(name); });
}

bool sameInteger(const Value* a, const Value* b) {
    return a != nullptr && b != nullptr && connectionSafeInteger(*a) && connectionSafeInteger(*b) &&
           a->number().text == b->number().text;
}

bool sameValue(const Value* a, const Value* b) {
    return a != nullptr && b != nullptr && connectionEqual(*a, *b);
}

// Whether the device entry holds every requested scope, or "*".
bool scopesCovered(const Value& entry, const std::vector<std::string>& requested) {
    const Value* held = entry.find("scopes");
    std::vector<std::string> names;
    if (held != nullptr && held->isArray()) {
        for (const Value& scope : held->array()) {
            if (!scope.isString()) {
                names.clear();
                break;
            }
            names.push_back(scope.string());
        }
    }
    if (std::find(names.begin(), names.end(), "*") != names.end()) return true;
    return std::all_of(requested.begin(), requested.end(), [&](const std::string& scope) {
        return std::find(names.begin(), names.end(), scope) != names.end();
    });
}

int64_t unixNow(const Runtime& runtime) {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime.connection().now().time_since_epoch()).count();
}

bool finished(std::string_view state) {
    return state == "canceled" || state == "completed" || state == "expired";
}

}  // namespace

std::string webCode(const fault::Error& error) {
    static const re2::RE2 pattern("^[a-z0-9_-]{1,100}$");
    const std::string code = runtimeErrorCode(error);
    return re2::RE2::FullMatch(code, pattern) ? code : "web_identity_operation_failed";
}

Result<void> webIdentityBridge::current(const Context& ctx) {
    if (closed.load()) return std::unexpected(refused("web_identity_transport_closed"));
    if (unixNow(*lease.runtime) >= expires) {
        if (state != "completed" && state != "canceled") state = "expired";
        return std::unexpected(refused("web_identity_context_expired"));
    }
    return lease.check(ctx);
}

Result<Value> webIdentityBridge::readControl(const Context& ctx) {
    Value control = TRY(lease.control(ctx));
    const std::string publicPem = TRY(lease.runtime->connection().devicePublicKey(ctx, lease.connection));
    const auto entry = deviceManager(control, lease.scope.DeviceID);
    if (text(control, "authority") != lease.scope.Endpoint || text(control, "subjectId") != lease.scope.Owner ||
        !entry || text(*entry, "public_key") != publicPem || !scopesCovered(*entry, scopes))
        return std::unexpected(refused("web_identity_current_native_control_required"));
    return control;
}

Result<Value> webIdentityBridge::assertControl(const Context& ctx) {
    Value control = TRY(readControl(ctx));
    const auto entry = deviceManager(control, lease.scope.DeviceID);
    const Value* expected = context.find("controller");
    if (expected == nullptr || !entry || !sameInteger(control.find("epoch"), expected->find("epoch")) ||
        !sameValue(expected->find("chainHead"), control.find("chainHead")) ||
        !sameValue(expected->find("keyId"), entry->find("key_id")))
        return std::unexpected(refused("web_identity_native_control_changed"));
    TRY(current(ctx));
    return control;
}

Result<void> webIdentityBridge::beforeApprove(const Context& ctx) {
    const Value resumed = TRY(lease.runtime->navigation().Resume(ctx, navigationID));
    const Value* found = resumed.find("object");
    if (isText(resumed.find("state"), "unavailable") || found == nullptr || !connectionEqual(*found, object))
        return std::unexpected(refused("web_identity_original_target_unavailable"));
    return current(ctx);
}

Value webIdentityBridge::stateWithin() const {
    OrderedObject out;
    out.set("handoffId", Value(id));
    out.set("navigationId", Value(navigationID));
    out.set("subjectId", Value(lease.scope.Owner));
    out.set("targetPath", Value(target));
    out.set("expiresAt", Value(static_cast<long long>(expires)));
    out.set("state", Value(state));
    out.set("revision", Value(static_cast<long long>(revision)));
    out.set("transportClosed", Value(closed.load()));
    out.set("deviceAuthorizationVerified", Value(completed.has_value()));
    out.set("webConnectionReported", Value(completed.has_value()));
    out.set("error", errorCode.empty() ? Value() : Value(errorCode));
    const Value* operation = offer ? offer->find("operationId") : nullptr;
    out.set("operationId", operation != nullptr ? *operation : Value());
    if (offer) {
        out.set("offer", *offer);
        out.set("fingerprint", Value(fingerprint));
    }
    if (signedContext) out.set("context", *signedContext);
    if (approval) out.set("approval", *approval);
    if (completed) out.set("completed", *completed);
    return Value(std::move(out));
}

std::optional<Value> webIdentityBridge::Status() const {
    std::lock_guard lock(mu);
    Value copy = jstext::ScriptCopy(stateWithin());
    if (!copy.isAnyObject()) return std::nullopt;
    return copy;
}

Result<void> webIdentityBridge::save(const Context& ctx) {
    ++revision;
    Value record = stateWithin();
    OrderedObject& members = record.ordered();
    members.set("inputContext", context);
    members.set("nonce", nonce.empty() ? Value() : Value(nonce));
    members.set("offerHash", offerHash.empty() ? Value() : Value(offerHash));
    const Store& store = lease.runtime->store();
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        return uploadNativeRecordWithin(directory, "web-identity-handoff:" + id, record);
    });
}

Result<Value> webIdentityBridge::accept(const Context& ctx, const Value& message) {
    const Value* version = message.find("version");
    if (!hasExactly(message, {"protocol", "version", "handoffId", "navigationId", "kind", "payload"}) ||
        !isText(message.find("protocol"), kWebProtocol) || version == nullptr || !version->isNumber() ||
        version->number().text != "1" || !isText(message.find("handoffId"), id) ||
        !isText(message.find("navigationId"), navigationID))
        return std::unexpected(refused("web_identity_message_invalid"));
    std::lock_guard lock(mu);
    TRY(current(ctx));
    return acceptWithin(ctx, message);
}

Result<Value> webIdentityBridge::acceptWithin(const Context& ctx, const Value& message) {
    const Value* kindMember = message.find("kind");
    const std::string kind = kindMember != nullptr && kindMember->isString() ? kindMember->string() : "";
    const Value& payload = *message.find("payload");

    if (finished(state)) {
        if (kind == "completed" && completed && connectionEqual(payload, *completed->find("reported")))
            return stateWithin();
        if (kind == "canceled" && payload.isNull() && state == "canceled") return stateWithin();
        return std::unexpected(refused("web_identity_transport_finished"));
    }

    if (kind == "offer") {
        if (!signedContext) return std::unexpected(refused("web_identity_context_required"));
        auto packet = host->runtime().deviceHandoff().offer(payload);
        if (!packet || text(*packet, "subjectId") != lease.scope.Owner ||
            !sameValue(packet->find("scopes"), context.find("scopes")))
            return std::unexpected(refused("web_identity_offer_invalid"));
        const std::string h = identityformat::Digest(TRY(identityformat::Canonical(*packet)));
        if (offer) {
            if (h == offerHash) return stateWithin();
            return std::unexpected(refused("web_identity_offer_changed"));
        }
        TRY(assertControl(ctx));
        const std::string packetText = TRY(protocol::Encode(*packet));
        auto preview = TRY(host->runtime().deviceHandoff().PreviewOffer(ctx, packetText));
        const std::string keyFingerprint = identityformat::Digest(text(*packet, "publicKeyPem"));
        if (!isText(preview.first.find("fingerprint"), keyFingerprint))
            return std::unexpected(refused("web_identity_fingerprint_invalid"));
        offer = *packet;
        offerHash = h;
        fingerprint = keyFingerprint;
        state = "offered";
        errorCode.clear();
        TRY(save(ctx));
        return stateWithin();
    }

    if (kind == "ready") {
        const Value* offeredNonce = payload.find("nonce");
        if (!hasExactly(payload, {"nonce", "existingDevice"}) || offeredNonce == nullptr ||
            !handoffUUID(*offeredNonce))
            return std::unexpected(refused("web_identity_nonce_invalid"));
        const Value& existing = *payload.find("existingDevice");
        if (!existing.isNull()) {
            const Value* device = existing.find("deviceId");
            if (!hasExactly(existing, {"subjectId", "deviceId", "keyId"}) ||
                !isText(existing.find("subjectId"), lease.scope.Owner) || device == nullptr ||
                !handoffUUID(*device) || !isDigest(existing.find("keyId")))
                return std::unexpected(refused("web_identity_existing_device_invalid"));
        }
        if (!nonce.empty()) {
            const bool sameDevice = existing.isNull() ? !browserDevice.has_value()
                                                      : browserDevice && connectionEqual(existing, *browserDevice);
            if (offeredNonce->string() == nonce && sameDevice) return stateWithin();
            return std::unexpected(refused("web_identity_browser_changed"));
        }
        const Value control = TRY(assertControl(ctx));
        TRY(beforeApprove(ctx));
        if (!existing.isNull()) {
            const auto entry = deviceManager(control, text(existing, "deviceId"));
            if (!entry || text(*entry, "key_id") != text(existing, "keyId") ||
                identityformat::Digest(text(*entry, "public_key")) != text(existing, "keyId"))
                return std::unexpected(refused("web_identity_existing_device_control_required"));
        }

        OrderedObject proofContext;
        for (std::string_view name : {"endpoint", "website", "subjectId", "controller", "scopes"}) {
            const Value* member = context.find(name);
            if (member == nullptr) continue;
            if (name == "controller" && member->isAnyObject()) {
                OrderedObject controller;
                for (std::string_view part : {"deviceId", "keyId", "epoch", "chainHead"})
                    if (const Value* value = member->find(part)) controller.set(std::string(part), *value);
                proofContext.set("controller", Value(std::move(controller)));
            } else {
                proofContext.set(std::string(name), *member);
            }
        }
        proofContext.set("expiresAt", Value(static_cast<long long>(expires)));
        proofContext.set("targetPath", Value(target));
        if (existing.isNull()) {
            proofContext.set("existingDevice", Value());
        } else {
            OrderedObject device;
            for (std::string_view part : {"subjectId", "deviceId", "keyId"})
                device.set(std::string(part), *existing.find(part));
            proofContext.set("existingDevice", Value(std::move(device)));
        }
        OrderedObject proof;
        proof.set("protocol", Value(kWebProtocol));
        proof.set("version", Value(1));
        proof.set("handoffId", Value(id));
        proof.set("navigationId", Value(navigationID));
        proof.set("nonce", *offeredNonce);
        proof.set("bridgeOrigin", Value(origin));
        proof.set("context", Value(proofContext));
        const std::string payloadJson = TRY(protocol::EncodeJS(Value(std::move(proof))));
        const std::string signature = TRY(lease.sign(ctx, payloadJson, kWebProofTyp));
        TRY(current(ctx));
        TRY(assertControl(ctx));
        if (signature.size() > 16'000) return std::unexpected(refused("web_identity_proof_invalid"));

        auto copied = recordClone(Value(std::move(proofContext)));
        if (!copied) return std::unexpected(refused("web_identity_proof_invalid"));
        Value handed = std::move(*copied);
        handed.object().insert_or_assign("nonce", *offeredNonce);
        handed.object().insert_or_assign("bridgeOrigin", Value(origin));
        handed.object().insert_or_assign(
            "proof", Value(protocol::Object{{"payloadJson", payloadJson}, {"signature", signature}}));
        nonce = offeredNonce->string();
        if (existing.isNull())
            browserDevice.reset();
        else
            browserDevice = existing;
        signedContext = std::move(handed);
        errorCode.clear();
        TRY(save(ctx));
        return stateWithin();
    }

    if (kind == "canceled") {
        if (!payload.isNull()) return std::unexpected(refused("web_identity_message_kind_invalid"));
        state = "canceled";
        errorCode.clear();
        TRY(save(ctx));
        return stateWithin();
    }

    if (kind == "completed") {
        if (!signedContext) return std::unexpected(refused("web_identity_context_required"));
        const Value* operation = payload.find("operationId");
        const Value* subject = payload.find("subjectId");
        const Value* device = payload.find("deviceId");
        const Value* epoch = payload.find("epoch");
        const Value* connected = payload.find("connected");
        if (!hasExactly(payload, {"operationId", "subjectId", "deviceId", "epoch", "chainHead", "connected"}) ||
            !(operation->isNull() || handoffUUID(*operation)) || !subject->isString() ||
            !re2::RE2::FullMatch(subject->string(), identityformat::connectionSubject()) || !handoffUUID(*device) ||
            !connectionSafeInteger(*epoch) || epoch->number().text == "0" || !isDigest(payload.find("chainHead")) ||
            !connected->isBool() || !connected->asBool())
            return std::unexpected(refused("web_identity_completion_invalid"));
        if (subject->string() != lease.scope.Owner) return std::unexpected(refused("web_identity_subject_changed"));
        if (offer) {
            if (!approval || !sameValue(operation, offer->find("operationId")) ||
                !sameValue(device, offer->find("deviceId")))
                return std::unexpected(refused("web_identity_original_operation_required"));
        } else if (!operation->isNull() || !browserDevice || !sameValue(device, browserDevice->find("deviceId"))) {
            return std::unexpected(refused("web_identity_original_device_required"));
        }
        const Value control = TRY(readControl(ctx));
        const auto entry = deviceManager(control, device->string());
        bool verified = sameInteger(control.find("epoch"), epoch) &&
                        sameValue(control.find("chainHead"), payload.find("chainHead")) && entry &&
                        scopesCovered(*entry, scopes);
        if (verified && offer) {
            verified = text(*entry, "public_key") == text(*offer, "publicKeyPem") &&
                       text(*entry, "source_event_id") == text(*offer, "operationId");
        } else if (verified) {
            const Value* controller = context.find("controller");
            verified = text(*entry, "key_id") == text(*browserDevice, "keyId") &&
                       identityformat::Digest(text(*entry, "public_key")) == text(*browserDevice, "keyId") &&
                       controller != nullptr && sameInteger(control.find("epoch"), controller->find("epoch")) &&
                       sameValue(control.find("chainHead"), controller->find("chainHead"));
        }
        if (!verified) return std::unexpected(refused("web_identity_current_control_required"));
        TRY(beforeApprove(ctx));
        completed = Value(protocol::Object{
            {"reported", payload},
            {"deviceAuthorizationVerified", true},
            {"webConnectionReported", true},
            {"websiteConnectionIndependentlyVerified", false},
            {"operationId", *operation},
            {"subjectId", *subject},
            {"deviceId", *device},
            {"epoch", *control.find("epoch")},
            {"chainHead", *control.find("chainHead")},
        });
        state = "completed";
        errorCode.clear();
        TRY(save(ctx));
        return stateWithin();
    }

    return std::unexpected(refused("web_identity_message_kind_invalid"));
}

Result<Value> webIdentityBridge::choose(const Context& ctx, std::string_view action) {
    std::lock_guard lock(mu);
    TRY(current(ctx));
    if (action == "decline") {
        if (state == "completed") return stateWithin();
        state = "canceled";
        errorCode.clear();
        TRY(save(ctx));
        return stateWithin();
    }
    if (action != "approve") return std::unexpected(refused("web_identity_choice_invalid"));
    if (approval) {
        TRY(assertControl(ctx));
        return stateWithin();
    }
    if (state != "offered" || !offer || !signedContext) return std::unexpected(refused("web_identity_offer_required"));
    TRY(assertControl(ctx));
    TRY(beforeApprove(ctx));
    state = "approving";
    errorCode.clear();
    TRY(save(ctx));
    auto approved = approveWithin(ctx);
    if (approved) return approved;
    errorCode = webCode(approved.error());
    if (!closed.load() && unixNow(*lease.runtime) < expires) state = "offered";
    (void)save(Context::background());
    return approved;
}

Result<Value> webIdentityBridge::approveWithin(const Context& ctx) {
    const std::string offerText = TRY(protocol::Encode(*offer));
    const Value document = TRY(host->runtime().deviceHandoff().ApproveReviewed(ctx, offerText, lease.scope));
    const Value* controller = context.find("controller");
    const Value* request = document.find("request");
    const Value* version = document.find("version");
    const Value* shownOffer = document.find("offer");
    bool same = hasExactly(document, {"version", "type", "endpoint", "offer", "request", "challenge",
                                      "controllerSignature"}) &&
                version->isNumber() && version->number().text == "1" &&
                isText(document.find("type"), "nimbra-device-approval") &&
                isText(document.find("endpoint"), lease.scope.Endpoint) && shownOffer != nullptr &&
                request != nullptr && request->isAnyObject() && controller != nullptr;
    if (same) {
        auto canonical = identityformat::Canonical(*shownOffer);
        const Value newDevice(protocol::Object{{"deviceId", *offer->find("deviceId")},
                                               {"publicKeyPem", *offer->find("publicKeyPem")},
                                               {"scopes", *offer->find("scopes")}});
        same = canonical && identityformat::Digest(*canonical) == offerHash &&
               isText(request->find("subjectId"), lease.scope.Owner) &&
               sameValue(request->find("operationId"), offer->find("operationId")) &&
               sameInteger(request->find("expectedEpoch"), controller->find("epoch")) &&
               sameValue(request->find("previousEventHash"), controller->find("chainHead")) &&
               sameValue(request->find("signerKeyId"), controller->find("keyId")) &&
               sameValue(request->find("newDevice"), &newDevice);
    }
    if (!same) return std::unexpected(refused("web_identity_approval_changed"));
    TRY(assertControl(ctx));
    approval = document;
    state = "approved";
    TRY(save(ctx));
    return stateWithin();
}

}  // namespace nimbra::native
