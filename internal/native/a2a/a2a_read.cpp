// Reading associations: never a second send to learn an outcome. Lists, one
// association with its current material, polls, and the test of a peer Task
// learned elsewhere against the evidence kept of an unsettled send.
#include "identityformat/control_values.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/a2a/a2a_material.h"
#include "native/a2a/a2a_projection.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

bool unsettled(const Value& value) {
    const std::string word = protocol::TextOrEmpty(value);
    return word == "unknown" || word == "dispatching";
}

// The reduced view of an association whose material can no longer be proven.
Value reducedView(const Value& association) {
    Object view;
    for (auto name : {"id", "caseId", "attemptId", "factContext", "source", "revision", "status"})
        view[name] = protocol::MemberOrNull(&association, name);
    Array operations;
    if (const Value& list = protocol::MemberOrNull(&association, "operations"); list.isArray())
        for (const auto& operation : list.array()) {
            Object reduced;
            for (auto name : {"id", "kind", "requestHash", "outcome"})
                reduced[name] = protocol::MemberOrNull(&operation, name);
            operations.push_back(Value(std::move(reduced)));
        }
    view["operations"] = Value(std::move(operations));
    view["sourceUnavailable"] = true;
    view["originalOperationRetained"] = true;
    return Value(std::move(view));
}

}  // namespace

Result<Value> NativeA2a::Read(const Context& ctx, const Value& raw) {
    const Value input = TRY(a2aNormalize("nimbra_a2a_read", raw));
    const std::string action = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "action"));
    const std::string peerId = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "peerId"));
    const std::string associationId = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "associationId"));
    if (action == "poll") return Poll(ctx, peerId, associationId);
    if (action == "get") return TRY(readCurrent(ctx, peerId, associationId)).first;
    a2aBinding bound = TRY(adapter(ctx, peerId));
    const Context& op = bound.context();
    if (action == "list") {
        const Array links = TRY(bound.journal->list(op));
        TRY(bound.lease().check(op));
        Array out;
        for (const auto& association : links)
            out.push_back(Value(Object{{"id", protocol::MemberOrNull(&association, "id")},
                                       {"revision", protocol::MemberOrNull(&association, "revision")},
                                       {"status", protocol::MemberOrNull(&association, "status")}}));
        return Value(std::move(out));
    }
    const Value association = TRY(bound.journal->get(op, associationId));
    if (action == "reconcile-task") return reconcileTask(bound, association, input);
    if (action == "reconcile-result")
        return reconcileResult(op, bound.lease(), *bound.journal,
                               protocol::TextOrEmpty(protocol::MemberOrNull(&association, "id")));
    return a2aFail("unsupported read");
}

