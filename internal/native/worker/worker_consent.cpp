// The Worker host's own consents: the signed envelope, its receipt, the
// journalled consent of one Worker Result and the one send of its event.
#include "native/worker/worker_consent.h"

#include "identityformat/sign.h"
#include "localdata/redaction.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_result_renewal.h"
#include "native/authorization/authorization.h"
#include "native/contract/contract_schema.h"
#include "native/worker/worker_host.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

std::vector<std::string> workerTexts(const Value* list) {
    std::vector<std::string> out;
    if (list == nullptr || !list->isArray()) return out;
    for (const Value& item : list->array())
        if (item.isString()) out.push_back(item.string());
    return out;
}

Result<Value> workerPreparedAuthorization(const Context& ctx, const nativeIdentityLease& lease,
                                          std::string_view endpoint, std::string_view payload,
                                          std::string_view action, std::string_view objectId,
                                          std::string_view visibility, const std::vector<std::string>& viewers,
                                          int64_t expiresAt, std::string_view consentId) {
    auto fields = TRY(nativeAuthorizationFields(payload));
    nativeAuthorizationIntent intent;
    intent.id = consentId.empty() ? TRY(identityformat::RandomUUID()) : std::string(consentId);
    intent.subjectId = lease.scope.Owner;
    intent.bindingId = lease.connection.bindingID;
    intent.endpoint = std::string(endpoint);
    intent.objectId = std::string(objectId);
    intent.action = std::string(action);
    intent.visibility = std::string(visibility);
    intent.purpose = visibility == "Public" ? "public-profile" : "operational";
    intent.recipient = std::string(endpoint);
    intent.fields = std::move(fields);
    intent.viewers = viewers;
    intent.payloadHash = identityformat::Digest(payload);
    intent.policyVersion = "0.1";
    intent.issuedAt = std::chrono::duration_cast<std::chrono::seconds>(
                          lease.runtime->connection().now().time_since_epoch())
                          .count();
    intent.expiresAt = expiresAt != 0 ? expiresAt : intent.issuedAt + kConsentDefaultLife;
    TRY(nativeAuthorizationPolicy(intent.issuedAt, intent));
    const Value intentValue = nativeAuthorizationIntentValue(intent);
    if (!nativeAuthorizationValidate("consent", intentValue))
        return workerFail("invalid Worker Consent");
    const std::string signedPayload = TRY(localdata::Encode(intent));
    const std::string signedIntent = TRY(lease.sign(ctx, signedPayload, kConsentTyp));
    protocol::OrderedObject envelope;
    envelope.set("version", Value(1));
    envelope.set("endpoint", Value(std::string(endpoint)));
    envelope.set("intent", intentValue);
    envelope.set("signedIntent", Value(signedIntent));
    envelope.set("payloadJson", Value(std::string(payload)));
    return Value(std::move(envelope));
}

