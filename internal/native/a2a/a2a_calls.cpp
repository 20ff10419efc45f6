// The moment of contact with a peer: binding a peer to an identity lease and
// its journal, re-validating everything a call rests on right before it, and
// the one journalled call whose outcome is written ahead and recorded after.
#include <chrono>
#include <thread>

#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_material.h"
#include "native/a2a/a2a_projection.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

// A context of its own that ends after a time limit, for recording an outcome
// after the caller's context was cut off.
class a2aDeadline {
public:
    explicit a2aDeadline(std::chrono::milliseconds limit)
        : timer_([ctx = ctx_, stop = stop_, limit] {
              if (!stop.waitFor(limit)) ctx.cancel();
          }) {}
    ~a2aDeadline() {
        stop_.cancel();
        timer_.join();
    }
    a2aDeadline(const a2aDeadline&) = delete;
    a2aDeadline& operator=(const a2aDeadline&) = delete;
    const Context& context() const { return ctx_; }

private:
    Context ctx_ = Context::background();
    Context stop_ = Context::background();
    std::thread timer_;
};

std::string nonEmpty(const Value& value) {
    return value.isString() ? value.string() : std::string();
}

}  // namespace

Result<a2aBinding> NativeA2a::adapter(const Context& ctx, std::string_view peerId) {
    TRY(restoreDiscovered(ctx));
    std::vector<a2aPeer> peers;
    {
        std::lock_guard lock(mu_);
        if (closed_) return a2aFail("host closed");
        peers = peers_;
    }
    const a2aPeer* found = nullptr;
    for (const auto& peer : peers)
        if (peer.id == peerId) {
            found = &peer;
            break;
        }
    if (found == nullptr) return a2aFail("select a configured peer");
    if (!runtime_) return fail("native_runtime_unavailable", 503);
    auto handle = std::make_unique<identityLeaseHandle>(TRY(runtime_->identityLease(ctx, true)));
    if (handle->lease.connection.bindingID.empty()) return a2aFail("current Native connection required");
    if (found->source && (found->owner != handle->lease.scope.Owner || found->official != handle->lease.scope.Endpoint))
        return a2aFail("selected peer belongs to another local identity or service");
    auto journal =
        TRY(a2aJournal::open(runtime_->store(), found->scope(handle->lease.scope.Owner, runtime_->config().endpoint)));
    return a2aBinding{std::move(handle), *found, std::make_shared<const a2aJournal>(std::move(journal))};
}

Result<a2aAccess> NativeA2a::access(const Context& ctx, const a2aPeer& bound, const nativeIdentityLease& lease,
                                    const Value& association, const Value* selection) {
    TRY(lease.check(ctx));
    a2aPeer peer = bound;
    if (peer.source) {
        TRY(checkDiscovered(ctx, lease, peer));
        if (nowMillis() >= peer.trustExpiresAt) {
            auto [_, fresh] =
                TRY(resolveBuilder(ctx, lease, nonEmpty(protocol::MemberOrNull(&*peer.source, "builderId"))));
            if (!fresh || fresh->id != peer.id || fresh->cardHash != peer.cardHash)
                return a2aFail("actual AgentCard changed; resolve and prepare the selected current peer");
            peer = std::move(*fresh);
        }
    }
    a2aAccess out;
    out.credential = TRY(peer.authorize(nowMillis(), options_.ReadEnvironment));
    if (const Value* source = association.find("source"); source != nullptr && !source->isNull()) {
        out.current = TRY(a2aSourceAccess(ctx, lease, nullptr, source)).first;
    } else {
        const Value* frozen = association.find("factContext");
        if (frozen != nullptr && frozen->isNull()) frozen = nullptr;
        auto [current, facts] = TRY(a2aLeaseReaders(lease).resolve(
            ctx, nonEmpty(protocol::MemberOrNull(&association, "caseId")),
            nonEmpty(protocol::MemberOrNull(&association, "attemptId")), selection, lease.scope.Owner, frozen));
        out.current = std::move(current);
        out.facts = std::move(facts);
    }
    TRY(lease.check(ctx));
    TRY(peer.authorize(nowMillis(), options_.ReadEnvironment));
    return out;
}

