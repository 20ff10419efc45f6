// One reviewed consent request: the journal record written before anything
// is sent, the one submission of the saved signed intent, and a retry that
// settles by the consent's receipt instead of signing or asking again.
#include "identityformat/sign.h"
#include "localdata/redaction.h"
#include "native/authorization/authorization.h"
#include "native/contract/contract_schema.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error requestChanged() { return fault::Error("native_authorization_request_changed", 409); }
fault::Error notActive() { return fault::Error("consent_receipt_not_active_or_mismatched", 409); }

bool sameInput(const Value* record, const Value& normalised) {
    const Value* input = record != nullptr && record->isAnyObject() ? record->find("input") : nullptr;
    return input != nullptr && connectionEqual(*input, normalised);
}

// A copy of the record with its members replaced; the members' order kept.
Value withMembers(const Value& record, const Value& input, std::optional<std::string_view> state) {
    protocol::OrderedObject out;
    out.set("input", input);
    if (const Value* prepared = record.find("prepared")) out.set("prepared", *prepared);
    const Value* held = record.find("state");
    out.set("state", state ? Value(*state) : held != nullptr ? *held : Value());
    return Value(std::move(out));
}

}  // namespace

bool savedAuthorizationSendable(int64_t now, const nativeIdentityLease& lease, const nativeAuthorizationIntent& intent) {
    return intent.bindingId == lease.connection.bindingID && intent.issuedAt >= now - kConsentFreshSeconds &&
           now < intent.expiresAt;
}

Result<Value> savedAuthorizationReceipt(const Context& ctx, const nativeIdentityLease& lease,
                                        std::string_view endpoint, const Value& prepared) {
    std::optional<nativeAuthorizationIntent> intent;
    TRY(nativeAuthorizationPrepared(lease, endpoint, prepared, intent));
    const Value answer =
        TRY(lease.call(ctx, "/v2/consents/receipt", Value(protocol::Object{{"consentId", intent->id}}), false));
    const std::string* state = answer.findString("state");
    const std::string* consentId = answer.findString("consentId");
    const bool named = consentId != nullptr && *consentId == intent->id;
    protocol::OrderedObject out;
    if (named && state != nullptr && *state == "absent") {
        out.set("state", Value("absent"));
        return Value(std::move(out));
    }
    const std::string* signatureHash = answer.findString("signatureHash");
    const std::string* status = answer.findString("status");
    const Value* stated = answer.find("intent");
    if (named && signatureHash != nullptr &&
        *signatureHash == identityformat::Digest(*prepared.findString("signedIntent")) && status != nullptr &&
        *status == "active" && stated != nullptr && connectionEqual(*stated, *prepared.find("intent"))) {
        out.set("state", Value("acknowledged"));
        out.set("consentId", Value(intent->id));
        out.set("payloadJson", *prepared.find("payloadJson"));
        return Value(std::move(out));
    }
    return std::unexpected(notActive());
}

Result<Value> submitSavedAuthorization(Runtime& runtime, const Context& ctx, const nativeIdentityLease& lease,
                                       const Value& prepared, const nativeAuthorizationIntent& intent) {
    const std::string& signedIntent = *prepared.findString("signedIntent");
    const std::string& payload = *prepared.findString("payloadJson");
    const Value& saved = *prepared.find("intent");
    auto matches = [&](const Value& answer) {
        const Value* status = answer.find("status");
        const Value* stated = answer.find("intent");
        return answer.findString("consentId") != nullptr && *answer.findString("consentId") == intent.id &&
               status != nullptr && status->isString() && status->string() == "active" && stated != nullptr &&
               connectionEqual(*stated, saved);
    };
    auto result = [&] {
        protocol::OrderedObject out;
        out.set("consentId", Value(intent.id));
        out.set("payloadJson", Value(payload));
        return Value(std::move(out));
    };

    auto receipt = TRY(lease.call(ctx, "/v2/consents/receipt", Value(protocol::Object{{"consentId", intent.id}}), false));
    const std::string* state = receipt.findString("state");
    const std::string* named = receipt.findString("consentId");
    const bool absent = state != nullptr && *state == "absent" && named != nullptr && *named == intent.id;
    if (!absent) {
        const std::string* signatureHash = receipt.findString("signatureHash");
        if (signatureHash == nullptr || *signatureHash != identityformat::Digest(signedIntent))
            return fail("consent_signature_receipt_mismatch", 409);
        if (!matches(receipt)) return std::unexpected(notActive());
        return result();
    }
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(runtime.connection().now().time_since_epoch()).count();
    if (!savedAuthorizationSendable(now, lease, intent)) return fail("consent_reauthorization_required", 409);
    auto answer = TRY(lease.call(ctx, "/v1/consents", Value(protocol::Object{{"signedIntent", signedIntent}}), false));
    if (!matches(answer)) return std::unexpected(notActive());
    return result();
}

Result<bool> Runtime::AuthorizationExists(const Context& ctx, const Value& input) {
    return TRY(SavedAuthorization(ctx, input)).has_value();
}

Result<std::optional<Value>> Runtime::SavedAuthorization(const Context& ctx, const Value& input) {
    const Value normalised = TRY(nativeAuthorizationNormalize(input));
    const std::string key = "native-authorization:" + config_.endpoint + ":" + *normalised.findString("requestId");
    Value record;
    bool found = false;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        found = TRY(readJSON(connectionRecordPath(directory, key), record));
        return {};
    }));
    if (!found || !sameInput(&record, normalised)) return std::optional<Value>();
    return std::optional<Value>(std::move(record));
}

