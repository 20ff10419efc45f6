// The watch runtime: runners, their timers, the single flight of a check and
// the host runs of host-mode watches.
#include "native/watch/watch_runtime.h"

#include <thread>

#include "identityformat/sign.h"
#include "native/config/child_environment.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime.h"
#include "native/store/sqlite.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

std::string newInstanceID() {
    auto id = identityformat::RandomUUID();
    return id ? *id : std::string("00000000-0000-4000-8000-000000000000");
}

Value suppressed(std::string_view state, Value modelCalls = Value(0)) {
    return Value(Object{{"state", Value(state)}, {"modelCalls", std::move(modelCalls)}, {"workSuppressed", Value(true)}});
}

Value copyWith(Value value, std::string_view name, Value member) {
    if (value.isObject()) value.object().insert_or_assign(std::string(name), std::move(member));
    return value;
}

}  // namespace

std::string nativeWatchScopeKey(const nativeIdentityLease& lease, std::string_view id, std::string_view grant) {
    protocol::OrderedObject binding;
    binding.set("subjectId", Value(lease.scope.Owner));
    binding.set("endpoint", Value(lease.scope.Endpoint));
    binding.set("bindingId", Value(lease.connection.bindingID));
    binding.set("generation", Value(static_cast<unsigned long long>(lease.connection.generation)));
    protocol::OrderedObject key;
    key.set("lease", Value(std::move(binding)));
    key.set("watchId", Value(id));
    key.set("agentGrantId", Value(grant));
    auto text = protocol::EncodeJSValue(Value(std::move(key)));
    return text ? *text : std::string();
}

std::shared_ptr<NativeWatchRuntime> NativeWatchRuntime::of(Runtime& runtime) {
    return std::static_pointer_cast<NativeWatchRuntime>(
        runtime.attach(kWatchComponent, [](Runtime* owner) { return std::make_shared<NativeWatchRuntime>(owner); }));
}

NativeWatchRuntime::NativeWatchRuntime(Runtime* runtime)
    : runtime_(runtime), watch_(runtime, newInstanceID()), timers_(newThreadTimerSource()) {}

NativeWatchRuntime::~NativeWatchRuntime() = default;

void NativeWatchRuntime::setTimers(std::shared_ptr<SyncTimerSource> timers) {
    std::lock_guard lock(mu_);
    timers_ = std::move(timers);
}

std::string NativeWatchRuntime::key(std::string_view owner, std::string_view id) {
    return std::string(owner) + ":" + std::string(id);
}

bool NativeWatchRuntime::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

bool NativeWatchRuntime::hasRunner(std::string_view owner, std::string_view id) {
    std::lock_guard lock(mu_);
    return runners_.contains(key(owner, id));
}

Result<configuredWatchDriver> NativeWatchRuntime::driver(const nativeIdentityLease& lease) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("watch_runtime_closed", 409);
    if (auto found = drivers_.find(lease.scope.Owner); found != drivers_.end()) return found->second;
    // The host's child reads untrusted room text: it gets the service's
    // environment without the peers' bearer tokens.
    auto made = TRY(NewConfiguredNativeWatchDriver(runtime_->config().watchHost,
                                                   WatchDriverOptions{.env = childEnvironment()}));
    drivers_.emplace(lease.scope.Owner, made);
    return made;
}

bool NativeWatchRuntime::current(const Context& ctx, const runnerPtr& runner, bool host) {
    {
        std::lock_guard lock(mu_);
        auto found = runners_.find(key(runner->lease.scope.Owner, runner->id));
        if (closed_ || found == runners_.end() || found->second != runner) return false;
        if (host && (!runner->host || watch_.now() >= runner->expires)) return false;
    }
    return runner->lease.check(ctx).has_value();
}

void NativeWatchRuntime::spawn(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        ++operations_;
    }
    std::thread([self = shared_from_this(), fn = std::move(fn)] {
        fn();
        self->endOperation();
    }).detach();
}

void NativeWatchRuntime::endOperation() {
    std::lock_guard lock(mu_);
    if (--operations_ == 0) idle_.notify_all();
}

void NativeWatchRuntime::schedule(const runnerPtr& runner) {
    const Context ctx = Context::background();
    if (!current(ctx, runner, false)) return;
    auto entry = watch_.row(ctx, runner->lease, runner->id);
    if (entry) scheduleFrom(runner, *entry);
}