namespace {

// Whether the request is this person's own Result consent for exactly its
// object.
bool resultIntent(const Value& request, std::string_view owner) {
    const std::string* action = request.findString("action");
    const std::string* visibility = request.findString("visibility");
    const std::string* payload = request.findString("payloadJson");
    if (action == nullptr || *action != "case.teaser.publish" || visibility == nullptr ||
        (*visibility != "Private" && *visibility != "Public") || payload == nullptr)
        return false;
    if (protocol::CodePointCount(*payload) > 16'000) return false;
    auto event = protocol::Parse(*payload, {.strict = true});
    if (!event || !event->isObject()) return false;
    const std::string* kind = event->findString("kind");
    const std::string* actor = event->findString("actorId");
    const Value* eventId = event->find("eventId");
    const Value* objectId = request.find("objectId");
    return kind != nullptr && *kind == "result-recorded" && actor != nullptr && *actor == owner &&
           eventId != nullptr && objectId != nullptr && *eventId == *objectId;
}

// A copy of the record with one member set, the order kept.
Value withMember(const Value& record, std::string_view name, Value value) {
    Value copy = record;
    copy.ordered().set(std::string(name), std::move(value));
    return copy;
}

}  // namespace

Result<Value> NativeWorkerHost::authorizeResult(const Context& ctx, const nativeIdentityLease& lease,
                                                const Value& request) {
    const Value normalised = TRY(nativeAuthorizationNormalize(request));
    if (!resultIntent(normalised, lease.scope.Owner)) return workerFail("Worker result intent mismatch");
    const std::string requestId = *normalised.findString("requestId");
    const std::string key = resultAuthorizationKey(lease, requestId);
    const std::string inputText = TRY(nativeAuthorizationInputJSON(normalised));
    const Value input = TRY(protocol::DecodeOrdered(inputText));

    auto record = TRY(workerRead(ctx, lease, key));
    if (record) {
        const std::string* owner = record->findString("owner");
        const std::string* endpointText = record->findString("endpoint");
        const Value* stored = record->find("input");
        if (!record->isOrdered() || owner == nullptr || *owner != lease.scope.Owner || endpointText == nullptr ||
            *endpointText != endpoint() || stored == nullptr || !connectionEqual(*stored, input))
            return workerFail("Worker original authorization request changed");
    } else {
        const Value* expires = normalised.find("expiresAt");
        const Value prepared = TRY(workerPreparedAuthorization(
            ctx, lease, endpoint(), *normalised.findString("payloadJson"), "case.teaser.publish",
            *normalised.findString("objectId"), *normalised.findString("visibility"),
            workerTexts(normalised.find("viewers")), expires != nullptr ? a2aSafeInteger(*expires).first : 0,
            requestId));
        protocol::OrderedObject created;
        created.set("owner", Value(lease.scope.Owner));
        created.set("endpoint", Value(endpoint()));
        created.set("input", input);
        created.set("prepared", prepared);
        created.set("state", Value("prepared"));
        record = TRY(workerUpdate(ctx, lease, key, [&](std::optional<Value> current) -> Result<Value> {
            if (current) return workerFail("Worker original authorization changed");
            return Value(created);
        }));
    }
    const Value envelope = *record->find("prepared");
    std::optional<nativeAuthorizationIntent> intent;
    TRY(nativeAuthorizationPrepared(lease, endpoint(), envelope, intent));
    TRY(workerUpdate(ctx, lease, key, [&](std::optional<Value> current) -> Result<Value> {
        const Value* stored = current && current->isOrdered() ? current->find("prepared") : nullptr;
        if (stored == nullptr || !connectionEqual(*stored, envelope))
            return workerFail("Worker original authorization changed");
        return withMember(*current, "state", Value("result-unknown"));
    }));
    const Value answer = TRY(submitSavedAuthorization(*runtime_, ctx, lease, envelope, *intent));
    TRY(workerUpdate(ctx, lease, key, [&](std::optional<Value> current) -> Result<Value> {
        if (!current || !current->isOrdered()) return workerFail("Worker original authorization changed");
        return withMember(withMember(*current, "state", Value("active")), "receipt", answer);
    }));
    Value out = *a2aClone(answer);
    out.object()["requestId"] = requestId;
    out.object()["state"] = "active";
    return out;
}

Result<void> NativeWorkerHost::renewResult(const Context& ctx, const nativeIdentityLease& lease, workerInner& inner) {
    const Value* authorization = inner.value.find("authorization");
    const std::string* requestId = authorization != nullptr ? authorization->findString("requestId") : nullptr;
    if (requestId == nullptr) return {};
    const auto record = TRY(workerRead(ctx, lease, resultAuthorizationKey(lease, *requestId)));
    const std::string* state = record ? record->findString("state") : nullptr;
    if (state == nullptr) return {};
    auto renewed = TRY(a2aRenewedResultValue(ctx, lease, endpoint(), inner.value, record->find("prepared"),
                                             *state == "active"));
    if (renewed) inner.value = std::move(*renewed);
    return {};
}

Result<Value> NativeWorkerHost::executeResult(const Context& ctx, const nativeIdentityLease& lease,
                                              WorkerPreview& preview) {
    if (!preview.inner) return workerFail("original Worker Result unavailable");
    workerInner& inner = *preview.inner;
    if (!peers_.resultState) return a2aFail("operation unavailable");
    const Value state = TRY(peers_.resultState(ctx, inner));
    const std::string* named = state.findString("state");
    if (named != nullptr && *named == "acknowledged") {
        const Value* receipt = state.find("receipt");
        return receipt != nullptr ? *receipt : Value();
    }
    if (named == nullptr || *named != "absent") return workerFail("original Worker Result unavailable");
    if (!peers_.resultAccess || !peers_.recordResult) return a2aFail("operation unavailable");
    TRY(peers_.resultAccess(ctx, inner));
    const Value* authorization = inner.value.find("authorization");
    if (authorization == nullptr) return workerFail("original Worker Result unavailable");
    // A renewal the person reviewed replaces the journalled request first, so
    // that a repeated execution finds the renewed one.
    if (const Value* renewal = inner.value.find("authorizationRenewal"); renewal != nullptr && renewal->isAnyObject()) {
        const std::string* previous = renewal->findString("replacesRequestId");
        if (previous == nullptr || !peers_.renewAuthorization) return a2aFail("operation unavailable");
        TRY(peers_.renewAuthorization(ctx, inner, *previous, *authorization));
    }
    const Value consent = TRY(authorizeResult(ctx, lease, *authorization));
    protocol::OrderedObject body;
    body.set("consentId", *consent.find("consentId"));
    body.set("payloadJson", *authorization->find("payloadJson"));
    const Value answer = TRY(lease.call(ctx, "/v2/cases/events", Value(std::move(body)), false));
    TRY(peers_.recordResult(ctx, inner, answer));
    Value out = *a2aClone(answer);
    const Value* draft = inner.value.find("draft");
    const Value* source = draft != nullptr ? draft->find("source") : nullptr;
    out.object()["externalSource"] = source != nullptr ? *source : Value();
    return out;
}

}  // namespace nimbra::native
