// Previews and reviewed sends: the exact payload a person chooses, held for
// five minutes, and its one run under the same identity binding.
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_material.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "weburl/weburl.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

bool terminal(const Value& state) {
    const std::string word = protocol::TextOrEmpty(state);
    return word == "completed" || word == "failed" || word == "canceled" || word == "rejected";
}

// Same local work (workId, host, sessionId) or same Task.
bool sameSource(const Value& a, const Value& b) {
    const std::string kind = protocol::TextOrEmpty(protocol::MemberOrNull(&a, "kind"));
    if (kind != protocol::TextOrEmpty(protocol::MemberOrNull(&b, "kind"))) return false;
    if (kind == "local-work")
        return protocol::MemberOrNull(&a, "workId") == protocol::MemberOrNull(&b, "workId") &&
               protocol::MemberOrNull(&a, "host") == protocol::MemberOrNull(&b, "host") &&
               protocol::MemberOrNull(&a, "sessionId") == protocol::MemberOrNull(&b, "sessionId");
    if (kind == "task") return protocol::MemberOrNull(&a, "taskId") == protocol::MemberOrNull(&b, "taskId");
    return false;
}

}  // namespace

Result<std::shared_ptr<A2aPreview>> NativeA2a::Prepare(const Context& ctx, const Value& raw) {
    const Value input = TRY(a2aNormalize("nimbra_a2a_prepare", raw));
    a2aBinding bound = TRY(adapter(ctx, protocol::TextOrEmpty(protocol::MemberOrNull(&input, "peerId"))));
    const std::string action = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "action"));
    if (action == "send") return prepareSend(bound, input);
    if (action == "reply" || action == "cancel") return prepareContinue(bound, input);
    if (action == "abort-local") return prepareAbortLocal(bound, input);
    if (action == "result") return prepareResult(bound, input);
    return a2aFail("operation unavailable");
}

namespace {

// The request payload of a preview and the preview value around it.
Result<std::pair<Value, std::string>> previewValue(const a2aPeer& peer, const nativeIdentityLease& lease,
                                                   std::string_view official, std::string_view action,
                                                   const Value& link, const Value* messageText,
                                                   const std::string& operationId) {
    OrderedObject payload;
    payload.set("subjectId", lease.scope.Owner);
    payload.set("officialEndpoint", std::string(official));
    const auto endpoint = weburl::Serialize(peer.endpoint);
    payload.set("endpoint", endpoint ? *endpoint : peer.endpoint);
    payload.set("tenant", peer.tenant);
    payload.set("peerPrincipal", peer.principal);
    payload.set("kind", std::string(action));
    payload.set("associationId", protocol::MemberOrNull(&link, "id"));
    payload.set("caseId", protocol::MemberOrNull(&link, "caseId"));
    payload.set("attemptId", protocol::MemberOrNull(&link, "attemptId"));
    payload.set("revision",
                Value(static_cast<long long>(a2aSafeInteger(protocol::MemberOrNull(&link, "revision")).first)));
    const Value* observed = link.find("peer");
    payload.set("taskId", protocol::TextOrEmpty(protocol::MemberOrNull(observed, "taskId")).empty()
                              ? Value()
                              : protocol::MemberOrNull(observed, "taskId"));
    payload.set("contextId", protocol::TextOrEmpty(protocol::MemberOrNull(observed, "contextId")).empty()
                                 ? Value()
                                 : protocol::MemberOrNull(observed, "contextId"));
    payload.set("messageId",
                action == "cancel" || action == "abort-local" ? Value() : Value(TRY(identityformat::RandomUUID())));
    if (messageText != nullptr) payload.set("text", *messageText);
    if (const Value* facts = link.find("factContext"); facts != nullptr && !facts->isNull())
        payload.set("factContext", a2aFactWire(*facts));
    if (const Value* source = link.find("source"); source != nullptr && !source->isNull())
        payload.set("source", *source);
    if (const Value* source = link.find("peerSource"); source != nullptr && !source->isNull()) {
        payload.set("peerSource", *source);
        payload.set("peerCardHash", protocol::MemberOrNull(&link, "peerCardHash"));
    }
    const Value payloadValue(std::move(payload));
    const std::string payloadJson = TRY(protocol::EncodeJSValue(payloadValue));
    Value value = a2aObject(payloadValue).value_or(Value(Object{}));
    value.object()["operationId"] = operationId;
    value.object()["payloadJson"] = payloadJson;
    value.object()["confirmation"] = "CONFIRM A2A " + operationId + " " + a2aHash(payloadJson);
    return std::pair{std::move(value), payloadJson};
}

Result<void> textLimit(const Value& input) {
    const std::string encoded = TRY(protocol::EncodeJSValue(protocol::MemberOrNull(&input, "text")));
    if (encoded.size() > kA2aTextBytes) return a2aFail("selected text encoded request limit exceeded");
    return {};
}

}  // namespace

