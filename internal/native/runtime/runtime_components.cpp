// The long-lived components of a runtime: what the runtime, the native
// service and the tool server rely on of each.
#include "native/runtime/runtime_components.h"

#include "native/runtime/runtime.h"

namespace nimbra::native {

void PrivateSync::Resume(std::chrono::milliseconds delay) {
    if (runtime_ != nullptr && runtime_->closed()) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    // A pass at once replaces a waiting timer; another delay leaves an armed
    // timer as it is.
    if (delay.count() == 0 || !armed_) delay_ = delay;
    armed_ = true;
}

void PrivateSync::Pause() {
    std::lock_guard lock(mu_);
    ++epoch_;
    armed_ = false;
}

void PrivateSync::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++epoch_;
    armed_ = false;
}

bool PrivateSync::armed() const {
    std::lock_guard lock(mu_);
    return armed_;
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

void NativeHelp::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

bool NativeHelp::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void NativeWatchRuntime::Close() {
    runtime_->detachWatch(this);
    std::lock_guard lock(mu_);
    closed_ = true;
}

bool NativeWatchRuntime::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

Result<void> NativeHostNotifications::Disable(const Context&) {
    return {};
}

void NativeHostNotifications::Close() {
    runtime_->detachNotifications(this);
    std::lock_guard lock(mu_);
    closed_ = true;
}

Result<protocol::Value> nativeAccountConnect::review(const Context&, BrowserChoices&, const ConnectionSettingsPlan&) {
    return fail("native_runtime_unavailable", 503);
}

}  // namespace nimbra::native
