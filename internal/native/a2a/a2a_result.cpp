// A peer's final answer on a Case Attempt imported as a participant-reported
// Result event: drafted once, consented to and posted at most once, and
// settled by the event's receipt whenever an outcome was lost.
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_result_renewal.h"
#include "native/contract/contract_schema.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view a2aResultSchemaDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

int64_t safeInt(const Value& value) {
    return a2aSafeInteger(value).first;
}

const Value& resultSchema() {
    static const Value schema = [] {
        auto parsed = protocol::Parse(embedded::a2aResultSchemaDocument);
        return parsed ? std::move(*parsed) : Value();
    }();
    return schema;
}

bool terminalWord(const std::string& state) {
    return state == "completed" || state == "failed" || state == "canceled" || state == "rejected";
}

// The association with its import's members changed.
Value withImport(const Value& stored, const Object& changes) {
    Value copy = *a2aClone(stored);
    Value import = a2aObject(protocol::MemberOrNull(&copy, "resultImportV2")).value_or(Value(Object{}));
    for (const auto& [name, value] : changes) import.object()[name] = value;
    copy.object()["resultImportV2"] = std::move(import);
    return copy;
}

}  // namespace

Result<std::shared_ptr<A2aPreview>> NativeA2a::prepareResult(a2aBinding& bound, const Value& input) {
    const Context& ctx = bound.context();
    const auto check = [this, &bound](const std::string& directory) { return guard(bound.lease(), directory); };
    const std::string associationId = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "associationId"));
    Value association = TRY(bound.journal->get(ctx, associationId));
    if (const Value* source = association.find("source"); source != nullptr && !source->isNull())
        return a2aFail(
            "read peer output in the original association; formal Result import requires an existing Case/Attempt");
    const a2aAccess checked = TRY(access(ctx, bound.peer, bound.lease(), association, nullptr));

    if (association.find("resultImportV2") == nullptr) {
        const Value* observed = association.find("peer");
        const std::string state = protocol::TextOrEmpty(protocol::MemberOrNull(observed, "state"));
        if (!terminalWord(state)) return a2aFail("terminal peer observation required");
        const std::string outcome = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "reportedOutcome"));
        if ((outcome == "succeeded" || outcome == "partial") && state != "completed")
            return a2aFail("peer state cannot support success report");
        const Value* facts = association.find("factContext");
        const std::string responseHash = protocol::TextOrEmpty(protocol::MemberOrNull(observed, "responseHash"));

        OrderedObject event;
        event.set("schemaVersion", 2);
        event.set("eventId", TRY(identityformat::RandomUUID()));
        event.set("caseId", protocol::MemberOrNull(&association, "caseId"));
        event.set("expectedVersion", protocol::MemberOrNull(&checked.current, "version"));
        event.set("actorId", bound.lease().scope.Owner);
        const Value& taskId = protocol::MemberOrNull(facts, "taskId");
        const Value& participationId = protocol::MemberOrNull(facts, "participationId");
        if (!taskId.isNull()) event.set("taskId", taskId);
        if (!participationId.isNull()) event.set("participationId", participationId);
        if (!taskId.isNull()) event.set("taskScopeVersion", protocol::MemberOrNull(facts, "scopeVersion"));
        if (!participationId.isNull())
            event.set("participationScopeVersion", protocol::MemberOrNull(facts, "participationScopeVersion"));
        event.set("kind", "result-recorded");
        const Value& origin = protocol::MemberOrNull(facts, "origin");
        OrderedObject originWire;
        for (auto name : {"kind", "id", "version"}) originWire.set(name, protocol::MemberOrNull(&origin, name));
        event.set("origin", Value(std::move(originWire)));
        event.set("scopeVersion", protocol::MemberOrNull(facts, "scopeVersion"));
        event.set("deliverableRefs", Value(Array{}));
        event.set("reportedOutcome", outcome);
        event.set(
            "summary",
            std::string(protocol::TrimScriptSpace(protocol::TextOrEmpty(protocol::MemberOrNull(&input, "summary")))));
        const std::string limitations =
            "External A2A participant report; no independent Verification, acceptance or Resolution. Association " +
            associationId + "; response SHA256 " + responseHash +
            "; artifacts remain selected summaries/hashes in the private local journal. " +
            protocol::TextOrEmpty(protocol::MemberOrNull(&input, "limitations"));
        event.set("limitations", std::string(protocol::TrimScriptSpace(limitations)));
        const Value eventValue(std::move(event));
        const Value plain = a2aObject(eventValue).value_or(Value(Object{}));
        if (!remoteChatValidate(resultSchema(), plain)) return a2aFail("invalid Result selection");
        const std::string payloadJson = TRY(protocol::EncodeJSValue(eventValue));

        const Value& operations = protocol::MemberOrNull(&association, "operations");
        if (!operations.isArray() || operations.array().empty())
            return a2aFail("original peer observation unavailable");
        const auto scope = bound.peer.scope(bound.lease().scope.Owner, runtime_->config().endpoint);
        const Value source(Object{{"subjectId", Value(scope.SubjectID)},
                                  {"officialEndpoint", Value(scope.OfficialEndpoint)},
                                  {"endpoint", Value(scope.Endpoint)},
                                  {"tenant", Value(scope.Tenant)},
                                  {"peerPrincipal", Value(scope.PeerPrincipal)},
                                  {"taskId", protocol::MemberOrNull(observed, "taskId")},
                                  {"contextId", protocol::MemberOrNull(observed, "contextId")},
                                  {"responseHash", protocol::MemberOrNull(observed, "responseHash")},
                                  {"observedAt", protocol::MemberOrNull(&operations.array().back(), "at")},
                                  {"verification", Value("peer-reported")}});
        const Object import{
            {"draft", Value(Object{{"associationId", Value(associationId)}, {"source", source}, {"event", plain}})},
            {"payloadJson", Value(payloadJson)},
            {"payloadHash", Value(a2aHash(payloadJson))},
            {"sourceHash", Value(responseHash)},
            {"state", Value("prepared")}};
        association =
            TRY(bound.journal->change(ctx, associationId, safeInt(protocol::MemberOrNull(&association, "revision")),
                                      check, [&](const Value* stored) -> Result<std::optional<Value>> {
                                          if (stored == nullptr) return a2aFail("invalid journal update");
                                          return withImport(*stored, import);
                                      }));
    }

    const Value* import = association.find("resultImportV2");
    if (protocol::TextOrEmpty(protocol::MemberOrNull(import, "state")) == "acknowledged") {
        auto finished = std::make_shared<A2aPreview>();
        finished->host = this;
        finished->action = "result";
        finished->state = "completed";
        finished->value =
            Value(Object{{"state", Value("acknowledged")}, {"receipt", protocol::MemberOrNull(import, "receipt")}});
        return finished;
    }
    if (import->find("authorization") == nullptr) {
        const Value& event = protocol::MemberOrNull(&protocol::MemberOrNull(import, "draft"), "event");
        Object request{{"requestId", Value(TRY(identityformat::RandomUUID()))},
                       {"action", Value("case.teaser.publish")},
                       {"objectId", protocol::MemberOrNull(&event, "eventId")},
                       {"payloadJson", protocol::MemberOrNull(import, "payloadJson")},
                       {"visibility", protocol::MemberOrNull(&input, "visibility")},
                       {"viewers", protocol::MemberOrNull(&input, "viewers")}};
        if (const Value* expires = input.find("expiresAt")) request["expiresAt"] = *expires;
        association =
            TRY(bound.journal->change(ctx, associationId, safeInt(protocol::MemberOrNull(&association, "revision")),
                                      check, [&](const Value* stored) -> Result<std::optional<Value>> {
                                          if (stored == nullptr) return a2aFail("invalid journal update");
                                          return withImport(*stored, Object{{"authorization", Value(request)}});
                                      }));
        import = association.find("resultImportV2");
    }

    auto preview = std::make_shared<A2aPreview>();
    preview->host = this;
    preview->peer = bound.peer;
    preview->lease = bound.lease();
    preview->journal = bound.journal;
    preview->link = association;
    preview->action = "result";
    preview->operationID = protocol::TextOrEmpty(
        protocol::MemberOrNull(&protocol::MemberOrNull(&protocol::MemberOrNull(import, "draft"), "event"), "eventId"));
    preview->state = "prepared";
    preview->value = Value(Object{{"kind", Value("result")},
                                  {"associationId", Value(associationId)},
                                  {"draft", protocol::MemberOrNull(import, "draft")},
                                  {"authorization", protocol::MemberOrNull(import, "authorization")}});
    // The Consent the reviewed consent flow signed for this request, when it
    // can no longer be sent and never arrived, is replaced by a renewal the
    // person reviews.
    const auto saved = TRY(runtime_->SavedAuthorization(ctx, protocol::MemberOrNull(import, "authorization")));
    const Value* held = saved ? saved->find("state") : nullptr;
    auto renewed = TRY(a2aRenewedResultValue(ctx, bound.lease(), runtime_->config().endpoint, preview->value,
                                             saved ? saved->find("prepared") : nullptr,
                                             held != nullptr && held->isString() && held->string() == "active"));
    if (renewed) preview->value = std::move(*renewed);
    preview->expires = nowMillis() + kA2aPreviewMillis;
    TRY(bound.lease().check(ctx));
    return keepPreview(std::move(preview));
}