Result<std::shared_ptr<A2aPreview>> NativeA2a::prepareSend(a2aBinding& bound, const Value& input) {
    const Context& ctx = bound.context();
    Object link{{"id", Value(TRY(identityformat::RandomUUID()))},
                {"caseId", protocol::MemberOrNull(&input, "caseId")},
                {"attemptId", protocol::MemberOrNull(&input, "attemptId")},
                {"revision", Value(0)}};
    if (const Value* source = input.find("source"))
        link["source"] = TRY(a2aSourceAccess(ctx, bound.lease(), source, nullptr)).second;
    if (bound.peer.source) {
        link["peerSource"] = *bound.peer.source;
        link["peerCardHash"] = bound.peer.cardHash;
    }
    Value association(std::move(link));
    const a2aAccess checked = TRY(access(ctx, bound.peer, bound.lease(), association, &input));
    if (checked.facts) association.object()["factContext"] = *checked.facts;

    const Array listed = TRY(bound.journal->list(ctx));
    const std::string textHash = a2aHash(TRY(protocol::EncodeJSValue(protocol::MemberOrNull(&input, "text"))));
    const Value& attempt = protocol::MemberOrNull(&association, "attemptId");
    const Value* source = association.find("source");
    for (const auto& other : listed) {
        if (!attempt.isNull() && !a2aLocallyAbandoned(other) &&
            protocol::MemberOrNull(&other, "caseId") == protocol::MemberOrNull(&association, "caseId") &&
            protocol::MemberOrNull(&other, "attemptId") == attempt)
            return a2aFail("Attempt already dispatched; inspect association");
        const Value* otherSource = other.find("source");
        if (source == nullptr || otherSource == nullptr || !sameSource(*source, *otherSource)) continue;
        const std::string status = protocol::TextOrEmpty(protocol::MemberOrNull(&other, "status"));
        if (status != "unknown" && status != "dispatching") continue;
        const Value& operations = protocol::MemberOrNull(&other, "operations");
        if (!operations.isArray() || operations.array().empty()) continue;
        const Value& last = operations.array().back();
        const std::string kind = protocol::TextOrEmpty(protocol::MemberOrNull(&last, "kind"));
        if ((kind == "send" || kind == "reply") &&
            protocol::TextOrEmpty(protocol::MemberOrNull(last.find("originalMessage"), "selectedTextHash")) == textHash)
            return std::unexpected(
                A2aOperationError{protocol::TextOrEmpty(protocol::MemberOrNull(&other, "id")), ""}.error());
    }
    TRY(textLimit(input));

    auto preview = std::make_shared<A2aPreview>();
    preview->operationID = TRY(identityformat::RandomUUID());
    auto [value, payload] = TRY(previewValue(bound.peer, bound.lease(), runtime_->config().endpoint, "send",
                                             association, input.find("text"), preview->operationID));
    TRY(bound.lease().check(ctx));
    preview->host = this;
    preview->peer = bound.peer;
    preview->lease = bound.lease();
    preview->journal = bound.journal;
    preview->link = std::move(association);
    preview->value = std::move(value);
    preview->action = "send";
    preview->state = "prepared";
    preview->expires = nowMillis() + kA2aPreviewMillis;
    return keepPreview(std::move(preview));
}

