// The process's ready threads: a task handed to run() starts on a worker that
// already waits, or on a new thread when none does, so a start path pays no
// thread creation once workers have been made ready; and the tasks of one
// owner, waited for together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace nimbra::threadpool {

// At most this many workers wait for a next task; one that finds as many
// already waiting ends after its task.
inline constexpr std::size_t kKeptIdle = 8;

namespace testhooks {
// While set, no task can start: run and spawn throw as when the system makes
// no more threads.
inline std::atomic<bool> noThreads{false};
}  // namespace testhooks

// Runs task on a waiting worker, or on a new thread when none waits: a task
// never waits for another task to end. Throws std::system_error when no
// thread can be started. The task must not throw.
void run(std::function<void()> task);

// Starts workers until count wait (at most kKeptIdle); they wait for tasks
// from then on. Cheap when enough wait already.
void prepare(std::size_t count);

// Workers waiting now (for tests and benchmarks).
std::size_t waiting();

// Tasks of one owner: each spawned task starts at once on one of the
// process's ready workers (a new thread when none waits); wait or the
// destructor waits until every task has ended.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    ~TaskGroup() { wait(); }

    // Throws std::system_error, and runs nothing, when no thread can be started.
    void spawn(std::function<void()> task);
    // Waits until every task has ended, those spawned meanwhile included.
    void wait();

private:
    std::mutex mu_;
    std::condition_variable ended_;
    std::size_t running_ = 0;
};

}  // namespace nimbra::threadpool
