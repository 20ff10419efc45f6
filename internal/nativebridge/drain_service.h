// The service's registry of connections for the handover drain, and the drain
// itself: pause every relay-controlled session, wait until nothing is in flight,
// refuse while a person's choice is open, and tell every session it is drained.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/relay_tracking.h"

namespace nimbra::nativebridge {

// What the drain asks of the profiles, once the relays have paused.
struct DrainCounts {
    // Host notifications taken in but not yet settled; the drain waits for 0.
    std::function<int64_t()> pendingHostNotifications;
    // Person interactions open in every tool server; read once, above 0 refuses.
    std::function<int64_t()> pendingChoices;
};

class ConnectionRegistry {
public:
    // Interval of every drain wait.
    static constexpr std::chrono::milliseconds kTick{20};

    // A relay-controlled connection; refused (false) while a drain runs or has
    // succeeded.
    bool addRelay(std::shared_ptr<RelayDrainState> state);
    // The session has ended, whatever the reason: the state is marked closed.
    void removeRelay(const std::shared_ptr<RelayDrainState>& state);
    // A connection or request without relay control ("connect" without it,
    // "command", "connect-service"); refused (false) while draining.
    bool addLegacy();
    void removeLegacy();

    // Runs one drain; returns once every relay acknowledged "drained" or has
    // ended after it, and leaves the registry draining (the service then stops).
    // Any failure first tells every paused relay to resume and ends the drain:
    //   native_handover_in_progress       another drain runs or has succeeded
    //   native_handover_legacy_connection a connection without relay control runs
    //   native_handover_connection_lost   a relay ended before acknowledging "drained"
    //                                     (one whose client ended its input in order is done)
    //   native_handover_waiting_requests  ctx ended before the drain finished
    //   native_handover_waiting_choice    a person's choice is open
    // A control write that fails (the connection is going away) is not itself
    // a failure: that relay's session ends and is judged as above.
    Result<void> drain(const Context& ctx, const DrainCounts& counts);

private:
    std::mutex mu_;
    std::set<std::shared_ptr<RelayDrainState>> relays_;
    int64_t legacy_ = 0;
    bool draining_ = false;
};

// Counts a connection or request without relay control for as long as it runs.
class LegacyRegistration {
public:
    explicit LegacyRegistration(ConnectionRegistry& registry) : registry_(registry), ok_(registry.addLegacy()) {}
    ~LegacyRegistration() {
        if (ok_) registry_.removeLegacy();
    }
    LegacyRegistration(const LegacyRegistration&) = delete;
    LegacyRegistration& operator=(const LegacyRegistration&) = delete;
    bool ok() const { return ok_; }

private:
    ConnectionRegistry& registry_;
    bool ok_;
};

// Registers a relay-controlled connection for as long as its session runs.
class RelayRegistration {
public:
    RelayRegistration(ConnectionRegistry& registry, std::shared_ptr<RelayDrainState> state)
        : registry_(registry), state_(std::move(state)), ok_(registry.addRelay(state_)) {}
    ~RelayRegistration() {
        if (ok_) registry_.removeRelay(state_);
    }
    RelayRegistration(const RelayRegistration&) = delete;
    RelayRegistration& operator=(const RelayRegistration&) = delete;
    bool ok() const { return ok_; }

private:
    ConnectionRegistry& registry_;
    std::shared_ptr<RelayDrainState> state_;
    bool ok_;
};

}  // namespace nimbra::nativebridge
