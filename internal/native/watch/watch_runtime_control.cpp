// The control operations of the watch runtime: halting a watch (and its host
// run), acknowledging work, settling a host turn from the host's receipt,
// and closing the runtime.
#include <vector>

#include "native/connection/connection.h"
#include "native/runtime/runtime.h"
#include "native/watch/watch_runtime.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

bool endedState(std::string_view state) {
    return state == "completed" || state == "interrupted" || state == "failed";
}

}  // namespace

Result<Value> NativeWatchRuntime::Halt(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                       std::string_view finalState) {
    runnerPtr runner;
    {
        std::lock_guard lock(mu_);
        auto found = runners_.find(key(lease.scope.Owner, id));
        if (found != runners_.end()) {
            runner = found->second;
            runners_.erase(found);
            if (runner->timer) runner->timer->Stop();
            if (runner->expiry) runner->expiry->Stop();
        }
    }
    const bool hostMode = runner && runner->host && runner->driver;
    auto halted = watch_.Halt(ctx, lease, id, finalState, hostMode ? runner->grant : std::string());
    if (!hostMode) return halted;
    std::function<void()> abort;
    Value reference(Object{});
    {
        std::lock_guard lock(mu_);
        abort = runner->abort;
        if (runner->execution) reference = *runner->execution;
    }
    if (abort) abort();
    if (reference.isObject()) reference.object().insert_or_assign("scopeKey", Value(runner->scopeKey));
    auto cancelled = runner->driver->Cancel(ctx, runner->id, reference);
    Value answer = cancelled ? *cancelled
                             : Value(Object{{"state", Value("unknown")},
                                            {"cancellationConfirmed", Value(false)},
                                            {"executionEnded", Value(false)}});
    auto journalled = watch_.RecordHostCancellation(ctx, lease, id, reference, answer);
    if (!halted) return halted;
    if (!journalled) return std::unexpected(journalled.error());
    Value result = *halted;
    result.object().insert_or_assign("externalModelCancellation",
                                     answer.find("state") ? *answer.find("state") : Value());
    result.object().insert_or_assign("hostCancellation", answer);
    return result;
}

Result<Value> NativeWatchRuntime::Ack(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                      std::string_view workId) {
    runnerPtr runner;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("watch_runtime_closed", 409);
        auto found = runners_.find(key(lease.scope.Owner, id));
        if (found == runners_.end()) return fail("watch_runtime_not_active", 409);
        runner = found->second;
    }
    auto acknowledged = watch_.Ack(ctx, lease, id, workId);
    schedule(runner);
    return acknowledged;
}

