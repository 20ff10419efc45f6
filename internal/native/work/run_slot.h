// One run per key: the first caller for a key runs the operation in its own
// thread; callers that arrive for the same key while it runs wait for it and
// receive the same outcome. Memory only: it orders the tasks of one process,
// while stored records and their guarded writes keep the state right across
// processes. The keyed form serves one component's many keys (capsule and
// contact work handles); the single form one run at a time of one owner (a
// watched room, the reminder checks).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"

namespace nimbra::native {

// The slot of one run in flight: done is set once, after the outcome is
// written, under the owner's mutex.
template <class T>
struct slotRun {
    bool done = false;
    std::size_t waiters = 0;  // callers waiting for this run now
    std::optional<Result<T>> outcome;
    std::condition_variable signal;
};

namespace detail {

// Waits, with lock held on the owner's mutex, until the run is done or the
// context ends; the run's outcome, or the context's error.
template <class T>
Result<T> awaitFlight(const Context& ctx, std::unique_lock<std::mutex>& lock,
                      const std::shared_ptr<slotRun<T>>& flight) {
    std::mutex* mu = lock.mutex();
    lock.unlock();
    const uint64_t callback = ctx.onCancel([mu, flight] {
        std::lock_guard wake(*mu);
        flight->signal.notify_all();
    });
    lock.lock();
    ++flight->waiters;
    flight->signal.wait(lock, [&] { return flight->done || ctx.cancelled(); });
    --flight->waiters;
    std::optional<Result<T>> outcome;
    if (flight->done) outcome = *flight->outcome;
    lock.unlock();
    ctx.removeCallback(callback);
    if (outcome) return std::move(*outcome);
    return std::unexpected(contextError());
}

// The end step: on every way out of the run, an exception included, the
// outcome is written, the slot released and its waiters woken. A run that
// left no outcome releases them with a failure, never with a success.
template <class T>
class flightEnd {
public:
    flightEnd(std::mutex& mu, std::shared_ptr<slotRun<T>> flight, std::function<void()> release)
        : mu_(mu), flight_(std::move(flight)), release_(std::move(release)) {}
    flightEnd(const flightEnd&) = delete;
    flightEnd& operator=(const flightEnd&) = delete;
    ~flightEnd() {
        std::lock_guard lock(mu_);
        flight_->outcome = outcome_ ? std::move(*outcome_)
                                    : Result<T>(std::unexpected(fault::Error::plain("the run ended without an outcome")));
        release_();
        flight_->done = true;
        flight_->signal.notify_all();
    }
    Result<T> finish(Result<T> outcome) {
        outcome_ = outcome;
        return outcome;
    }

private:
    std::mutex& mu_;
    std::shared_ptr<slotRun<T>> flight_;
    std::function<void()> release_;
    std::optional<Result<T>> outcome_;
};

}  // namespace detail

// Keyed form: at most one run per key at a time; different keys run side by
// side. The mutex is held only to look up, add or remove a slot and to write
// the outcome, never while the operation runs or a caller waits.
template <class T>
class RunSlots {
public:
    Result<T> run(const Context& ctx, const std::string& key, const std::function<Result<T>()>& operation) {
        std::unique_lock lock(mu_);
        if (auto found = flights_.find(key); found != flights_.end()) {
            auto flight = found->second;
            return detail::awaitFlight(ctx, lock, flight);
        }
        auto flight = std::make_shared<slotRun<T>>();
        flights_.emplace(key, flight);
        lock.unlock();
        detail::flightEnd<T> end(mu_, flight, [this, key] { flights_.erase(key); });
        return end.finish(operation());
    }

    // Whether a run for the key is in flight now.
    bool running(const std::string& key) {
        std::lock_guard lock(mu_);
        return flights_.contains(key);
    }
    // How many callers wait for the key's run now.
    std::size_t waiters(const std::string& key) {
        std::lock_guard lock(mu_);
        auto found = flights_.find(key);
        return found == flights_.end() ? 0 : found->second->waiters;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::shared_ptr<slotRun<T>>> flights_;
};

// Single form: one run in flight at a time; ended, when given, runs inside
// the end step (under the mutex) after the slot is emptied.
template <class T>
class RunSlot {
public:
    explicit RunSlot(std::function<void()> ended = {}) : ended_(std::move(ended)) {}

    Result<T> run(const Context& ctx, const std::function<Result<T>()>& operation) {
        std::unique_lock lock(mu_);
        if (inFlight_) {
            auto flight = inFlight_;
            return detail::awaitFlight(ctx, lock, flight);
        }
        auto flight = std::make_shared<slotRun<T>>();
        inFlight_ = flight;
        lock.unlock();
        detail::flightEnd<T> end(mu_, flight, [this] {
            inFlight_.reset();
            if (ended_) ended_();
        });
        return end.finish(operation());
    }

    std::size_t waiters() {
        std::lock_guard lock(mu_);
        return inFlight_ ? inFlight_->waiters : 0;
    }

    // Waits for the run in flight, if any, to end (or the context to end).
    void wait(const Context& ctx) {
        std::unique_lock lock(mu_);
        if (!inFlight_) return;
        auto flight = inFlight_;
        (void)detail::awaitFlight(ctx, lock, flight);
    }

private:
    std::mutex mu_;
    std::shared_ptr<slotRun<T>> inFlight_;
    std::function<void()> ended_;
};

}  // namespace nimbra::native