Result<Value> NativeA2a::reconcileResult(const Context& ctx, const nativeIdentityLease& lease,
                                         const a2aJournal& journal, const std::string& associationId) {
    const Value association = TRY(journal.get(ctx, associationId));
    const Value* import = association.find("resultImportV2");
    if (import == nullptr) return Value(Object{{"state", Value("not-prepared")}});
    const Value& event = protocol::MemberOrNull(&protocol::MemberOrNull(import, "draft"), "event");
    const Value answer = TRY(lease.call(ctx, "/v2/cases/events/receipt",
                                        Value(Object{{"caseId", protocol::MemberOrNull(&association, "caseId")},
                                                     {"eventId", protocol::MemberOrNull(&event, "eventId")},
                                                     {"payloadHash", protocol::MemberOrNull(import, "payloadHash")}}),
                                        false));
    if (!(protocol::MemberOrNull(&answer, "caseId") == protocol::MemberOrNull(&association, "caseId")) ||
        !(protocol::MemberOrNull(&answer, "eventId") == protocol::MemberOrNull(&event, "eventId")) ||
        !(protocol::MemberOrNull(&answer, "payloadHash") == protocol::MemberOrNull(import, "payloadHash")) ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "authority")) != "accepted-operation-only" ||
        !(protocol::MemberOrNull(&answer, "currentAccessGranted") == Value(false)))
        return a2aFail("Result reconciliation conflict");
    const std::string state = protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "state"));
    if (state == "absent")
        return Value(Object{{"state", Value("absent")},
                            {"originalOperationRetained", Value(true)},
                            {"authority", protocol::MemberOrNull(&answer, "authority")},
                            {"currentAccessGranted", Value(false)}});
    const int64_t confirmed = safeInt(protocol::MemberOrNull(&answer, "caseVersion"));
    if (state != "acknowledged" || confirmed != safeInt(protocol::MemberOrNull(&event, "expectedVersion")) + 1 ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "verification")) != "not-provided" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "acceptance")) != "not-provided" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&answer, "resolution")) != "separate")
        return a2aFail("Result reconciliation conflict");
    const Value receipt(
        Object{{"caseId", protocol::MemberOrNull(&association, "caseId")},
               {"eventId", protocol::MemberOrNull(&event, "eventId")},
               {"version", Value(static_cast<long long>(confirmed))},
               {"caseVersion", Value(static_cast<long long>(confirmed))},
               {"objectRef", Value(Object{{"id", protocol::MemberOrNull(&event, "eventId")}, {"version", Value(1)}})},
               {"claimAuthority", Value("participant-reported")},
               {"verification", Value("not-provided")},
               {"acceptance", Value("not-provided")},
               {"resolution", Value("separate")},
               {"authority", protocol::MemberOrNull(&answer, "authority")},
               {"currentAccessGranted", Value(false)}});
    const Value stored = TRY(recordResult(ctx, lease, journal, associationId, receipt));
    return Value(Object{{"state", Value("acknowledged")},
                        {"receipt", stored},
                        {"authority", protocol::MemberOrNull(&answer, "authority")},
                        {"currentAccessGranted", Value(false)}});
}

