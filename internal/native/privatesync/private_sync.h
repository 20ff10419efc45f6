// The private sync of a runtime: the background scheduler (one timer, one
// scheduled pass at a time, a doubling back-off), the session passes of
// finished host sessions and the private sync lane that orders them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// One armed one-shot timer. Stop keeps it from firing when it has not fired
// yet; a timer that already fired may still be running its step.
class SyncTimer {
public:
    virtual ~SyncTimer() = default;
    virtual void Stop() = 0;
};

// Where the scheduler's timers come from: the wall clock with a timer thread
// in the service, a clock that tests advance by hand.
class SyncTimerSource {
public:
    virtual ~SyncTimerSource() = default;
    // Runs step once, on the source's own task, after delay (a negative delay
    // counts as zero), unless the returned timer is stopped first.
    virtual std::unique_ptr<SyncTimer> After(std::chrono::milliseconds delay, std::function<void()> step) = 0;
};

// Timers on one thread of their own, started with the first timer; going
// away stops the thread after the running step, if any, has returned.
std::shared_ptr<SyncTimerSource> newThreadTimerSource();

// The key of a runtime's private sync.
inline constexpr RuntimeComponentKey kPrivateSyncComponent{"private sync"};

// The private sync of a runtime. Created unarmed with a stored delay of one
// second; the native service resumes it once the profile's tool server
// exists, connecting pauses and resumes it, disconnecting pauses it. The
// passes themselves belong to the sync engines, which install them with
// setPass.
class PrivateSync : public RuntimeComponent {
public:
    // One pass of the sync engines: host and session id empty for an ordinary
    // pass of everything selected; pinned, when given, is the scope the pass
    // must keep to. The pass result is {state, ...}; see the engines.
    using Pass = std::function<Result<protocol::Value>(const Context& ctx, const std::optional<ChoiceScope>& pinned,
                                                       std::string_view host, std::string_view sessionId)>;

    // The private sync of runtime, made with it by the server assembly.
    static PrivateSync& of(const Runtime& runtime);
    // Makes a runtime's private sync when the runtime is created.
    static RuntimeComponentMaker maker();

    explicit PrivateSync(Runtime* runtime);
    ~PrivateSync() override;
    PrivateSync(const PrivateSync&) = delete;
    PrivateSync& operator=(const PrivateSync&) = delete;

    // Installs the engines' pass; without one every pass fails with
    // native_private_sync_unavailable (409).
    void setPass(Pass pass);
    // Replaces the timer source; only before the first Resume.
    void setTimers(std::shared_ptr<SyncTimerSource> timers);

    // Arms the scheduler and schedules a pass after delay. Nothing once the
    // runtime or the scheduler is closed. While a scheduled pass runs, a zero
    // delay asks for one more pass right after it (several such asks give
    // one); an armed timer is kept for a non-zero delay and replaced for a
    // zero one.
    void Resume(std::chrono::milliseconds delay);
    // Disarms: drops the timer and any pending ask and cancels the running
    // scheduled pass without waiting for it.
    void Pause();
    // Final: like Pause, then waits until the running scheduled pass and
    // every session pass have ended.
    void Close() override;
    // Whether the scheduler was resumed and not paused since.
    bool armed() const;
    // The stored back-off delay.
    std::chrono::milliseconds delay() const;

    // One pass for a finished host session, run on the caller's task beside
    // the scheduler (it shares only the lane, the running count and the
    // closed flag, and never feeds the back-off). host and sessionId must be
    // 1 to 512 UTF-16 code units, else work_sync_input_invalid (409).
    Result<protocol::Value> OnSessionComplete(const Context& ctx, const std::optional<ChoiceScope>& pinned,
                                              std::string_view host, std::string_view sessionId);

    // Takes the lane: waits until it is free or ctx is cancelled (then fails
    // with the cancellation error and holds nothing). Not re-entrant: a holder
    // that takes it again waits for itself.
    Result<void> takeLane(const Context& ctx);
    // Frees the lane for the next waiter; the holder calls it once.
    void releaseLane();

private:
    struct Decision {
        bool retry = false;
        bool proceed = false;
    };
    void scheduleLocked(std::chrono::milliseconds delay);
    void step(uint64_t epoch);
    Decision run(const Context& ctx);
    Result<protocol::Value> process(const Context& ctx, const std::optional<ChoiceScope>& pinned, std::string_view host,
                                    std::string_view sessionId);

    Runtime* const runtime_;
    mutable std::mutex mu_;  // guards the members below up to workers_
    std::condition_variable idle_;
    std::unique_ptr<SyncTimer> timer_;
    std::optional<Context> cancel_;  // the running scheduled pass's context
    bool running_ = false;           // a scheduled pass runs (its completion is idle_)
    uint64_t epoch_ = 0;
    bool closed_ = false;
    bool pending_ = false;
    bool armed_ = false;
    std::chrono::milliseconds delay_{1000};
    int64_t workers_ = 0;
    Pass pass_;

    // The lane: held while serial_ is true.
    std::mutex serialMu_;
    std::condition_variable serialFree_;
    bool serial_ = false;

    // Last, so that it goes first: its thread may still be ending a step
    // that touches the members above.
    std::shared_ptr<SyncTimerSource> timers_;
};

// Hands one finished host session, accepted under scope, to the private sync
// of runtime: one session pass pinned to scope (see
// PrivateSync::OnSessionComplete). Without a private sync:
// native_private_sync_unavailable (409).
Result<protocol::Value> privateSessionComplete(Runtime& runtime, const Context& ctx, const ChoiceScope& scope,
                                               std::string_view host, std::string_view sessionId);

}  // namespace nimbra::native
