// The room watch runtime of one runtime: one runner per activated watch with
// its next-check timer (and in host mode its expiry timer), one check of a
// watch at a time, host runs through the owner's watch host driver, and the
// control operations (halt, acknowledge, reconcile, close).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime_components.h"
#include "native/runtime/runtime_identity_lease.h"
#include "native/watch/watch_driver.h"
#include "native/watch/watch_local.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// One check in flight: waiters block on done or on their own context.
struct watchFlight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Result<protocol::Value> result = protocol::Value();
};

struct nativeWatchRunner {
    std::string id;
    nativeIdentityLease lease;
    std::optional<protocol::Value> host;  // {model, cwd} in host mode
    std::shared_ptr<NativeWatchDriver> driver;
    std::string scopeKey;
    std::string grant;
    int64_t expires = 0;
    // Guarded by the watch runtime's mutex from here on.
    std::optional<protocol::Value> execution;
    std::function<void()> abort;
    std::unique_ptr<SyncTimer> timer;
    std::unique_ptr<SyncTimer> expiry;
    std::shared_ptr<watchFlight> inFlight;
};

// canonical JSON of {lease {subjectId, endpoint, bindingId, generation}, watchId, agentGrantId}.
std::string nativeWatchScopeKey(const nativeIdentityLease& lease, std::string_view id, std::string_view grant);

// The key of a runtime's room watch.
inline constexpr RuntimeComponentKey kWatchComponent{"room watch"};

class NativeWatchRuntime : public RuntimeComponent, public std::enable_shared_from_this<NativeWatchRuntime> {
public:
    // The watch of runtime: the one attached to it, or a new one attached now.
    static std::shared_ptr<NativeWatchRuntime> of(Runtime& runtime);

    explicit NativeWatchRuntime(Runtime* runtime);
    ~NativeWatchRuntime() override;
    NativeWatchRuntime(const NativeWatchRuntime&) = delete;
    NativeWatchRuntime& operator=(const NativeWatchRuntime&) = delete;

    const NativeWatch& watch() const { return watch_; }
    // Replaces the timer source (tests); before the first activation.
    void setTimers(std::shared_ptr<SyncTimerSource> timers);

    // The owner's watch host driver and its configuration (made once).
    Result<configuredWatchDriver> driver(const nativeIdentityLease& lease);
    // The first call per owner with activate set activates its active watches.
    Result<void> restore(const Context& ctx, const nativeIdentityLease& lease, bool activate);
    Result<protocol::Value> Activate(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                     const std::optional<protocol::Value>& host,
                                     const std::optional<ChoiceScope>& scope);
    Result<protocol::Value> Status(const Context& ctx, const nativeIdentityLease& lease, std::string_view id);
    // Adds the runners' host states and the runtime summary, in place.
    protocol::Value& projectStatus(protocol::Value& status, std::string_view owner);
    Result<protocol::Value> Check(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                  std::string_view cause);
    bool hasRunner(std::string_view owner, std::string_view id);

    Result<protocol::Value> Halt(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                 std::string_view finalState);
    Result<protocol::Value> Ack(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                std::string_view workId);
    Result<protocol::Value> ReconcileHost(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                          std::string_view workId);
    // The local status without an identity lease or a connection.
    Result<protocol::Value> LocalStatus(const Context& ctx, std::string_view id);

    // Detaches itself from the runtime (taking the runtime's lock, so never
    // call it with that lock held), stops every timer and host run, waits for
    // the running checks, then closes the drivers. Once.
    void Close() override;
    bool closed() const;

private:
    using runnerPtr = std::shared_ptr<nativeWatchRunner>;
    static std::string key(std::string_view owner, std::string_view id);
    bool current(const Context& ctx, const runnerPtr& runner, bool host);
    void schedule(const runnerPtr& runner);
    // Arms the runner's next check from an entry just read from the record.
    void scheduleFrom(const runnerPtr& runner, const std::optional<protocol::Object>& entry);
    // Registers (or keeps) the runner; the restore passes the entry it read.
    Result<runnerPtr> activate(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                               const std::optional<protocol::Value>& host, const std::optional<ChoiceScope>& scope);
    // Runs fn on a thread of its own, counted so that Close waits for it.
    void spawn(std::function<void()> fn);
    Result<protocol::Value> runCheck(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                     const runnerPtr& runner);
    protocol::Value acknowledgeHost(const Context& ctx, const runnerPtr& runner, const std::string& workId,
                                    const protocol::Value& execution, const protocol::Value& modelCalls);
    Result<protocol::Value> process(const Context& ctx, const runnerPtr& runner, const protocol::Value& checked);
    void endOperation();

    Runtime* const runtime_;
    NativeWatch watch_;

    mutable std::mutex mu_;
    std::condition_variable idle_;
    bool closed_ = false;
    int operations_ = 0;
    std::map<std::string, bool, std::less<>> owners_;
    std::map<std::string, configuredWatchDriver, std::less<>> drivers_;
    std::map<std::string, runnerPtr, std::less<>> runners_;
    std::shared_ptr<SyncTimerSource> timers_;
};

}  // namespace nimbra::native