void NativeWatchRuntime::scheduleFrom(const runnerPtr& runner, const std::optional<Object>& entry) {
    if (!entry) return;
    const Object& row = *entry;
    if (watchString(row, "state") != "active" || watch_.now() >= watchInteger(row, "expiresAt")) return;
    if (auto pending = row.find("pending"); pending != row.end() && !pending->second.isNull()) return;
    const int64_t due = watchInteger(row, "nextCheckAt");
    std::lock_guard lock(mu_);
    auto found = runners_.find(key(runner->lease.scope.Owner, runner->id));
    if (closed_ || found == runners_.end() || found->second != runner) return;
    if (runner->timer) runner->timer->Stop();
    const auto delay = std::chrono::seconds(std::max<int64_t>(0, due - watch_.now()));
    std::weak_ptr<NativeWatchRuntime> weak = weak_from_this();
    runner->timer = timers_->After(delay, [weak, lease = runner->lease, id = runner->id] {
        auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mu_);
            if (self->closed_) return;
        }
        self->spawn([self, lease, id] { (void)self->Check(Context::background(), lease, id, "fallback"); });
    });
}

Result<void> NativeWatchRuntime::restore(const Context& ctx, const nativeIdentityLease& lease, bool activate) {
    bool seen = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("watch_runtime_closed", 409);
        seen = owners_.contains(lease.scope.Owner);
        owners_.insert_or_assign(lease.scope.Owner, true);
    }
    if (seen || !activate) return {};
    // One read of the record serves every activation and its timer.
    auto record = TRY(watch_.state(ctx, lease, nullptr));
    const Value status = watch_.projectStatus(record, "");
    for (const auto& item : status.find("items")->array()) {
        if (watchTextOr(&item, "state") != "active") continue;
        const std::string id = watchTextOr(&item, "id");
        auto runner = TRY(this->activate(ctx, lease, id, std::nullopt, std::nullopt));
        const Object* entry = record.entry(id);
        scheduleFrom(runner, entry ? std::optional<Object>(*entry) : std::nullopt);
    }
    return {};
}

Result<Value> NativeWatchRuntime::Activate(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                           const std::optional<Value>& host, const std::optional<ChoiceScope>& scope) {
    auto runner = TRY(activate(ctx, lease, id, host, scope));
    schedule(runner);
    auto status = TRY(Status(ctx, lease, id));
    status.object().insert_or_assign("watchId", Value(id));
    status.object().insert_or_assign("result", Value(Object{{"state", Value("activated")}, {"modelCalls", Value(0)}}));
    return status;
}

Result<NativeWatchRuntime::runnerPtr> NativeWatchRuntime::activate(const Context& ctx, const nativeIdentityLease& lease,
                                                                  std::string_view id, const std::optional<Value>& host,
                                                                  const std::optional<ChoiceScope>& scope) {
    TRY(lease.check(ctx));
    std::shared_ptr<NativeWatchDriver> hostDriver;
    std::optional<Object> entry;
    if (host) {
        if (!scope || *scope != lease.scope) return fail("watch_host_choice_required", 409);
        auto made = TRY(driver(lease));
        if (!made.driver) return fail("watch_host_not_configured", 409);
        hostDriver = made.driver;
        entry = TRY(watch_.row(ctx, lease, id));
        const Value* binding = nullptr;
        if (entry)
            if (auto found = entry->find("bindingLease"); found != entry->end()) binding = &found->second;
        if (!entry || watchString(*entry, "agentGrantId").empty() || watchString(*entry, "state") != "active" ||
            watch_.now() >= watchInteger(*entry, "expiresAt") ||
            (binding && binding->isObject() && !connectionEqual(*binding, nativeWatchBindingLease(lease))))
            return fail("watch_host_active_grant_required", 409);
    }
    runnerPtr runner;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("watch_runtime_closed", 409);
        const std::string k = key(lease.scope.Owner, id);
        if (auto found = runners_.find(k); found != runners_.end()) {
            if (host) {
                if (found->second->host || found->second->inFlight) return fail("watch_host_already_active", 409);
                if (found->second->timer) found->second->timer->Stop();
                runners_.erase(found);
            } else {
                runner = found->second;
            }
        }
        if (!runner) {
            runner = std::make_shared<nativeWatchRunner>();
            runner->id = std::string(id);
            runner->lease = lease;
            runner->host = host;
            runner->driver = hostDriver;
            if (host) {
                runner->grant = watchString(*entry, "agentGrantId");
                runner->expires = watchInteger(*entry, "expiresAt");
                runner->scopeKey = nativeWatchScopeKey(lease, id, runner->grant);
                const Object* pending = watchObjectMember(*entry, "pending");
                if (const Object* execution = pending ? watchObjectMember(*pending, "hostExecution") : nullptr) {
                    Object copy = *execution;
                    copy.insert_or_assign("workId", Value(watchString(*pending, "workId")));
                    runner->execution = Value(std::move(copy));
                }
                std::weak_ptr<NativeWatchRuntime> weak = weak_from_this();
                const auto delay = std::chrono::seconds(std::max<int64_t>(0, runner->expires - watch_.now()));
                runner->expiry = timers_->After(delay, [weak, lease, id = runner->id] {
                    auto self = weak.lock();
                    if (!self) return;
                    {
                        std::lock_guard lock(self->mu_);
                        if (self->closed_) return;
                    }
                    self->spawn([self, lease, id] { (void)self->Halt(Context::background(), lease, id, "expired"); });
                });
            }
            runners_.insert_or_assign(k, runner);
        }
    }
    return runner;
}