Result<std::shared_ptr<A2aPreview>> NativeA2a::prepareContinue(a2aBinding& bound, const Value& input) {
    const Context& ctx = bound.context();
    const std::string action = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "action"));
    const Value association =
        TRY(bound.journal->get(ctx, protocol::TextOrEmpty(protocol::MemberOrNull(&input, "associationId"))));
    TRY(access(ctx, bound.peer, bound.lease(), association, nullptr));
    if (protocol::TextOrEmpty(protocol::MemberOrNull(&association, "status")) != "observed")
        return a2aFail("refresh observed peer task");
    const Value* observed = association.find("peer");
    if (action == "reply" && terminal(protocol::MemberOrNull(observed, "state")))
        return a2aFail("peer Task is terminal; select work for a new exchange");
    if (action == "cancel" && (protocol::TextOrEmpty(protocol::MemberOrNull(observed, "taskId")).empty() ||
                               terminal(protocol::MemberOrNull(observed, "state"))))
        return a2aFail("refresh active peer task before cancellation");
    if (action == "reply") TRY(textLimit(input));

    auto preview = std::make_shared<A2aPreview>();
    preview->operationID = TRY(identityformat::RandomUUID());
    auto [value, payload] =
        TRY(previewValue(bound.peer, bound.lease(), runtime_->config().endpoint, action, association,
                         action == "reply" ? input.find("text") : nullptr, preview->operationID));
    TRY(bound.lease().check(ctx));
    preview->host = this;
    preview->peer = bound.peer;
    preview->lease = bound.lease();
    preview->journal = bound.journal;
    preview->link = association;
    preview->value = std::move(value);
    preview->action = action;
    preview->state = "prepared";
    preview->expires = nowMillis() + kA2aPreviewMillis;
    return keepPreview(std::move(preview));
}

Result<std::shared_ptr<A2aPreview>> NativeA2a::prepareAbortLocal(a2aBinding& bound, const Value& input) {
    const Context& ctx = bound.context();
    const Value association =
        TRY(bound.journal->get(ctx, protocol::TextOrEmpty(protocol::MemberOrNull(&input, "associationId"))));
    // Only a first message whose delivery is unknown and that left no peer
    // Task to ask about can be given up: everything else settles by polling.
    const std::string status = protocol::TextOrEmpty(protocol::MemberOrNull(&association, "status"));
    if ((status != "dispatching" && status != "unknown") ||
        !protocol::TextOrEmpty(protocol::MemberOrNull(association.find("peer"), "taskId")).empty())
        return a2aFail("association is settled or has a peer Task; poll or cancel it instead");

    auto preview = std::make_shared<A2aPreview>();
    preview->operationID = TRY(identityformat::RandomUUID());
    auto [value, payload] = TRY(previewValue(bound.peer, bound.lease(), runtime_->config().endpoint, "abort-local",
                                             association, nullptr, preview->operationID));
    value.object()["associationStatus"] = status;
    value.object()["remoteCanceled"] = false;
    value.object()["note"] = std::string(kA2aAbortLocalNote);
    TRY(bound.lease().check(ctx));
    preview->host = this;
    preview->peer = bound.peer;
    preview->lease = bound.lease();
    preview->journal = bound.journal;
    preview->link = association;
    preview->value = std::move(value);
    preview->action = "abort-local";
    preview->state = "prepared";
    preview->expires = nowMillis() + kA2aPreviewMillis;
    return keepPreview(std::move(preview));
}

Result<Value> NativeA2a::executeAbortLocal(const Context& ctx, A2aPreview& preview) {
    const std::string id = protocol::TextOrEmpty(protocol::MemberOrNull(&preview.link, "id"));
    const auto check = [this, &preview](const std::string& directory) { return guard(preview.lease, directory); };
    const Value written = TRY(preview.journal->change(
        ctx, id, a2aSafeInteger(protocol::MemberOrNull(&preview.link, "revision")).first, check,
        [&](const Value* stored) -> Result<std::optional<Value>> {
            if (stored == nullptr) return a2aFail("association not found in this scope");
            Value copy = *a2aClone(*stored);
            Array operations;
            if (const Value* list = copy.find("operations"); list && list->isArray()) operations = list->array();
            operations.push_back(Value(Object{{"id", Value(preview.operationID)},
                                              {"kind", Value("abort-local")},
                                              {"at", Value(static_cast<long long>(nowMillis()))},
                                              {"outcome", Value("locally-abandoned")}}));
            copy.object()["operations"] = Value(std::move(operations));
            copy.object()["status"] = "locally-abandoned";
            return copy;
        }));
    return Value(Object{{"associationId", Value(id)},
                        {"status", protocol::MemberOrNull(&written, "status")},
                        {"localAbandoned", Value(true)},
                        {"remoteCanceled", Value(false)},
                        {"remoteResent", Value(false)},
                        {"note", Value(std::string(kA2aAbortLocalNote))}});
}

