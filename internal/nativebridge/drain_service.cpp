// The handover drain on the service side.
#include "nativebridge/drain_service.h"

#include <vector>

#include "identityformat/sign.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

bool ConnectionRegistry::addRelay(std::shared_ptr<RelayDrainState> state) {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    relays_.insert(std::move(state));
    return true;
}

void ConnectionRegistry::removeRelay(const std::shared_ptr<RelayDrainState>& state) {
    {
        std::lock_guard lock(mu_);
        relays_.erase(state);
    }
    state->markClosed();
}

bool ConnectionRegistry::addLegacy() {
    std::lock_guard lock(mu_);
    if (draining_) return false;
    ++legacy_;
    return true;
}

void ConnectionRegistry::removeLegacy() {
    std::lock_guard lock(mu_);
    --legacy_;
}

namespace {

using Relays = std::vector<std::shared_ptr<RelayDrainState>>;

// One wait of the drain: every tick, a relay that ended before acknowledging
// "drained" fails it, unless its client had ended its input in order (a host
// that has just gone away loses nothing); then the condition is checked.
template <class Condition>
Result<void> waitUntil(const Context& ctx, const Relays& relays, Condition condition) {
    for (;;) {
        for (const auto& relay : relays)
            if (relay->lost()) return fail("native_handover_connection_lost", 409);
        if (condition()) return {};
        if (ctx.waitFor(ConnectionRegistry::kTick)) return fail("native_handover_waiting_requests", 409);
    }
}

template <class Predicate>
bool all(const Relays& relays, Predicate predicate) {
    for (const auto& relay : relays)
        if (!predicate(*relay)) return false;
    return true;
}

// A write fails only on a connection that is going away; its session then
// ends, and the waits judge it like any relay that ends during the drain.
void sendToOpen(const Relays& relays, std::string_view type) {
    for (const auto& relay : relays)
        if (!relay->closed()) (void)relay->sendControl(type);
}

Result<void> drainRelays(const Context& ctx, const Relays& relays, const DrainCounts& counts) {
    // A control packet may only follow the connect answer.
    TRY(waitUntil(ctx, relays, [&] { return all(relays, [](auto& r) { return r.ready() || r.closed(); }); }));
    sendToOpen(relays, control::kPause);
    TRY(waitUntil(ctx, relays, [&] { return all(relays, [](auto& r) { return r.safe(); }); }));
    TRY(waitUntil(ctx, relays,
                  [&] { return !counts.pendingHostNotifications || counts.pendingHostNotifications() == 0; }));
    // Choices are not waited for: the person may take a long time.
    if (counts.pendingChoices && counts.pendingChoices() > 0) return fail("native_handover_waiting_choice", 409);
    sendToOpen(relays, control::kDrained);
    TRY(waitUntil(ctx, relays, [&] { return all(relays, [](auto& r) { return r.drained() || r.closed(); }); }));
    return {};
}

}  // namespace

Result<void> ConnectionRegistry::drain(const Context& ctx, const DrainCounts& counts) {
    Relays relays;
    {
        std::lock_guard lock(mu_);
        if (draining_) return fail("native_handover_in_progress", 409);
        if (legacy_ > 0) return fail("native_handover_legacy_connection", 409);
        draining_ = true;
        relays.assign(relays_.begin(), relays_.end());
    }
    auto result = [&]() -> Result<void> {
        auto attempt = TRY(identityformat::RandomUUID());
        for (const auto& relay : relays) relay->beginAttempt(attempt);
        return drainRelays(ctx, relays, counts);
    }();
    if (!result) {
        // Every session goes on where it stopped. A relay whose connect answer
        // is not out yet was never paused and must not see a packet before it.
        for (const auto& relay : relays)
            if (relay->ready() && !relay->closed()) (void)relay->sendControl(control::kResume);
        std::lock_guard lock(mu_);
        draining_ = false;
    }
    return result;
}

}  // namespace nimbra::nativebridge