Result<Value> NativeWatchRuntime::Status(const Context& ctx, const nativeIdentityLease& lease, std::string_view id) {
    auto status = TRY(watch_.Status(ctx, lease, id));
    projectStatus(status, lease.scope.Owner);
    return status;
}

Value& NativeWatchRuntime::projectStatus(Value& status, std::string_view owner) {
    std::lock_guard lock(mu_);
    if (Value* items = status.find("items"); items && items->isArray()) {
        for (auto& item : items->array()) {
            if (!item.isObject()) continue;
            Object& object = item.object();
            auto found = runners_.find(key(owner, watchString(object, "id")));
            const runnerPtr runner = found == runners_.end() ? nullptr : found->second;
            const bool active = watchString(object, "state") == "active";
            object.insert_or_assign("hostState",
                                    Value(!active ? "not-running" : runner ? "running-host" : "suspended-host"));
            object.insert_or_assign("hostModelEnabled", Value(runner && runner->host));
            const Object* pending = watchObjectMember(object, "pending");
            const Object* execution = pending ? watchObjectMember(*pending, "hostExecution") : nullptr;
            if (!execution) execution = watchObjectMember(object, "lastHostExecution");
            bool uncertain = false;
            if (execution) {
                const Object* cancellation = watchObjectMember(*execution, "cancellation");
                auto ended = cancellation ? cancellation->find("executionEnded") : Object::const_iterator();
                const bool executionEnded =
                    cancellation && ended != cancellation->end() && ended->second == Value(true);
                const std::string state = watchString(*execution, "state");
                uncertain = !executionEnded && (state == "unknown" || state == "dispatching");
            }
            object.insert_or_assign("modelRunning", uncertain ? Value() : Value(false));
            object.insert_or_assign("hostModelState", Value(uncertain ? "unconfirmed" : "not-running"));
            if (runner && runner->host && runner->driver) {
                Value answer = runner->driver->Status(runner->id, runner->scopeKey);
                if (answer.isObject() && watchTextOr(&answer, "state") != "not-running") {
                    const Value* running = answer.find("modelRunning");
                    object.insert_or_assign("modelRunning", running ? *running : Value());
                    object.insert_or_assign("hostModelState", answer.find("state") ? *answer.find("state") : Value());
                }
            }
        }
    }
    long long active = 0;
    for (const auto& [name, runner] : runners_)
        if (runner->lease.scope.Owner == owner) ++active;
    if (status.isObject())
        status.object().insert_or_assign("runtime", Value(Object{{"eventDriven", Value(false)},
                                                                  {"fallbackPollMinutes", Value(15)},
                                                                  {"active", Value(active)},
                                                                  {"hostState", Value(active == 0 ? "idle-host"
                                                                                                  : "running-host")}}));
    return status;
}