Result<Value> NativeWatchRuntime::ReconcileHost(const Context& ctx, const nativeIdentityLease& lease,
                                                std::string_view id, std::string_view workId) {
    auto configured = TRY(driver(lease));
    if (!configured.driver) return fail("watch_host_not_configured", 409);
    auto entry = TRY(watch_.row(ctx, lease, id));
    const Object* pending = entry ? watchObjectMember(*entry, "pending") : nullptr;
    const Object* execution = nullptr;
    if (!workId.empty()) {
        if (pending && watchString(*pending, "workId") == workId) execution = watchObjectMember(*pending, "hostExecution");
        else if (const Object* receipts = entry ? watchObjectMember(*entry, "hostStopReceipts") : nullptr)
            execution = watchObjectMember(*receipts, workId);
    } else {
        execution = pending ? watchObjectMember(*pending, "hostExecution") : nullptr;
        if (!execution && entry) execution = watchObjectMember(*entry, "lastHostExecution");
    }
    if (!execution || watchString(*execution, "threadId").empty() || watchString(*execution, "turnId").empty())
        return Value(Object{{"state", Value("unknown")},
                            {"originalTurnLocatorMissing", Value(true)},
                            {"automaticRetry", Value(false)}});
    const Object* held = watchObjectMember(*execution, "lease");
    if (!held || watchString(*held, "subjectId") != lease.scope.Owner ||
        watchString(*held, "endpoint") != lease.scope.Endpoint)
        return fail("watch_host_receipt_owner_required", 409);
    auto isCurrent = [this, &ctx, &lease] { return !closed() && lease.check(ctx).has_value(); };
    const Value reference(Object{{"threadId", Value(watchString(*execution, "threadId"))},
                                 {"turnId", Value(watchString(*execution, "turnId"))}});
    auto receipt = TRY(configured.driver->Reconcile(ctx, reference, isCurrent));
    if (!isCurrent()) return fail("watch_binding_changed", 409);
    runnerPtr runner;
    {
        std::lock_guard lock(mu_);
        auto found = runners_.find(key(lease.scope.Owner, id));
        if (found != runners_.end()) runner = found->second;
    }
    const std::string receiptState = watchTextOr(&receipt, "state");
    const std::string pendingWork = pending ? watchString(*pending, "workId") : std::string();
    const auto heldLease = execution->find("lease");
    const bool settles = pending && (workId.empty() || workId == pendingWork) && receiptState == "completed" &&
                         runner && runner->host && current(ctx, runner, true) && heldLease != execution->end() &&
                         connectionEqual(heldLease->second, nativeWatchBindingLease(runner->lease)) &&
                         watchString(*execution, "scopeKey") == runner->scopeKey;
    if (settles) {
        TRY(watch_.VerifyHostWork(ctx, lease, id, pendingWork));
        Object completed = *execution;
        completed.insert_or_assign("state", Value("completed"));
        TRY(watch_.RecordHostExecution(ctx, lease, id, pendingWork, Value(std::move(completed))));
    } else if (endedState(receiptState) && !watchString(*execution, "workId").empty()) {
        Value settled = receipt;
        settled.object().insert_or_assign("cancellationConfirmed", Value(receiptState == "interrupted"));
        settled.object().insert_or_assign("executionEnded", Value(true));
        TRY(watch_.RecordHostCancellation(ctx, lease, id, Value(*execution), settled));
    }
    if (!isCurrent()) return fail("watch_binding_changed", 409);
    if (receipt.isObject()) {
        receipt.object().insert_or_assign("automaticRetry", Value(false));
        receipt.object().insert_or_assign("bodyIncluded", Value(false));
    }
    return receipt;
}

void NativeWatchRuntime::Close() {
    runtime_->detach(kWatchComponent, this);
    std::vector<runnerPtr> runners;
    std::vector<std::shared_ptr<NativeWatchDriver>> drivers;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        for (auto& [name, runner] : runners_) {
            if (runner->timer) runner->timer->Stop();
            if (runner->expiry) runner->expiry->Stop();
            if (runner->abort) runner->abort();
            runners.push_back(runner);
        }
        runners_.clear();
        for (auto& [owner, made] : drivers_)
            if (made.driver) drivers.push_back(made.driver);
    }
    const Context background = Context::background();
    for (const auto& runner : runners) {
        if (!runner->host || !runner->driver) continue;
        Value reference(Object{});
        {
            std::lock_guard lock(mu_);
            if (runner->execution) reference = *runner->execution;
        }
        if (reference.isObject()) reference.object().insert_or_assign("scopeKey", Value(runner->scopeKey));
        auto answer = runner->driver->Cancel(background, runner->id, reference);
        if (!answer || !endedState(watchTextOr(&*answer, "state"))) continue;
        Value settled = reference;
        settled.object().insert_or_assign("state", *answer->find("state"));
        (void)watch_.RecordHostExecution(background, runner->lease, runner->id, watchTextOr(&reference, "workId"),
                                         settled);
    }
    {
        std::unique_lock lock(mu_);
        idle_.wait(lock, [this] { return operations_ == 0; });
    }
    for (const auto& made : drivers) (void)made->Close(background);
}

}  // namespace nimbra::native
