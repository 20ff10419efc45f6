// Cancellation contexts: a tree of flags that long-running work and waiting
// threads watch; cancelling a context cancels its children.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nimbra {

class Context {
public:
    // A fresh root context, not cancelled.
    static Context background();
    // A child: cancelled when this one is, or on its own.
    Context child() const;

    // Cancels this context and every child; runs the registered callbacks once.
    void cancel() const;
    bool cancelled() const;
    // Waits up to d; returns true when the context was cancelled meanwhile.
    bool waitFor(std::chrono::milliseconds d) const;
    // Runs fn when the context is cancelled (at once when it already is).
    // Returns an id for removeCallback.
    uint64_t onCancel(std::function<void()> fn) const;
    void removeCallback(uint64_t id) const;

private:
    struct State;
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace nimbra