Result<Value> NativeWatchRuntime::Check(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                        std::string_view) {
    runnerPtr runner;
    std::shared_ptr<watchFlight> flight;
    bool mine = false;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("watch_runtime_closed", 409);
        auto found = runners_.find(key(lease.scope.Owner, id));
        if (found == runners_.end()) return fail("watch_runtime_not_active", 409);
        runner = found->second;
        if (runner->inFlight) {
            flight = runner->inFlight;
        } else {
            flight = std::make_shared<watchFlight>();
            runner->inFlight = flight;
            ++operations_;
            mine = true;
        }
    }
    if (!mine) {
        std::unique_lock wait(flight->mu);
        while (!flight->done) {
            if (ctx.cancelled()) return std::unexpected(contextError());
            flight->cv.wait_for(wait, std::chrono::milliseconds(20));
        }
        return flight->result;
    }
    auto result = runCheck(ctx, lease, id, runner);
    {
        std::lock_guard lock(mu_);
        if (runner->inFlight == flight) runner->inFlight.reset();
    }
    {
        std::lock_guard done(flight->mu);
        flight->result = result;
        flight->done = true;
    }
    flight->cv.notify_all();
    schedule(runner);
    endOperation();
    return result;
}

Result<Value> NativeWatchRuntime::runCheck(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                           const runnerPtr& runner) {
    const bool hostMode = runner->host.has_value();
    auto checked = TRY(watch_.Check(ctx, lease, id, hostMode));
    if (!current(ctx, runner, false)) return suppressed("suspended-host");
    if (!hostMode) return checked;
    if (watch_.now() >= runner->expires) {
        (void)Halt(ctx, lease, id, "expired");
        return Value(Object{{"state", Value("inactive")},
                            {"reason", Value("watch-expired")},
                            {"modelCalls", Value(0)},
                            {"workSuppressed", Value(true)}});
    }
    if (!current(ctx, runner, true)) {
        (void)Halt(ctx, lease, id, "paused");
        return suppressed("binding-changed");
    }
    const std::string state = watchTextOr(&checked, "state");
    if (state == "work-completed-pending-ack") {
        const Value* execution = checked.find("hostExecution");
        const Value* held = execution ? execution->find("lease") : nullptr;
        if (held && connectionEqual(*held, nativeWatchBindingLease(lease)))
            return acknowledgeHost(ctx, runner, watchTextOr(&checked, "workId"), *execution, Value(0));
        return Value(Object{{"state", Value("host-result-pending")},
                            {"modelCalls", Value(0)},
                            {"reason", Value("original-binding-required")}});
    }
    if (state == "work-ready") return process(ctx, runner, checked);
    return checked;
}

Value NativeWatchRuntime::acknowledgeHost(const Context& ctx, const runnerPtr& runner, const std::string& workId,
                                          const Value& execution, const Value& modelCalls) {
    auto verified = watch_.VerifyHostWork(ctx, runner->lease, runner->id, workId);
    if (verified && !current(ctx, runner, true)) return suppressed("binding-changed", modelCalls);
    auto acknowledged = verified ? watch_.Ack(ctx, runner->lease, runner->id, workId)
                                 : Result<Value>(std::unexpected(verified.error()));
    if (!acknowledged)
        return Value(Object{{"state", Value("host-completed-ack-unconfirmed")},
                            {"workId", Value(workId)},
                            {"modelCalls", modelCalls},
                            {"execution", execution},
                            {"retryOriginalAckOnly", Value(true)}});
    if (!current(ctx, runner, true)) return suppressed("binding-changed", modelCalls);
    return Value(Object{{"state", Value("processed")},
                        {"workId", Value(workId)},
                        {"modelCalls", modelCalls},
                        {"execution", execution},
                        {"receipt", *acknowledged}});
}