Result<void> NativeA2a::guard(const nativeIdentityLease& lease, const std::string& directory) const {
    TRY(runtime_->checkOperation(lease.generation));
    return verifyChoiceWithin(runtime_->store(), directory, lease.scope);
}

Result<Value> NativeA2a::perform(const Context& ctx, const a2aPeer& peer, const nativeIdentityLease& lease,
                                 const a2aJournal& journal, const Value& association, std::string_view kind,
                                 const std::string& operationId, const std::string& requestHash,
                                 const std::string& credential, const Value& params) {
    TRY(lease.check(ctx));
    const std::string id = nonEmpty(protocol::MemberOrNull(&association, "id"));
    const auto check = [this, &lease](const std::string& directory) { return guard(lease, directory); };

    Object entry{{"id", Value(operationId)},
                 {"kind", Value(std::string(kind))},
                 {"requestHash", Value(requestHash)},
                 {"at", Value(static_cast<long long>(nowMillis()))},
                 {"outcome", Value("dispatching")}};
    if (const Value* message = params.find("message")) entry["originalMessage"] = a2aOriginalMessage(*message);
    const Value written = TRY(journal.change(
        ctx, id, a2aSafeInteger(protocol::MemberOrNull(&association, "revision")).first, check,
        [&](const Value* stored) -> Result<std::optional<Value>> {
            auto copy = a2aClone(association);
            if (!copy) return a2aFail("invalid journal update");
            Array operations;
            if (const Value* list = stored ? stored->find("operations") : nullptr; list && list->isArray())
                operations = list->array();
            operations.push_back(Value(entry));
            copy->object()["status"] = "dispatching";
            copy->object()["operations"] = Value(std::move(operations));
            return copy;
        }));
    const int64_t revision = a2aSafeInteger(protocol::MemberOrNull(&written, "revision")).first;

    const std::string method = kind == "poll" ? "GetTask" : kind == "cancel" ? "CancelTask" : "SendMessage";
    auto observed = [&]() -> Result<Value> {
        TRY(lease.check(ctx));
        const auto scope = peer.scope(lease.scope.Owner, runtime_->config().endpoint);
        const Value answer = TRY(a2aRPC(ctx, options_.Post, scope.Endpoint, credential, method, params));
        TRY(lease.check(ctx));
        const Value* previous = association.find("peer");
        return a2aSnapshot(answer, previous != nullptr && !previous->isNull() ? previous : nullptr);
    }();

    if (!observed) {
        const auto reason = a2aPeerErrorReason(observed.error());
        const std::string outcome = reason ? "peer-error" : "unknown";
        {
            a2aDeadline recording(std::chrono::seconds(10));
            (void)journal.change(
                recording.context(), id, revision, check, [&](const Value* stored) -> Result<std::optional<Value>> {
                    if (stored == nullptr) return a2aFail("invalid journal update");
                    Value copy = *a2aClone(*stored);
                    copy.object()["status"] = outcome;
                    return a2aFinish(
                        copy, Object{{"outcome", Value(outcome)}, {"reason", reason ? Value(*reason) : Value()}});
                });
        }
        return std::unexpected(A2aOperationError{id, reason.value_or("")}.error());
    }
    const Value& snapshot = *observed;
    return journal.change(ctx, id, revision, check, [&](const Value* stored) -> Result<std::optional<Value>> {
        if (stored == nullptr) return a2aFail("invalid journal update");
        Value copy = *a2aClone(*stored);
        copy.object()["peer"] = snapshot;
        copy.object()["status"] = "observed";
        return a2aFinish(copy, Object{{"outcome", Value("observed")},
                                      {"state", protocol::MemberOrNull(&snapshot, "state")},
                                      {"responseHash", protocol::MemberOrNull(&snapshot, "responseHash")},
                                      {"response", snapshot}});
    });
}

