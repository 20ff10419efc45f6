// One process-wide set of workers. It is never destroyed: waiting workers are
// ended with the process, and nothing at exit waits for a task.
#include "threadpool/threadpool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace nimbra::threadpool {

namespace {

class Pool {
public:
    void run(std::function<void()> task) {
        std::unique_lock lock(mu_);
        if (idle_ > 0) {
            // The waiting worker is taken now, so each queued task has its own.
            --idle_;
            tasks_.push_back(std::move(task));
            lock.unlock();
            cv_.notify_one();
            return;
        }
        lock.unlock();
        std::thread([this, first = std::move(task)]() mutable { work(std::move(first)); }).detach();
    }

    void prepare(std::size_t count) {
        count = std::min(count, kKeptIdle);
        std::lock_guard lock(mu_);
        while (idle_ < count) {
            // Counted as waiting before it runs: a task handed to it now waits
            // only for its first run, not for a thread to be made.
            std::thread([this] { work(nullptr); }).detach();
            ++idle_;
        }
    }

    std::size_t waiting() {
        std::lock_guard lock(mu_);
        return idle_;
    }

private:
    void work(std::function<void()> task) {
        std::unique_lock lock(mu_, std::defer_lock);
        for (;;) {
            if (task) {
                task();
                task = nullptr;
                lock.lock();
                if (idle_ >= kKeptIdle) return;
                ++idle_;
            } else {
                lock.lock();
            }
            cv_.wait(lock, [&] { return !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    std::size_t idle_ = 0;  // workers waiting or about to wait, less the tasks queued for them
};

Pool& pool() {
    static Pool* const shared = new Pool();
    return *shared;
}

}  // namespace

void run(std::function<void()> task) {
    if (testhooks::noThreads.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    pool().run(std::move(task));
}

void prepare(std::size_t count) { pool().prepare(count); }

std::size_t waiting() { return pool().waiting(); }

void TaskGroup::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        ++running_;
    }
    try {
        run([this, task = std::move(task)] {
            task();
            // The owner may go once this lock is left.
            std::lock_guard lock(mu_);
            if (--running_ == 0) ended_.notify_all();
        });
    } catch (...) {
        std::lock_guard lock(mu_);
        --running_;
        throw;
    }
}

void TaskGroup::wait() {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace nimbra::threadpool