Result<Value> NativeA2a::recordResult(const Context& ctx, const nativeIdentityLease& lease, const a2aJournal& journal,
                                      const std::string& associationId, const Value& receipt) {
    const Value association = TRY(journal.get(ctx, associationId));
    const Value* import = association.find("resultImportV2");
    const Value& event = protocol::MemberOrNull(&protocol::MemberOrNull(import, "draft"), "event");
    if (import == nullptr ||
        !(protocol::MemberOrNull(&receipt, "caseId") == protocol::MemberOrNull(&event, "caseId")) ||
        !(protocol::MemberOrNull(&receipt, "eventId") == protocol::MemberOrNull(&event, "eventId")) ||
        !a2aSafeInteger(protocol::MemberOrNull(&receipt, "version")).second ||
        safeInt(protocol::MemberOrNull(&receipt, "version")) !=
            safeInt(protocol::MemberOrNull(&event, "expectedVersion")) + 1 ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&receipt, "claimAuthority")) != "participant-reported" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&receipt, "verification")) != "not-provided" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&receipt, "acceptance")) != "not-provided" ||
        protocol::TextOrEmpty(protocol::MemberOrNull(&receipt, "resolution")) != "separate")
        return a2aFail("Result receipt mismatch");
    TRY(journal.change(
        ctx, associationId, safeInt(protocol::MemberOrNull(&association, "revision")),
        [this, &lease](const std::string& directory) { return guard(lease, directory); },
        [&](const Value* stored) -> Result<std::optional<Value>> {
            if (stored == nullptr) return a2aFail("invalid journal update");
            return withImport(*stored, Object{{"state", Value("acknowledged")}, {"receipt", receipt}});
        }));
    return receipt;
}

