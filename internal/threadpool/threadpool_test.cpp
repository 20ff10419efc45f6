#include "threadpool/threadpool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

namespace nimbra::threadpool {
namespace {

// Counts down to zero and wakes whoever waits for it.
class Latch {
public:
    explicit Latch(int count) : count_(count) {}
    void arrive() {
        std::lock_guard lock(mu_);
        if (--count_ == 0) cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return count_ <= 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_;
};

// The threads of this process now.
std::size_t threadCount() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

void waitUntilWaiting(std::size_t count) {
    while (waiting() < count) std::this_thread::yield();
}

TEST(ThreadPool, TasksRunAtOnceEvenBeyondTheReadyWorkers) {
    prepare(2);
    EXPECT_GE(waiting(), 2u);
    // Each task waits for all the others: this ends only if every one runs at
    // the same time, also those beyond the workers that were ready.
    constexpr int kTasks = 12;
    Latch all(kTasks);
    Latch ended(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        run([&] {
            all.arrive();
            all.wait();
            ended.arrive();
        });
    }
    ended.wait();
    // The workers come back to wait, but no more than are kept.
    waitUntilWaiting(kKeptIdle);
    EXPECT_EQ(waiting(), kKeptIdle);
}

TEST(ThreadPool, PreparedWorkersTakeTheNextTasks) {
    prepare(3);
    waitUntilWaiting(3);
    const std::size_t before = waiting();
    const std::size_t threads = threadCount();
    Latch started(2);
    Latch release(1);
    Latch ended(2);
    for (int i = 0; i < 2; ++i) {
        run([&] {
            started.arrive();
            release.wait();
            ended.arrive();
        });
    }
    started.wait();
    // Both tasks took a waiting worker rather than a new thread.
    EXPECT_EQ(waiting(), before - 2);
    EXPECT_EQ(threadCount(), threads);
    release.arrive();
    ended.wait();
}

TEST(TaskGroup, RunsEachTaskAtOnceOnAReadyWorkerAndWaitsForAll) {
    prepare(3);
    while (waiting() < 3) std::this_thread::yield();
    const std::size_t before = threadCount();
    std::mutex mu;
    std::condition_variable cv;
    int started = 0;
    int ended = 0;
    {
        TaskGroup group;
        for (int i = 0; i < 3; ++i) {
            group.spawn([&] {
                std::unique_lock lock(mu);
                ++started;
                cv.notify_all();
                // Each waits for all three: they must run at the same time.
                cv.wait(lock, [&] { return started == 3; });
                ++ended;
            });
        }
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return started == 3; });
        }
        // The three ran on the workers made ready before, not on new threads.
        EXPECT_EQ(threadCount(), before);
        group.wait();
        EXPECT_EQ(ended, 3);
    }  // a group waited for already ends at once
}

}  // namespace
}  // namespace nimbra::threadpool
