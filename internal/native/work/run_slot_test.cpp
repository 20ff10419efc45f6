// The one-run-per-key slot: one run per key with every caller sharing its
// outcome, waiters that stop on their own context, keys side by side, a run
// that throws, and a run again once the first ended. Latches, no sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "native/work/run_slot.h"

namespace nimbra::native {
namespace {

using Outcome = Result<int>;

// An outcome as text: the result's number or the error's code.
std::string shown(const Outcome& outcome) {
    return outcome ? std::to_string(*outcome) : std::string(outcome.error().code());
}

TEST(RunSlot, CallersOfOneKeyShareOneRun) {
    struct Case {
        const char* name;
        Outcome outcome;
    };
    for (const Case& c : {Case{"result", Outcome(7)}, Case{"error", Outcome(fail("capsule_work_unavailable", 409))}}) {
        SCOPED_TRACE(c.name);
        RunSlots<int> flights;
        std::latch started(1), release(1);
        std::atomic<int> runs{0};
        const Context ctx = Context::background();
        auto first = std::async(std::launch::async, [&] {
            return flights.run(ctx, "h", [&] {
                ++runs;
                started.count_down();
                release.wait();
                return c.outcome;
            });
        });
        started.wait();
        std::latch waiting(3);
        std::vector<std::future<Outcome>> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(std::async(std::launch::async, [&] {
                waiting.count_down();
                return flights.run(ctx, "h", [&] {
                    ++runs;
                    return Outcome(99);
                });
            }));
        waiting.wait();
        while (flights.waiters("h") < 3) std::this_thread::yield();
        release.count_down();
        EXPECT_EQ(shown(first.get()), shown(c.outcome));
        for (auto& other : others) EXPECT_EQ(shown(other.get()), shown(c.outcome));
        EXPECT_EQ(runs.load(), 1);
        EXPECT_FALSE(flights.running("h"));
    }
}

TEST(RunSlot, AWaiterStopsWithItsContextAndTheRunGoesOn) {
    RunSlots<int> flights;
    std::latch started(1), release(1);
    const Context ctx = Context::background();
    auto first = std::async(std::launch::async, [&] {
        return flights.run(ctx, "h", [&] {
            started.count_down();
            release.wait();
            return Outcome(1);
        });
    });
    started.wait();
    const Context waiter = Context::background().child();
    auto second = std::async(std::launch::async, [&] { return flights.run(waiter, "h", [] { return Outcome(2); }); });
    while (flights.waiters("h") < 1) std::this_thread::yield();
    waiter.cancel();
    const Outcome stopped = second.get();
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(flights.running("h"));
    release.count_down();
    EXPECT_EQ(shown(first.get()), shown(Outcome(1)));
}

TEST(RunSlot, KeysRunSideBySideAndARunEndsAgain) {
    RunSlots<int> flights;
    std::latch both(2);
    const Context ctx = Context::background();
    // Each run waits until the other has started: they can only finish together.
    auto a = std::async(std::launch::async, [&] { return flights.run(ctx, "a", [&] { both.arrive_and_wait(); return Outcome(1); }); });
    auto b = std::async(std::launch::async, [&] { return flights.run(ctx, "b", [&] { both.arrive_and_wait(); return Outcome(2); }); });
    EXPECT_EQ(shown(a.get()), shown(Outcome(1)));
    EXPECT_EQ(shown(b.get()), shown(Outcome(2)));
    // Outcomes are not kept: a later call runs anew.
    EXPECT_EQ(shown(flights.run(ctx, "a", [] { return Outcome(3); })), shown(Outcome(3)));
}

TEST(RunSlot, ARunThatThrowsReleasesItsWaitersWithAFailure) {
    RunSlots<int> flights;
    std::latch started(1), release(1), waiting(1);
    const Context ctx = Context::background();
    auto first = std::async(std::launch::async, [&] {
        return flights.run(ctx, "h", [&]() -> Outcome {
            started.count_down();
            release.wait();
            throw std::runtime_error("broken");
        });
    });
    started.wait();
    auto second = std::async(std::launch::async, [&] {
        waiting.count_down();
        return flights.run(ctx, "h", [] { return Outcome(5); });
    });
    waiting.wait();
    while (flights.waiters("h") < 1) std::this_thread::yield();
    release.count_down();
    EXPECT_THROW(first.get(), std::runtime_error);
    const Outcome shared = second.get();
    ASSERT_FALSE(shared);
    EXPECT_EQ(shared.error().code(), "internal_error");
    EXPECT_FALSE(flights.running("h"));
}

TEST(RunSlot, TheSingleFormRunsItsEndStep) {
    std::atomic<int> ended{0};
    RunSlot<int> slot([&] { ++ended; });
    std::latch started(1), release(1);
    const Context ctx = Context::background();
    auto first = std::async(std::launch::async, [&] {
        return slot.run(ctx, [&] {
            started.count_down();
            release.wait();
            return Outcome(4);
        });
    });
    started.wait();
    auto second = std::async(std::launch::async, [&] { return slot.run(ctx, [] { return Outcome(8); }); });
    while (slot.waiters() < 1) std::this_thread::yield();
    release.count_down();
    EXPECT_EQ(shown(first.get()), shown(Outcome(4)));
    EXPECT_EQ(shown(second.get()), shown(Outcome(4)));
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(shown(slot.run(ctx, [] { return Outcome(8); })), shown(Outcome(8)));
    EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace nimbra::native
