// The Codex watch driver after a run: cancelling a watch's turn, settling a
// turn from the app server's thread, the status from memory, and closing.
#include <thread>

#include "native/watch/watch_driver_codex.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

Result<Value> watchCodex::Cancel(const Context& ctx, const std::string& watchId, const Value& reference) {
    const Value* scopeMember = reference.find("scopeKey");
    const bool hasScope = scopeMember != nullptr;
    const std::string scope = codexText(&reference, "scopeKey");
    const std::string thread = codexText(&reference, "threadId");
    const std::string turn = codexText(&reference, "turnId");
    entryPtr run;
    std::optional<Value> last;
    {
        std::lock_guard lock(mu_);
        if (auto found = sessions_.find(watchId); found != sessions_.end() && (!hasScope || found->second.scope == scope))
            sessions_.erase(found);
        if (auto found = active_.find(watchId); found != active_.end()) run = found->second;
        if (auto found = last_.find(watchId); found != last_.end()) last = found->second;
    }
    const Value mismatch(Object{{"state", Value("scope-mismatch")},
                                {"cancellationConfirmed", Value(false)},
                                {"executionEnded", Value(false)}});
    if (run) {
        if ((hasScope && run->scope != scope) || (!thread.empty() && run->thread != thread) ||
            (!turn.empty() && run->turn != turn))
            return mismatch;
        Value answer = interrupt(ctx, run);
        // A run whose turn id never came back can be matched by nothing
        // later: a cancellation releases it too.
        bool turnless = false;
        {
            std::lock_guard lock(mu_);
            turnless = run->dispatched && run->turn.empty();
        }
        if (turnless || (answer.find("executionEnded") && *answer.find("executionEnded") == Value(true))) {
            std::lock_guard lock(mu_);
            auto at = active_.find(watchId);
            if (at != active_.end() && at->second == run) active_.erase(at);
        }
        return answer;
    }
    if (last && (!hasScope || codexText(&*last, "scopeKey") == scope) &&
        (thread.empty() || codexText(&*last, "threadId") == thread) && (turn.empty() || codexText(&*last, "turnId") == turn)) {
        const std::string state = codexText(&*last, "state");
        return Value(Object{{"state", Value(state)},
                            {"threadId", last->find("threadId") ? *last->find("threadId") : Value()},
                            {"turnId", last->find("turnId") ? *last->find("turnId") : Value()},
                            {"cancellationConfirmed", Value(state == "interrupted")},
                            {"executionEnded", Value(true)}});
    }
    if (!thread.empty() && !turn.empty()) {
        Value settled = TRY(Reconcile(ctx, reference, nullptr));
        const std::string state = codexText(&settled, "state");
        if (codexTerminalStatus(state)) {
            settled = codexWith(std::move(settled), "cancellationConfirmed", Value(state == "interrupted"));
            return codexWith(std::move(settled), "executionEnded", Value(true));
        }
        auto orphan = std::make_shared<entry>();
        orphan->thread = thread;
        orphan->turn = turn;
        {
            std::lock_guard lock(mu_);
            cancellations_.insert(orphan);
        }
        Value answer = interrupt(ctx, orphan);
        std::lock_guard lock(mu_);
        cancellations_.erase(orphan);
        return answer;
    }
    return Value(Object{{"state", Value("not-running")},
                        {"cancellationConfirmed", Value(false)},
                        {"executionEnded", Value(true)}});
}

Result<Value> watchCodex::Reconcile(const Context& ctx, const Value& reference,
                                    const std::function<bool()>& isCurrent) {
    const std::string thread = codexText(&reference, "threadId");
    const std::string turn = codexText(&reference, "turnId");
    const Value unknown(Object{{"threadId", Value(thread)}, {"turnId", Value(turn)}, {"state", Value("unknown")}});
    const Value hidden(Object{{"state", Value("unknown")}, {"suppressed", Value(true)}});
    if (thread.empty() || turn.empty() || !wdCurrent(ctx, isCurrent)) return Value(Object{{"state", Value("unknown")}});
    if (!initialize(ctx)) return unknown;
    if (!wdCurrent(ctx, isCurrent)) return hidden;
    auto read = rpc_->request(ctx, "thread/read", Value(Object{{"threadId", Value(thread)}, {"includeTurns", Value(true)}}));
    if (!read) return unknown;
    if (!wdCurrent(ctx, isCurrent)) return hidden;
    const Value* threadObject = read->find("thread");
    if (codexText(threadObject, "id") != thread) return unknown;
    std::string state = "unknown";
    if (const Value* turns = threadObject->find("turns"); turns && turns->isArray())
        for (const auto& candidate : turns->array())
            if (codexText(&candidate, "id") == turn && codexTerminalStatus(codexText(&candidate, "status"))) {
                state = codexText(&candidate, "status");
                break;
            }
    if (codexTerminalStatus(state)) {
        std::lock_guard lock(mu_);
        for (auto at = active_.begin(); at != active_.end();) {
            if (at->second->thread == thread && at->second->turn == turn) {
                finishLocked(at->second, Value(Object{{"threadId", Value(thread)}, {"turnId", Value(turn)}, {"state", Value(state)}}));
                at = active_.erase(at);
            } else {
                ++at;
            }
        }
    }
    return Value(Object{{"threadId", Value(thread)}, {"turnId", Value(turn)}, {"state", Value(state)}});
}

Value watchCodex::Status(const std::string& watchId, const std::string& scope) {
    std::lock_guard lock(mu_);
    auto found = active_.find(watchId);
    if (found == active_.end() || (!scope.empty() && found->second->scope != scope))
        return Value(Object{{"state", Value("not-running")}, {"modelRunning", Value(false)}});
    const entryPtr& run = found->second;
    Value state, running;
    if (run->terminal.isObject()) {
        state = run->terminal.find("state") ? *run->terminal.find("state") : Value();
        running = Value(false);
    } else if (run->finished) {
        state = Value("unknown");
    } else if (!run->turn.empty()) {
        state = Value("running");
        running = Value(true);
    } else if (run->dispatched) {
        state = Value("dispatching");
    } else {
        state = Value("preparing");
        running = Value(false);
    }
    return Value(Object{{"state", state},
                        {"modelRunning", running},
                        {"threadId", Value(run->thread)},
                        {"turnId", Value(run->turn)}});
}

Result<void> watchCodex::Close(const Context& ctx) {
    std::vector<entryPtr> runs;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        sessions_.clear();
        for (auto& [watch, run] : active_) runs.push_back(run);
    }
    std::vector<std::thread> interrupts;
    for (const auto& run : runs) interrupts.emplace_back([this, ctx, run] { interrupt(ctx, run); });
    for (auto& task : interrupts) task.join();
    return rpc_->close(ctx);
}

}  // namespace nimbra::native