Result<std::shared_ptr<A2aPreview>> NativeA2a::keepPreview(std::shared_ptr<A2aPreview> preview) {
    std::lock_guard lock(mu_);
    if (closed_) return a2aFail("host closed");
    const int64_t now = nowMillis();
    std::erase_if(previews_, [now](const auto& entry) {
        return entry.second->expires <= now && entry.second->state != "running";
    });
    if (previews_.size() >= kA2aPreviews) return a2aFail("inspect or cancel pending previews first");
    previews_[preview->operationID] = preview;
    return preview;
}

std::shared_ptr<A2aPreview> NativeA2a::preview(std::string_view operationId) const {
    std::lock_guard lock(mu_);
    auto found = previews_.find(operationId);
    return found != previews_.end() ? found->second : nullptr;
}

std::string NativeA2a::stateOf(const A2aPreview& preview) const {
    std::lock_guard lock(mu_);
    return preview.state;
}

void NativeA2a::setState(A2aPreview& preview, std::string state) {
    std::lock_guard lock(mu_);
    preview.state = std::move(state);
}

Result<Value> NativeA2a::ExecuteReviewed(const Context& ctx, const std::shared_ptr<A2aPreview>& preview,
                                         const std::optional<ChoiceScope>& scope) {
    if (!runtime_) return fail("native_runtime_unavailable", 503);
    auto operation = TRY(runtime_->operation(ctx, true));
    std::optional<Context> running;
    {
        std::lock_guard lock(mu_);
        auto held = preview ? previews_.find(preview->operationID) : previews_.end();
        if (!preview || preview->host != this || closed_ || held == previews_.end() || held->second != preview ||
            preview->state != "prepared" || nowMillis() >= preview->expires)
            return a2aFail("unknown or finished preview");
        if (!scope || *scope != preview->lease.scope) return a2aFail("review scope changed");
        preview->state = "running";
        running = operation.context().child();
        preview->cancel = running;
    }
    struct settle {
        NativeA2a& host;
        A2aPreview& preview;
        ~settle() {
            std::lock_guard lock(host.mu_);
            if (preview.state == "running") preview.state = "original-operation-needs-reconciliation";
            preview.cancel.reset();
        }
    } finalStep{*this, *preview};

    TRY(preview->lease.check(*running));
    if (preview->action == "result") {
        const Value imported = TRY(executeResult(*running, *preview));
        setState(*preview, "completed");
        return imported;
    }
    if (preview->action == "abort-local") {
        const Value abandoned = TRY(executeAbortLocal(*running, *preview));
        setState(*preview, "completed");
        return abandoned;
    }
    const a2aAccess checked = TRY(access(*running, preview->peer, preview->lease, preview->link, nullptr));
    const Value* observed = preview->link.find("peer");
    const Value params =
        preview->action == "cancel"
            ? a2aTaskParams(preview->peer.tenant, protocol::TextOrEmpty(protocol::MemberOrNull(observed, "taskId")),
                            std::nullopt)
            : a2aMessageParams(preview->peer.tenant,
                               protocol::TextOrEmpty(protocol::MemberOrNull(&preview->value, "text")),
                               protocol::TextOrEmpty(protocol::MemberOrNull(&preview->value, "messageId")), observed);
    const std::string requestHash =
        a2aHash(protocol::TextOrEmpty(protocol::MemberOrNull(&preview->value, "payloadJson")));
    const Value recorded = TRY(perform(*running, preview->peer, preview->lease, *preview->journal, preview->link,
                                       preview->action, preview->operationID, requestHash, checked.credential, params));
    setState(*preview, "completed");
    return recorded;
}

Result<Value> NativeA2a::Abort(const std::shared_ptr<A2aPreview>& preview) {
    std::lock_guard lock(mu_);
    auto held = preview ? previews_.find(preview->operationID) : previews_.end();
    if (!preview || preview->host != this || held == previews_.end() || held->second != preview)
        return a2aFail("unknown preview; durable association remains");
    if (preview->cancel) preview->cancel->cancel();
    preview->state = "locally-stopped";
    return Value(Object{
        {"localStopped", Value(true)}, {"remoteCanceled", Value(false)}, {"originalOperationRetained", Value(true)}});
}

}  // namespace nimbra::native
