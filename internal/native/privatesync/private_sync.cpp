// The private sync scheduler: timers, back-off, the scheduled and the session
// passes, and the private sync lane.
#include "native/privatesync/private_sync.h"

#include <map>
#include <thread>

#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::chrono::milliseconds kCleanDelay{60'000};
constexpr std::chrono::milliseconds kMaxDelay{300'000};

// The wall-clock timer thread: one thread serving every timer of a source in
// deadline order.
struct threadTimers {
    using clock = std::chrono::steady_clock;
    std::mutex mu;
    std::condition_variable changed;
    std::multimap<clock::time_point, std::pair<uint64_t, std::function<void()>>> due;
    uint64_t next = 0;
    bool stop = false;
    std::thread thread;

    void loop() {
        std::unique_lock lock(mu);
        while (!stop) {
            if (due.empty()) {
                changed.wait(lock);
                continue;
            }
            auto first = due.begin();
            // A copy: a Stop while this waits may erase the entry.
            const clock::time_point deadline = first->first;
            if (clock::now() < deadline) {
                changed.wait_until(lock, deadline);
                continue;
            }
            auto fn = std::move(first->second.second);
            due.erase(first);
            lock.unlock();
            fn();
            lock.lock();
        }
    }
};

class threadTimer final : public SyncTimer {
public:
    threadTimer(std::shared_ptr<threadTimers> timers, uint64_t id) : timers_(std::move(timers)), id_(id) {}
    void Stop() override {
        {
            std::lock_guard lock(timers_->mu);
            for (auto it = timers_->due.begin(); it != timers_->due.end(); ++it)
                if (it->second.first == id_) {
                    timers_->due.erase(it);
                    break;
                }
        }
        // The thread may be waiting for the entry just removed.
        timers_->changed.notify_all();
    }

private:
    std::shared_ptr<threadTimers> timers_;
    uint64_t id_;
};

class threadTimerSource final : public SyncTimerSource {
public:
    threadTimerSource() : timers_(std::make_shared<threadTimers>()) {}
    ~threadTimerSource() override {
        {
            std::lock_guard lock(timers_->mu);
            timers_->stop = true;
        }
        timers_->changed.notify_all();
        if (timers_->thread.joinable()) timers_->thread.join();
    }
    std::unique_ptr<SyncTimer> After(std::chrono::milliseconds delay, std::function<void()> step) override {
        std::lock_guard lock(timers_->mu);
        if (!timers_->thread.joinable()) timers_->thread = std::thread([t = timers_.get()] { t->loop(); });
        const uint64_t id = ++timers_->next;
        timers_->due.emplace(threadTimers::clock::now() + std::max(delay, std::chrono::milliseconds(0)),
                             std::pair{id, std::move(step)});
        timers_->changed.notify_all();
        return std::make_unique<threadTimer>(timers_, id);
    }

private:
    std::shared_ptr<threadTimers> timers_;
};

bool retryState(const Value& results) {
    if (!results.isArray()) return false;
    for (const Value& result : results.array()) {
        const Value* items = result.isAnyObject() ? result.find("items") : nullptr;
        if (items == nullptr || !items->isArray()) continue;
        for (const Value& item : items->array()) {
            const std::string* state = item.isAnyObject() ? item.findString("state") : nullptr;
            if (state && (*state == "unknown" || *state == "not-synced" || *state == "prepared")) return true;
        }
    }
    return false;
}

bool sessionText(std::string_view text) {
    const std::size_t n = protocol::TextLength(text);
    return n >= 1 && n <= 512;
}

}  // namespace

std::shared_ptr<SyncTimerSource> newThreadTimerSource() {
    return std::make_shared<threadTimerSource>();
}

PrivateSync& PrivateSync::of(const Runtime& runtime) {
    return *static_cast<PrivateSync*>(runtime.component(kPrivateSyncComponent));
}

RuntimeComponentMaker PrivateSync::maker() {
    return {&kPrivateSyncComponent, [](Runtime* runtime) { return std::make_unique<PrivateSync>(runtime); }};
}

Result<protocol::Value> privateSessionComplete(Runtime& runtime, const Context& ctx, const ChoiceScope& scope,
                                               std::string_view host, std::string_view sessionId) {
    auto* sync = static_cast<PrivateSync*>(runtime.component(kPrivateSyncComponent));
    if (sync == nullptr) return fail("native_private_sync_unavailable", 409);
    return sync->OnSessionComplete(ctx, scope, host, sessionId);
}

PrivateSync::PrivateSync(Runtime* runtime) : runtime_(runtime), timers_(newThreadTimerSource()) {}

PrivateSync::~PrivateSync() {
    Close();
}

void PrivateSync::setPass(Pass pass) {
    std::lock_guard lock(mu_);
    pass_ = std::move(pass);
}

void PrivateSync::setTimers(std::shared_ptr<SyncTimerSource> timers) {
    std::lock_guard lock(mu_);
    timers_ = std::move(timers);
}

