// Tool calls: each runs on a worker of the session's pool and is answered
// exactly once, cancelled or not.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "mcp/session_impl.h"
#include "mcp/spin.h"
#include "threadpool/threadpool.h"

namespace nimbra::mcp {

std::string Session::Impl::rawArguments(std::string_view line, const protocol::Value& parsed) {
    bool escaped = false;
    auto params = wire::memberText(line, "params", escaped);
    std::optional<std::string_view> args;
    if (params && !escaped) args = wire::memberText(*params, "arguments", escaped);
    if (args && !escaped) return std::string(*args);
    // Member names written with escapes cannot be matched by their bytes;
    // the reader's value, written back, is the same JSON.
    return jsonText(parsed);
}

void Session::Impl::startCall(const Incoming& in, std::string_view line) {
    const std::string* name = in.params != nullptr ? in.params->findString("name") : nullptr;
    if (name == nullptr) {
        replyError(in, wire::kInvalidParams, "Invalid params: name must be a string");
        return;
    }
    auto tool = server.toolIndex_.find(*name);
    if (tool == server.toolIndex_.end()) {
        replyError(in, wire::kInvalidParams, "Unknown tool: " + *name);
        return;
    }
    CallToolRequest request;
    request.name = *name;
    if (const protocol::Value* a = in.params->find("arguments")) request.arguments = rawArguments(line, *a);
    if (const protocol::Value* m = in.params->find("_meta")) request.meta = *m;
    if (const protocol::Value* r = in.params->find("inputResponses")) request.inputResponses = *r;
    if (const protocol::Value* s = in.params->find("requestState")) {
        if (!s->isString()) {
            replyError(in, wire::kInvalidParams, "Invalid params: requestState must be a string");
            return;
        }
        request.requestState = s->string();
    }

    Context callCtx = ctx.child();
    uint64_t serial = 0;
    {
        std::lock_guard lock(callsMu);
        serial = ++nextSerial;
        calls.insert_or_assign(in.idKey, Call{serial, callCtx});
    }
    if (in.batch) in.batch->expect();
    enqueue([this, index = tool->second, request = std::move(request), callCtx, id = in.id, idText = in.idText,
             idKey = in.idKey, batch = in.batch, version = in.version, caps = in.capabilities, modern = in.modern,
             serial]() mutable {
        CallContext call{callCtx, *handle, id, version, caps};
        auto result = server.handlers_[index](call, request);
        {
            std::lock_guard lock(callsMu);
            auto it = calls.find(idKey);
            if (it != calls.end() && it->second.serial == serial) calls.erase(it);
        }
        // A cancelled call is answered too, so that every request the
        // client made gets exactly one answer.
        std::string line;
        if (!result) {
            line = wire::errorLine(idText, wire::ErrorBody{wire::kInternalError, result.error().text(), {}});
        } else if (auto text =
                       wire::encodeToolResult(*result, modern, server.serverInfo_, lacksStructuredContent(version))) {
            line = wire::responseLine(idText, *text);
        } else {
            line = wire::errorLine(idText,
                                   wire::ErrorBody{wire::kInternalError, "Internal error: " + text.error().text(), {}});
        }
        answer(batch, std::move(line), idText, true);
    });
}

void Session::Impl::enqueue(std::function<void()> job) {
    std::unique_lock lock(workMu);
    jobs.push_back(std::move(job));
    queued.store(jobs.size());
    if (jobs.size() > idle && workerCount < std::max<std::size_t>(options.maxConcurrentCalls, 1)) {
        try {
            threadpool::run([self = shared_from_this()] {
                // The worker serves other tasks afterwards: it is this
                // session's thread only while it works for it.
                const void* outer = current;
                self->work();
                current = outer;
                std::lock_guard ended(self->workMu);
                --self->workerCount;
                self->workersEnded.notify_all();
            });
            ++workerCount;
        } catch (const std::system_error& e) {
            server.log(std::string("mcp: cannot start a call worker: ") + e.what());
            if (workerCount == 0) {
                auto only = std::move(jobs.back());
                jobs.pop_back();
                queued.store(jobs.size());
                lock.unlock();
                only();
                return;
            }
        }
    }
    lock.unlock();
    workCv.notify_one();
}

void Session::Impl::work() {
    current = this;
    // While calls come in quick succession, poll a moment before sleeping, so
    // the next one is taken without a wake-up. Once one has come later than
    // that, the worker goes to sleep at once: polling would catch nothing.
    bool quick = true;
    std::unique_lock lock(workMu);
    for (;;) {
        ++idle;
        if (jobs.empty() && !stopping) {
            const auto idleSince = std::chrono::steady_clock::now();
            if (quick) {
                lock.unlock();
                spinUntil([&] { return queued.load(std::memory_order_relaxed) != 0; });
                lock.lock();
            }
            workCv.wait(lock, [&] { return !jobs.empty() || stopping; });
            quick = std::chrono::steady_clock::now() - idleSince <= kSpinBeforeSleep;
        }
        --idle;
        if (jobs.empty()) return;
        auto job = std::move(jobs.front());
        jobs.pop_front();
        queued.store(jobs.size());
        lock.unlock();
        job();
        lock.lock();
    }
}

}  // namespace nimbra::mcp
