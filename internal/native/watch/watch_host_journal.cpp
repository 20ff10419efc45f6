// The journal of host runs in the watch record: the state of the run of the
// pending work, and the cancellation receipts of runs pending at a halt.
#include <array>

#include "native/watch/watch_local.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::array<std::string_view, 6> kKeptReasons{
    "host_reader_configuration_unconfirmed", "selected-model-unavailable", "host-operation-unconfirmed",
    "host-disconnected",                     "completion-timeout",         "scope-inactive"};

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    for (auto name : allowed)
        if (name == value) return true;
    return false;
}

bool endedState(std::string_view state) {
    return oneOf(state, {"completed", "interrupted", "failed"});
}

}  // namespace

Result<void> NativeWatch::RecordHostExecution(const Context& ctx, const nativeIdentityLease& lease,
                                              std::string_view id, std::string_view workId,
                                              const Value& execution) const {
    const std::string newState = watchTextOr(&execution, "state");
    if (!oneOf(newState, {"dispatching", "completed", "failed", "interrupted", "unknown"}))
        return fail("watch_host_result_invalid", 409);
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        auto pendingAt = entry ? entry->find("pending") : Object::iterator();
        if (!entry || watchString(*entry, "state") != "active" || now() >= watchInteger(*entry, "expiresAt") ||
            pendingAt == entry->end() || !pendingAt->second.isObject() ||
            watchString(pendingAt->second.object(), "workId") != workId)
            return fail("watch_work_changed", 409);
        Object& pending = pendingAt->second.object();
        if (const Object* stored = watchObjectMember(pending, "hostExecution");
            stored && watchString(*stored, "state") == "completed" && newState != "completed")
            return fail("watch_host_result_changed", 409);
        const std::string grant = watchTextOr(&execution, "agentGrantId");
        if (!grant.empty() && grant != watchString(*entry, "agentGrantId"))
            return fail("watch_host_scope_changed", 409);
        Object written{{"state", Value(newState)},
                       {"agentGrantId", Value(watchString(*entry, "agentGrantId"))},
                       {"recordedAt", Value(static_cast<long long>(now()))}};
        for (auto name : {"model", "threadId", "turnId", "lease", "scopeKey"})
            if (const Value* value = execution.find(name)) written.insert_or_assign(name, *value);
        const std::string reason = watchTextOr(&execution, "reason");
        for (auto kept : kKeptReasons)
            if (kept == reason) written.insert_or_assign("reason", Value(reason));
        pending.insert_or_assign("hostExecution", Value(std::move(written)));
        return {};
    }));
    return {};
}

Result<void> NativeWatch::RecordHostCancellation(const Context& ctx, const nativeIdentityLease& lease,
                                                 std::string_view id, const Value& reference,
                                                 const Value& result) const {
    const std::string workId = watchTextOr(&reference, "workId");
    const std::string grant = watchTextOr(&reference, "agentGrantId");
    const std::string scopeKey = watchTextOr(&reference, "scopeKey");
    if (workId.empty() || grant.empty() || scopeKey.empty()) return {};
    const std::string answered = watchTextOr(&result, "state");
    const bool ended = endedState(answered);
    const Value* confirmed = result.find("cancellationConfirmed");
    const Value* executionEnded = result.find("executionEnded");
    const bool isConfirmed = answered == "interrupted" && confirmed && confirmed->isBool() && confirmed->asBool();
    const bool isEnded = ended && executionEnded && executionEnded->isBool() && executionEnded->asBool();
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        if (!entry) return {};
        auto receiptsAt = entry->find("hostStopReceipts");
        if (receiptsAt == entry->end() || !receiptsAt->second.isObject()) return {};
        auto receiptAt = receiptsAt->second.object().find(workId);
        if (receiptAt == receiptsAt->second.object().end() || !receiptAt->second.isObject()) return {};
        Object& receipt = receiptAt->second.object();
        if (watchString(receipt, "agentGrantId") != grant || watchString(receipt, "scopeKey") != scopeKey) return {};
        for (auto name : {"threadId", "turnId"}) {
            const std::string mine = watchString(receipt, name);
            if (!mine.empty() && mine != watchTextOr(&reference, name)) return {};
        }
        if (const Object* before = watchObjectMember(receipt, "cancellation")) {
            auto was = before->find("executionEnded");
            if (was != before->end() && was->second.isBool() && was->second.asBool() && !isEnded) return {};
        }
        Value cancellation(Object{{"state", Value(ended ? answered : std::string("unknown"))},
                                  {"cancellationConfirmed", Value(isConfirmed)},
                                  {"executionEnded", Value(isEnded)},
                                  {"recordedAt", Value(static_cast<long long>(now()))}});
        receipt.insert_or_assign("cancellation", cancellation);
        auto lastAt = entry->find("lastHostExecution");
        if (lastAt != entry->end() && lastAt->second.isObject() &&
            watchString(lastAt->second.object(), "workId") == workId &&
            watchString(lastAt->second.object(), "scopeKey") == scopeKey)
            lastAt->second.object().insert_or_assign("cancellation", cancellation);
        return {};
    }));
    return {};
}

}  // namespace nimbra::native