void PrivateSync::Resume(std::chrono::milliseconds delay) {
    // The runtime's mutex is taken and dropped before mu_, never both at once.
    if (runtime_ != nullptr && runtime_->closed()) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    armed_ = true;
    if (running_) {
        if (delay.count() == 0) pending_ = true;
        return;
    }
    if (timer_) {
        if (delay.count() != 0) return;
        timer_->Stop();
        timer_.reset();
        ++epoch_;
    }
    scheduleLocked(delay);
}

void PrivateSync::scheduleLocked(std::chrono::milliseconds delay) {
    const uint64_t epoch = epoch_;
    timer_ = timers_->After(std::max(delay, std::chrono::milliseconds(0)), [this, epoch] { step(epoch); });
}

void PrivateSync::step(uint64_t epoch) {
    Context ctx = Context::background().child();
    {
        std::lock_guard lock(mu_);
        if (closed_ || epoch_ != epoch) return;
        timer_.reset();
        cancel_ = ctx;
        running_ = true;
    }
    const Decision decision = run(ctx);
    std::lock_guard lock(mu_);
    ctx.cancel();
    cancel_.reset();
    running_ = false;
    idle_.notify_all();
    const bool reschedule = !closed_ && (pending_ || (epoch_ == epoch && decision.proceed));
    const bool pending = std::exchange(pending_, false);
    delay_ = decision.retry ? std::min(delay_ * 2, kMaxDelay) : kCleanDelay;
    if (reschedule) scheduleLocked(pending ? std::chrono::milliseconds(0) : delay_);
}

PrivateSync::Decision PrivateSync::run(const Context& ctx) {
    auto result = process(ctx, std::nullopt, {}, {});
    if (!result) {
        std::string code = runtimeErrorCode(result.error());
        if (code == "internal_error") code = "native_connection_unavailable";
        if (code == "native_runtime_closed" || code == "native_connection_choice_required" ||
            code == "native_connection_selection_changed" || code == "native_choice_binding_changed")
            return {};
        return {.retry = true, .proceed = !ctx.cancelled()};
    }
    const std::string* state = result->isAnyObject() ? result->findString("state") : nullptr;
    if (state && (*state == "not-selected" || *state == "paused")) return {};
    const Value* results = result->isAnyObject() ? result->find("results") : nullptr;
    if (results && retryState(*results)) return {.retry = true, .proceed = true};
    return {.retry = false, .proceed = true};
}

Result<Value> PrivateSync::process(const Context& ctx, const std::optional<ChoiceScope>& pinned, std::string_view host,
                                   std::string_view sessionId) {
    Pass pass;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_runtime_closed", 409);
        ++workers_;
        pass = pass_;
    }
    struct counted {
        PrivateSync* sync;
        ~counted() {
            std::lock_guard lock(sync->mu_);
            if (--sync->workers_ == 0) sync->idle_.notify_all();
        }
    } count{this};
    if (!pass) return fail("native_private_sync_unavailable", 409);
    return pass(ctx, pinned, host, sessionId);
}

Result<Value> PrivateSync::OnSessionComplete(const Context& ctx, const std::optional<ChoiceScope>& pinned,
                                             std::string_view host, std::string_view sessionId) {
    if (!sessionText(host) || !sessionText(sessionId)) return fail("work_sync_input_invalid", 409);
    return process(ctx, pinned, host, sessionId);
}

void PrivateSync::Pause() {
    std::lock_guard lock(mu_);
    ++epoch_;
    pending_ = false;
    armed_ = false;
    if (timer_) timer_->Stop();
    timer_.reset();
    if (cancel_) cancel_->cancel();
}

void PrivateSync::Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    ++epoch_;
    if (timer_) timer_->Stop();
    timer_.reset();
    if (cancel_) cancel_->cancel();
    idle_.wait(lock, [this] { return !running_ && workers_ == 0; });
}

bool PrivateSync::armed() const {
    std::lock_guard lock(mu_);
    return armed_;
}

std::chrono::milliseconds PrivateSync::delay() const {
    std::lock_guard lock(mu_);
    return delay_;
}

Result<void> PrivateSync::takeLane(const Context& ctx) {
    // A cancellation wakes every waiter; each checks its own context.
    uint64_t callback = ctx.onCancel([this] {
        std::lock_guard lock(serialMu_);
        serialFree_.notify_all();
    });
    std::unique_lock lock(serialMu_);
    serialFree_.wait(lock, [&] { return !serial_ || ctx.cancelled(); });
    const bool taken = !serial_;
    if (taken) serial_ = true;
    lock.unlock();
    ctx.removeCallback(callback);
    if (!taken) return std::unexpected(contextError());
    return {};
}

void PrivateSync::releaseLane() {
    {
        std::lock_guard lock(serialMu_);
        serial_ = false;
    }
    serialFree_.notify_all();
}

}  // namespace nimbra::native
