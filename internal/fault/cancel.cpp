// Cancellation contexts.
#include "fault/cancel.h"

#include <algorithm>

namespace nimbra {

struct Context::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;
    uint64_t nextId = 1;
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    std::vector<std::weak_ptr<State>> children;
};

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::child() const {
    auto c = std::make_shared<State>();
    bool already = false;
    {
        std::lock_guard lock(s_->mu);
        already = s_->cancelled;
        if (!already) {
            std::erase_if(s_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
            s_->children.push_back(c);
        }
    }
    Context out(c);
    if (already) out.cancel();
    return out;
}

void Context::cancel() const {
    std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
    std::vector<std::weak_ptr<State>> children;
    {
        std::lock_guard lock(s_->mu);
        if (s_->cancelled) return;
        s_->cancelled = true;
        callbacks.swap(s_->callbacks);
        children.swap(s_->children);
    }
    s_->cv.notify_all();
    for (auto& [_, fn] : callbacks) fn();
    for (auto& w : children)
        if (auto c = w.lock()) Context(c).cancel();
}

bool Context::cancelled() const {
    std::lock_guard lock(s_->mu);
    return s_->cancelled;
}

bool Context::waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(s_->mu);
    return s_->cv.wait_for(lock, d, [&] { return s_->cancelled; });
}

uint64_t Context::onCancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(s_->mu);
        if (!s_->cancelled) {
            uint64_t id = s_->nextId++;
            s_->callbacks.emplace_back(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::removeCallback(uint64_t id) const {
    std::lock_guard lock(s_->mu);
    std::erase_if(s_->callbacks, [id](const auto& p) { return p.first == id; });
}

}  // namespace nimbra