Result<Value> NativeA2a::reconcileTask(a2aBinding& bound, const Value& association, const Value& input) {
    const Context& ctx = bound.context();
    const std::string operationId = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "operationId"));
    const Value& operations = protocol::MemberOrNull(&association, "operations");
    const Value* operation = nullptr;
    if (operations.isArray())
        for (const auto& entry : operations.array())
            if (protocol::TextOrEmpty(protocol::MemberOrNull(&entry, "id")) == operationId) {
                operation = &entry;
                break;
            }
    if (operation == nullptr || operations.array().size() != 1 ||
        !(protocol::MemberOrNull(operation, "requestHash") == protocol::MemberOrNull(&input, "requestHash")) ||
        protocol::TextOrEmpty(protocol::MemberOrNull(operation, "kind")) != "send" ||
        !protocol::TextOrEmpty(protocol::MemberOrNull(association.find("peer"), "taskId")).empty() ||
        !unsettled(protocol::MemberOrNull(&association, "status")) ||
        !unsettled(protocol::MemberOrNull(operation, "outcome")))
        return a2aFail("exact unknown original operation required");

    const a2aAccess checked = TRY(access(ctx, bound.peer, bound.lease(), association, nullptr));
    const std::string candidate = protocol::TextOrEmpty(protocol::MemberOrNull(&input, "candidateTaskId"));
    auto unknown = [&](std::string_view reason) {
        return Value(Object{{"state", Value("unknown")},
                            {"reason", Value(std::string(reason))},
                            {"associationId", protocol::MemberOrNull(&input, "associationId")},
                            {"operationId", protocol::MemberOrNull(operation, "id")},
                            {"requestHash", protocol::MemberOrNull(operation, "requestHash")},
                            {"originalOperationRetained", Value(true)},
                            {"remoteResent", Value(false)}});
    };
    const Value* evidence = operation->find("originalMessage");
    const Value& messageId = protocol::MemberOrNull(evidence, "messageId");
    const Value& contentHash = protocol::MemberOrNull(evidence, "contentHash");
    if (!identityformat::controlUUID(messageId) || !contentHash.isString() || contentHash.string().size() != 64 ||
        !protocol::MemberOrNull(evidence, "taskId").isNull() || !protocol::MemberOrNull(evidence, "contextId").isNull())
        return unknown("original-message-unavailable");

    const auto scope = bound.peer.scope(bound.lease().scope.Owner, runtime_->config().endpoint);
    auto answer = a2aRPC(ctx, options_.Post, scope.Endpoint, checked.credential, "GetTask",
                         a2aTaskParams(bound.peer.tenant, candidate, 128));
    TRY(bound.lease().check(ctx));
    if (!answer) return unknown("peer-observation-unavailable");
    TRY(access(ctx, bound.peer, bound.lease(), association, nullptr));

    const Value& task = *answer;
    if (!(protocol::MemberOrNull(&task, "id") == Value(candidate))) return unknown("original-message-unproven");
    const Value& history = protocol::MemberOrNull(&task, "history");
    if (!history.isNull() && !history.isArray()) return unknown("original-message-unproven");
    const Array empty;
    const Array& entries = history.isArray() ? history.array() : empty;
    if (entries.size() > 128) return unknown("original-message-unproven");
    const Value* sent = nullptr;
    int matches = 0;
    for (const auto& entry : entries)
        if (protocol::MemberOrNull(&entry, "messageId") == messageId) {
            sent = &entry;
            ++matches;
        }
    if (matches != 1) return unknown("original-message-unproven");
    const std::string taskId = protocol::TextOrEmpty(protocol::MemberOrNull(sent, "taskId"));
    const std::string contextId = protocol::TextOrEmpty(protocol::MemberOrNull(sent, "contextId"));
    if (protocol::TextOrEmpty(protocol::MemberOrNull(sent, "role")) != "ROLE_USER" ||
        (!taskId.empty() && !(protocol::MemberOrNull(&task, "id") == Value(taskId))) ||
        (!contextId.empty() && !(protocol::MemberOrNull(&task, "contextId") == Value(contextId))))
        return unknown("original-message-unproven");
    const Value proof = a2aOriginalMessage(*sent);
    if (!(protocol::MemberOrNull(&proof, "contentHash") == contentHash)) return unknown("original-message-unproven");
    auto snapshot = a2aSnapshot(task, nullptr);
    if (!snapshot) return unknown("original-message-unproven");

    TRY(bound.lease().check(ctx));
    const Value written = TRY(bound.journal->change(
        ctx, protocol::TextOrEmpty(protocol::MemberOrNull(&association, "id")),
        a2aSafeInteger(protocol::MemberOrNull(&association, "revision")).first,
        [this, &bound](const std::string& directory) { return guard(bound.lease(), directory); },
        [&](const Value* stored) -> Result<std::optional<Value>> {
            if (stored == nullptr) return a2aFail("invalid journal update");
            Value copy = *a2aClone(*stored);
            copy.object()["peer"] = *snapshot;
            copy.object()["status"] = "observed";
            return a2aFinish(copy, Object{{"outcome", Value("observed")},
                                          {"state", protocol::MemberOrNull(&*snapshot, "state")},
                                          {"responseHash", protocol::MemberOrNull(&*snapshot, "responseHash")},
                                          {"correlation", Value("original-message-history")},
                                          {"reconciledAt", Value(static_cast<long long>(nowMillis()))}});
        }));
    TRY(bound.lease().check(ctx));
    return Value(Object{{"state", Value("observed")},
                        {"association", written},
                        {"originalOperationRetained", Value(true)},
                        {"remoteResent", Value(false)}});
}

Result<std::pair<Value, std::optional<Value>>> NativeA2a::readCurrent(const Context& ctx, std::string_view peerId,
                                                                      std::string_view associationId) {
    a2aBinding bound = TRY(adapter(ctx, peerId));
    const Context& op = bound.context();
    const Value association = TRY(bound.journal->get(op, associationId));
    Result<Value> current = [&]() -> Result<Value> {
        if (const Value* source = association.find("source"); source != nullptr && !source->isNull())
            return TRY(a2aSourceAccess(op, bound.lease(), nullptr, source)).first;
        const Value* frozen = association.find("factContext");
        if (frozen != nullptr && frozen->isNull()) frozen = nullptr;
        return TRY(a2aLeaseReaders(bound.lease())
                       .resolve(op, protocol::TextOrEmpty(protocol::MemberOrNull(&association, "caseId")),
                                protocol::TextOrEmpty(protocol::MemberOrNull(&association, "attemptId")), nullptr,
                                bound.lease().scope.Owner, frozen))
            .first;
    }();
    TRY(bound.lease().check(op));
    if (current) return std::pair{association, std::optional<Value>(std::move(*current))};
    return std::pair{reducedView(association), std::optional<Value>()};
}

}  // namespace nimbra::native