Result<Value> NativeWatchRuntime::process(const Context& ctx, const runnerPtr& runner, const Value& checked) {
    const Value work = checked.find("work") ? *checked.find("work") : Value(Object{});
    const std::string workId = watchTextOr(&work, "workId");
    auto verified = TRY(watch_.VerifyHostWork(ctx, runner->lease, runner->id, workId));
    if (!current(ctx, runner, true) || watchTextOr(&verified, "agentGrantId") != runner->grant)
        return suppressed("binding-changed");
    auto decorate = [&](Value state) {
        Object journalled = state.isObject() ? state.object() : Object{};
        journalled.insert_or_assign("model", runner->host->find("model") ? *runner->host->find("model") : Value());
        journalled.insert_or_assign("lease", nativeWatchBindingLease(runner->lease));
        journalled.insert_or_assign("scopeKey", Value(runner->scopeKey));
        journalled.insert_or_assign("agentGrantId", Value(runner->grant));
        return Value(std::move(journalled));
    };
    auto journal = [&, this](const Value& state) -> Result<void> {
        Value journalled = decorate(state);
        {
            std::lock_guard lock(mu_);
            runner->execution = copyWith(journalled, "workId", Value(workId));
        }
        return watch_.RecordHostExecution(ctx, runner->lease, runner->id, workId, journalled);
    };
    TRY(journal(Value(Object{{"state", Value("dispatching")}})));
    if (!current(ctx, runner, true)) return suppressed("binding-changed");

    // The run's context ends with the runtime's lifecycle, with a halt or a
    // close (abort), and when processing ends.
    auto operation = runtime_->operation(ctx, false);
    Context runCtx = operation ? operation->context().child() : ctx.child();
    if (!operation) runCtx.cancel();
    {
        std::lock_guard lock(mu_);
        runner->abort = [runCtx] { runCtx.cancel(); };
    }
    WatchHostRunInput input{
        .WatchID = runner->id,
        .Model = watchTextOr(&*runner->host, "model"),
        .CWD = watchTextOr(&*runner->host, "cwd"),
        .Purpose = watchTextOr(&verified, "purpose"),
        .ScopeKey = runner->scopeKey,
        .Work = work,
        .IsCurrent = [this, runCtx, runner] { return current(runCtx, runner, true); },
        .OnState = journal,
    };
    auto ran = runner->driver->Run(runCtx, input);
    runCtx.cancel();
    if (operation) operation->release();
    Value execution = ran ? *ran : Value(Object{{"state", Value("unknown")}, {"reason", Value("host-operation-unconfirmed")}});
    const Value* dispatches = execution.find("hostTurnDispatches");
    const int64_t attempts = dispatches ? integer(*dispatches) : 0;
    const Value modelCalls = attempts <= 0 ? Value(0) : Value();
    auto attempted = [&](Value result) {
        return copyWith(std::move(result), "hostTurnsAttempted", Value(static_cast<long long>(attempts)));
    };
    if (!current(ctx, runner, true)) return attempted(suppressed("suspended-host", modelCalls));
    Object finalState{{"state", execution.find("state") ? *execution.find("state") : Value()}};
    for (auto name : {"reason", "threadId", "turnId"})
        if (const Value* value = execution.find(name)) finalState.insert_or_assign(name, *value);
    TRY(journal(Value(finalState)));
    const Value journalled = decorate(Value(finalState));
    if (!current(ctx, runner, true)) return attempted(suppressed("binding-changed", modelCalls));
    if (watchTextOr(&execution, "state") == "completed") {
        Value result = attempted(acknowledgeHost(ctx, runner, workId, journalled, modelCalls));
        if (watchTextOr(&result, "state") == "processed")
            result = copyWith(std::move(result), "output", execution.find("output") ? *execution.find("output") : Value());
        return result;
    }
    return Value(Object{{"state", Value("host-result-pending")},
                        {"workId", Value(workId)},
                        {"modelCalls", modelCalls},
                        {"hostTurnsAttempted", Value(static_cast<long long>(attempts))},
                        {"execution", journalled},
                        {"automaticRetry", Value(false)}});
}

Result<Value> NativeWatchRuntime::LocalStatus(const Context& ctx, std::string_view id) {
    auto operation = TRY(runtime_->operation(ctx, false));
    auto scope = TRY(choiceScope(operation.context(), runtime_->store()));
    if (scope.Owner.empty()) return fail("native_identity_required", 409);
    auto record = TRY(watch_.readLocal(operation.context(), scope));
    TRY(runtime_->checkOperation(operation.generation()));
    Value status = watch_.projectStatus(record, id);
    projectStatus(status, scope.Owner);
    return status;
}

}  // namespace nimbra::native