Result<Value> NativeA2a::Poll(const Context& ctx, std::string_view peerId, std::string_view associationId) {
    a2aBinding bound = TRY(adapter(ctx, peerId));
    const Context& op = bound.context();
    const Value association = TRY(bound.journal->get(op, associationId));
    const a2aAccess checked = TRY(access(op, bound.peer, bound.lease(), association, nullptr));
    const std::string taskId = nonEmpty(protocol::MemberOrNull(association.find("peer"), "taskId"));
    if (taskId.empty()) return a2aFail("no observed peer Task ID; automatic recovery/resend unavailable");
    const Value params = a2aTaskParams(bound.peer.tenant, taskId, 0);
    const std::string requestHash = a2aHash(TRY(protocol::EncodeJSValue(params)));
    const std::string operationId = TRY(identityformat::RandomUUID());
    return perform(op, bound.peer, bound.lease(), *bound.journal, association, "poll", operationId, requestHash,
                   checked.credential, params);
}

Value a2aFinish(const Value& association, const Object& outcome) {
    const Value* operations = association.find("operations");
    if (operations == nullptr || !operations->isArray() || operations->array().empty()) return association;
    Value out = association;
    Array list = operations->array();
    Value last = a2aClone(list.back()).value_or(Value(Object{}));
    for (const auto& [name, value] : outcome) last.object()[name] = value;
    list.back() = std::move(last);
    out.object()["operations"] = Value(std::move(list));
    return out;
}

Value a2aMessageParams(std::string_view tenant, std::string_view text, std::string_view messageId,
                       const Value* observed) {
    OrderedObject params;
    if (!tenant.empty()) params.set("tenant", std::string(tenant));
    OrderedObject message;
    message.set("messageId", std::string(messageId));
    if (const std::string context = nonEmpty(protocol::MemberOrNull(observed, "contextId")); !context.empty())
        message.set("contextId", context);
    if (const std::string task = nonEmpty(protocol::MemberOrNull(observed, "taskId")); !task.empty())
        message.set("taskId", task);
    message.set("role", "ROLE_USER");
    OrderedObject part;
    part.set("text", std::string(text));
    part.set("mediaType", "text/plain");
    message.set("parts", Value(Array{Value(std::move(part))}));
    params.set("message", Value(std::move(message)));
    OrderedObject configuration;
    configuration.set("acceptedOutputModes", Value(Array{Value("text/plain"), Value("application/json")}));
    configuration.set("historyLength", 0);
    configuration.set("returnImmediately", true);
    params.set("configuration", Value(std::move(configuration)));
    return Value(std::move(params));
}

Value a2aTaskParams(std::string_view tenant, std::string_view taskId, std::optional<int64_t> historyLength) {
    OrderedObject params;
    if (!tenant.empty()) params.set("tenant", std::string(tenant));
    params.set("id", std::string(taskId));
    if (historyLength) params.set("historyLength", static_cast<long long>(*historyLength));
    return Value(std::move(params));
}

Value a2aOriginalMessage(const Value& message) {
    Value projected = a2aProjection("message", message);
    const Value taskId = protocol::MemberOrNull(&projected, "taskId");
    const Value contextId = protocol::MemberOrNull(&projected, "contextId");
    if (projected.isOrdered()) {
        projected.ordered().erase("taskId");
        projected.ordered().erase("contextId");
    }
    const auto content = protocol::EncodeJSValue(projected);
    Object evidence{{"messageId", protocol::MemberOrNull(&message, "messageId")},
                    {"contentHash", Value(a2aHash(content ? *content : std::string()))},
                    {"taskId", nonEmpty(taskId).empty() ? Value() : taskId},
                    {"contextId", nonEmpty(contextId).empty() ? Value() : contextId}};
    const Value& parts = protocol::MemberOrNull(&message, "parts");
    if (parts.isArray() && parts.array().size() == 1) {
        const auto quoted = protocol::EncodeJSValue(protocol::MemberOrNull(&parts.array().front(), "text"));
        evidence["selectedTextHash"] = Value(a2aHash(quoted ? *quoted : std::string()));
    }
    return Value(std::move(evidence));
}

}  // namespace nimbra::native