Result<Value> Runtime::AuthorizeReviewed(const Context& ctx, const Value& input,
                                         const std::optional<ChoiceScope>& expected) {
    const Value normalised = TRY(nativeAuthorizationNormalize(input));
    const std::string orderedText = TRY(nativeAuthorizationInputJSON(normalised));
    const Value ordered = TRY(protocol::Parse(orderedText, protocol::ParseOptions{.ordered = true}));
    const std::string& requestId = *normalised.findString("requestId");
    const std::string& payload = *normalised.findString("payloadJson");

    if (*normalised.findString("action") == "context.grant") {
        auto held = TRY(connection_->lease(ctx, false));
        TRY(connection_->checkUpload(ctx, "/v2/context/grants", normalised, "POST", held, {}));
    }

    const std::string key = "native-authorization:" + config_.endpoint + ":" + requestId;
    std::optional<Value> first;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        if (expected) TRY(verifyChoiceWithin(store_, directory, expected));
        Value record;
        if (TRY(readJSON(connectionRecordPath(directory, key), record))) first = std::move(record);
        return {};
    }));
    if (!first && !expected) return fail("native_authorization_choice_required", 403);
    if (first && !sameInput(&*first, normalised)) return std::unexpected(requestChanged());

    auto handle = TRY(identityLease(ctx, true));
    const nativeIdentityLease& lease = handle.lease;
    const Context& op = handle.operation.context();
    if (expected && !(lease.scope == *expected)) return fail("native_choice_binding_changed", 409);

    auto saved = TRY(lease.readAny(op, key));
    if (saved && !sameInput(&*saved, normalised)) return std::unexpected(requestChanged());
    if (!saved) {
        if (!expected) return fail("native_authorization_choice_required", 403);
        const auto fields = TRY(nativeAuthorizationFields(payload));
        const int64_t now =
            std::chrono::duration_cast<std::chrono::seconds>(connection_->now().time_since_epoch()).count();
        nativeAuthorizationIntent intent;
        intent.id = requestId;
        intent.subjectId = lease.scope.Owner;
        intent.bindingId = lease.connection.bindingID;
        intent.endpoint = config_.endpoint;
        intent.objectId = *normalised.findString("objectId");
        intent.action = *normalised.findString("action");
        intent.visibility = *normalised.findString("visibility");
        intent.purpose = intent.visibility == "Public" ? "public-profile" : "operational";
        intent.recipient = config_.endpoint;
        intent.fields = fields;
        for (const Value& viewer : normalised.find("viewers")->array()) intent.viewers.push_back(viewer.string());
        intent.payloadHash = identityformat::Digest(payload);
        intent.policyVersion = "0.1";
        intent.issuedAt = now;
        const Value* expires = normalised.find("expiresAt");
        intent.expiresAt = expires != nullptr ? std::stoll(expires->number().text) : now + kConsentDefaultLife;
        const Value intentValue = nativeAuthorizationIntentValue(intent);
        if (!nativeAuthorizationValidate("consent", intentValue)) return fail("invalid_consent", 400);
        TRY(nativeAuthorizationPolicy(now, intent));
        const std::string signedPayload = TRY(localdata::Encode(intent));
        const std::string signedIntent = TRY(lease.sign(op, signedPayload, kConsentTyp));

        protocol::OrderedObject prepared;
        prepared.set("version", Value(1));
        prepared.set("endpoint", Value(config_.endpoint));
        prepared.set("intent", intentValue);
        prepared.set("signedIntent", Value(signedIntent));
        prepared.set("payloadJson", Value(payload));
        // The journal first: nothing is sent before the signed intent is saved,
        // and a record saved meanwhile by another run keeps its own.
        TRY(lease.updateAny(op, key, [&](std::optional<Value> prior) -> Result<Value> {
            if (prior && !sameInput(&*prior, normalised)) return std::unexpected(requestChanged());
            Value next = prior ? withMembers(*prior, ordered, std::nullopt) : [&] {
                protocol::OrderedObject record;
                record.set("input", ordered);
                record.set("prepared", Value(std::move(prepared)));
                record.set("state", Value("prepared"));
                return Value(std::move(record));
            }();
            saved = next;
            return next;
        }));
    }

    const Value* prepared = saved->find("prepared");
    if (prepared == nullptr) return fail("native_authorization_prepared_invalid", 409);
    std::optional<nativeAuthorizationIntent> intent;
    TRY(nativeAuthorizationPrepared(lease, config_.endpoint, *prepared, intent));

    auto submitted = submitSavedAuthorization(*this, op, lease, *prepared, *intent);
    if (!submitted) {
        TRY(lease.check(op));
        const Value run = *saved;
        TRY(lease.updateAny(op, key, [&](std::optional<Value> prior) -> Result<Value> {
            const Value* state = prior ? prior->find("state") : nullptr;
            if (state != nullptr && state->isString() && state->string() == "active")
                return withMembers(*prior, ordered, std::nullopt);
            return withMembers(run, ordered, "result-unknown");
        }));
        return std::unexpected(submitted.error());
    }
    TRY(lease.updateAny(op, key, [&](std::optional<Value> prior) -> Result<Value> {
        const Value* priorPrepared = prior ? prior->find("prepared") : nullptr;
        if (!prior || !sameInput(&*prior, normalised) || priorPrepared == nullptr ||
            !connectionEqual(*priorPrepared, *prepared))
            return std::unexpected(requestChanged());
        return withMembers(*prior, ordered, "active");
    }));

    protocol::OrderedObject out;
    out.set("consentId", *submitted->find("consentId"));
    out.set("payloadJson", *submitted->find("payloadJson"));
    out.set("requestId", Value(requestId));
    out.set("state", Value("active"));
    return Value(std::move(out));
}

}  // namespace nimbra::native