Result<void> NativeA2a::renewResultAuthorization(const Context& ctx, const nativeIdentityLease& lease,
                                                 const a2aJournal& journal, const std::string& associationId,
                                                 std::string_view previousId, const Value& next,
                                                 std::string_view reason) {
    const Value association = TRY(journal.get(ctx, associationId));
    const Value* import = association.find("resultImportV2");
    const Value& current = protocol::MemberOrNull(import, "authorization");
    if (a2aObject(current) == a2aObject(next)) return {};
    // Only the request id may change: the event, its bytes and its disclosure
    // stay what the person reviewed.
    Value same = a2aObject(current).value_or(Value());
    if (!same.isObject() || protocol::TextOrEmpty(protocol::MemberOrNull(&current, "requestId")) != previousId)
        return a2aFail("original Result authorization changed");
    same.object()["requestId"] = protocol::MemberOrNull(&next, "requestId");
    if (!(same == a2aObject(next).value_or(Value()))) return a2aFail("original Result authorization changed");
    Value history = protocol::MemberOrNull(import, "authorizationHistory");
    if (!history.isArray()) history = Value(Array{});
    history.array().push_back(Value(Object{{"authorization", current}, {"reason", Value(std::string(reason))}}));
    TRY(journal.change(
        ctx, associationId, safeInt(protocol::MemberOrNull(&association, "revision")),
        [this, &lease](const std::string& directory) { return guard(lease, directory); },
        [&](const Value* stored) -> Result<std::optional<Value>> {
            if (stored == nullptr) return a2aFail("invalid journal update");
            return withImport(*stored, Object{{"authorization", next}, {"authorizationHistory", history}});
        }));
    return {};
}

Result<Value> NativeA2a::executeResult(const Context& ctx, A2aPreview& preview) {
    const std::string associationId = protocol::TextOrEmpty(protocol::MemberOrNull(&preview.value, "associationId"));
    const Value reconciled = TRY(reconcileResult(ctx, preview.lease, *preview.journal, associationId));
    const std::string state = protocol::TextOrEmpty(protocol::MemberOrNull(&reconciled, "state"));
    if (state == "acknowledged") return protocol::MemberOrNull(&reconciled, "receipt");
    if (state != "absent") return a2aFail("original Result unavailable");
    const Value& reviewed = protocol::MemberOrNull(&preview.value, "authorization");
    // A renewal the person reviewed replaces the journalled request first, so
    // that a repeated execution finds the renewed one.
    if (const Value* renewal = preview.value.find("authorizationRenewal"); renewal != nullptr) {
        const std::string previous = protocol::TextOrEmpty(protocol::MemberOrNull(renewal, "replacesRequestId"));
        TRY(renewResultAuthorization(ctx, preview.lease, *preview.journal, associationId, previous, reviewed,
                                     kA2aConsentRenewalReason));
    }
    const Value association = TRY(preview.journal->get(ctx, associationId));
    TRY(access(ctx, preview.peer, preview.lease, association, nullptr));
    const Value* import = association.find("resultImportV2");
    const Value& request = protocol::MemberOrNull(import, "authorization");
    // Only the request the person reviewed is consented to.
    if (!(a2aObject(request) == a2aObject(reviewed))) return a2aFail("original Result authorization changed");
    const Value consent = TRY(runtime_->AuthorizeReviewed(ctx, request, preview.lease.scope));
    TRY(preview.lease.check(ctx));
    const Value answer =
        TRY(preview.lease.call(ctx, "/v2/cases/events",
                               Value(Object{{"consentId", protocol::MemberOrNull(&consent, "consentId")},
                                            {"payloadJson", protocol::MemberOrNull(&request, "payloadJson")}}),
                               false));
    TRY(recordResult(ctx, preview.lease, *preview.journal, associationId, answer));
    Value out = a2aClone(answer).value_or(Value(Object{}));
    out.object()["externalSource"] = protocol::MemberOrNull(&protocol::MemberOrNull(import, "draft"), "source");
    return out;
}

}  // namespace nimbra::native
