// The JSON-RPC client over a child process: start, requests, the reader,
// the failure latch and the shutdown.
#include "native/watch/watch_driver_rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace nimbra::native {

namespace {

fault::Error rpcFailure(std::string code) { return fault::Error(std::move(code), 409); }

bool blank(std::string_view line) {
    return line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

}  // namespace

// The state shared with the threads and with cancellation callbacks, which
// may outlive a request; mu guards everything but the write path.
struct WatchRPC::Core {
    std::mutex writeMu;
    mutable std::mutex mu;
    std::condition_variable cv;  // a slot filled, the child reaped, the shutdown done, a context ended
    std::unique_ptr<WatchChild> child;
    bool exited = false;
    long long sequence = 0;
    std::map<std::string, std::shared_ptr<Slot>> pending;
    bool closed = false;
    bool closing = false;
    std::once_flag closeOnce;
    bool closeDone = false;
    std::optional<fault::Error> closeError;
    std::thread reader;
    std::thread shutdown;
    int wake[2] = {-1, -1};  // written by the destructor to stop a reader still waiting
};

WatchRPC::WatchRPC(Options options) : core_(std::make_shared<Core>()), options_(std::move(options)) {}

WatchRPC::~WatchRPC() {
    Context bounded = Context::background();
    std::thread timer([&] {
        if (!bounded.waitFor(options_.shutdownStep * 2 + std::chrono::milliseconds(500))) bounded.cancel();
    });
    (void)close(bounded);
    bounded.cancel();
    timer.join();
    {
        std::lock_guard lock(core_->mu);
        if (core_->child) core_->child->signal(SIGKILL);
    }
    if (core_->wake[1] >= 0) {
        char b = 1;
        [[maybe_unused]] ssize_t w = ::write(core_->wake[1], &b, 1);
    }
    if (core_->reader.joinable()) core_->reader.join();
    if (core_->shutdown.joinable()) core_->shutdown.join();
    for (int& fd : core_->wake)
        if (fd >= 0) ::close(fd), fd = -1;
    core_->child.reset();
}

pid_t WatchRPC::pid() const {
    std::lock_guard lock(core_->mu);
    return core_->child ? core_->child->pid() : -1;
}

Result<void> WatchRPC::start() {
    std::lock_guard lock(core_->mu);
    if (core_->closed || core_->closing) return std::unexpected(rpcFailure("host_disconnected"));
    if (core_->child) return {};
    WatchChildSpec launch{options_.command, options_.cwd, options_.args, options_.env};
    auto child = WatchChild::start(launch);
    if (!child) return std::unexpected(fault::Error::wrapCoded("host_process_failed", 409, child.error()));
    if (::pipe2(core_->wake, O_CLOEXEC) != 0)
        return std::unexpected(rpcFailure("host_process_failed"));  // the child handle kills and reaps it
    core_->child = std::move(*child);
    core_->reader = std::thread([this] {
        read();
        core_->child->waitExit();
        {
            std::lock_guard done(core_->mu);
            core_->exited = true;
        }
        core_->cv.notify_all();
        fail(rpcFailure("host_disconnected"));
    });
    return {};
}

Result<void> WatchRPC::send(const protocol::Value& message) {
    auto encoded = protocol::Encode(message);
    if (!encoded) return std::unexpected(rpcFailure("host_protocol_invalid"));
    std::string line = std::move(*encoded);
    line += '\n';
    if (line.size() > kWatchRPCLineLimit) return std::unexpected(rpcFailure("host_frame_too_large"));

    std::lock_guard writing(core_->writeMu);
    WatchChild* child;
    {
        std::lock_guard lock(core_->mu);
        if (!core_->child || core_->closed || core_->closing || core_->child->stdinFd() < 0)
            return std::unexpected(rpcFailure("host_disconnected"));
        child = core_->child.get();
    }
    if (!child->write(line)) {
        fail(rpcFailure("host_disconnected"));
        return std::unexpected(rpcFailure("host_disconnected"));
    }
    return {};
}

Result<protocol::Value> WatchRPC::request(const Context& ctx, std::string_view method, protocol::Value params) {
    TRY(start());
    auto slot = std::make_shared<Slot>();
    std::string key;
    long long id;
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed || core_->closing) return std::unexpected(rpcFailure("host_disconnected"));
        id = ++core_->sequence;
        key = std::to_string(id);
        core_->pending[key] = slot;
    }
    auto forget = [&] {
        std::lock_guard lock(core_->mu);
        auto it = core_->pending.find(key);
        if (it != core_->pending.end() && it->second == slot) core_->pending.erase(it);
    };

    protocol::Object message;
    message["id"] = protocol::Value(id);
    message["method"] = protocol::Value(std::string(method));
    message["params"] = std::move(params);
    if (auto sent = send(protocol::Value(std::move(message))); !sent) {
        forget();
        return std::unexpected(sent.error());
    }

    std::weak_ptr<Core> weak = core_;
    auto callback = ctx.onCancel([weak] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            core->cv.notify_all();
        }
    });
    auto deadline = std::chrono::steady_clock::now() + options_.requestTimeout;
    std::unique_lock lock(core_->mu);
    bool answered = core_->cv.wait_until(lock, deadline, [&] { return slot->done || ctx.cancelled(); }) && slot->done;
    lock.unlock();
    ctx.removeCallback(callback);
    forget();
    if (!answered) return std::unexpected(rpcFailure("host_rpc_unknown"));
    if (slot->err) return std::unexpected(*slot->err);
    return std::move(slot->value);
}

void WatchRPC::deliver(const std::shared_ptr<Slot>& slot, protocol::Value value, std::optional<fault::Error> err) {
    {
        std::lock_guard lock(core_->mu);
        slot->value = std::move(value);
        slot->err = std::move(err);
        slot->done = true;
    }
    core_->cv.notify_all();
}

void WatchRPC::read() {
    const int fd = core_->child->stdoutFd();
    std::string buffer;
    buffer.reserve(64 * 1024);
    std::string line;
    char chunk[64 * 1024];
    auto failRead = [&](const char* code) {
        fail(rpcFailure(code));
        kill();
    };
    auto handle = [&](std::string_view text) -> bool {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (blank(text)) return true;
        auto parsed = protocol::Parse(text);
        if (!parsed || !parsed->isAnyObject()) {
            failRead("host_protocol_invalid");
            return false;
        }
        const protocol::Value& object = *parsed;
        if (const protocol::Value* id = object.find("id")) {
            const std::string* method = object.findString("method");
            if (method && !method->empty()) {
                protocol::Object error;
                error["code"] = protocol::Value(-32601);
                error["message"] = protocol::Value("Not available in this scoped reader");
                protocol::Object answer;
                answer["id"] = *id;
                answer["error"] = protocol::Value(std::move(error));
                if (auto sent = send(protocol::Value(std::move(answer))); !sent) {
                    fail(sent.error());
                    kill();
                    return false;
                }
                return true;
            }
            std::string key;
            if (id->isNumber()) key = id->number().text;
            else if (id->isString()) key = id->string();
            std::shared_ptr<Slot> slot;
            {
                std::lock_guard lock(core_->mu);
                if (!key.empty()) {
                    if (auto it = core_->pending.find(key); it != core_->pending.end()) {
                        slot = it->second;
                        core_->pending.erase(it);
                    }
                }
            }
            if (!slot) return true;
            const protocol::Value* error = object.find("error");
            if (error && !error->isNull()) {
                deliver(slot, nullptr, rpcFailure("host_rpc_failed"));
            } else {
                const protocol::Value* result = object.find("result");
                deliver(slot, result && result->isAnyObject() ? *result : protocol::Value(), std::nullopt);
            }
            return true;
        }
        if (options_.onMessage) options_.onMessage(object);
        return true;
    };

    pollfd fds[2] = {{fd, POLLIN, 0}, {core_->wake[0], POLLIN, 0}};
    while (true) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            failRead("host_frame_too_large");
            return;
        }
        if (fds[1].revents != 0) return;
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            failRead("host_frame_too_large");
            return;
        }
        if (n == 0) {
            // A last line without its line feed still counts.
            if (!line.empty() && line.size() <= kWatchRPCLineLimit) handle(line);
            return;
        }
        std::string_view data(chunk, static_cast<std::size_t>(n));
        while (!data.empty()) {
            auto lf = data.find('\n');
            auto part = data.substr(0, lf);
            if (line.size() + part.size() > kWatchRPCLineLimit) {
                failRead("host_frame_too_large");
                return;
            }
            line.append(part);
            if (lf == std::string_view::npos) break;
            data.remove_prefix(lf + 1);
            if (!handle(line)) return;
            line.clear();
            if (line.capacity() > 64 * 1024) line.shrink_to_fit();
        }
    }
}

void WatchRPC::fail(const fault::Error& error) {
    std::map<std::string, std::shared_ptr<Slot>> pending;
    {
        std::lock_guard lock(core_->mu);
        if (core_->closed) return;
        core_->closed = true;
        pending.swap(core_->pending);
    }
    for (auto& [key, slot] : pending) deliver(slot, nullptr, error);
    if (options_.onDisconnect) options_.onDisconnect();
}

void WatchRPC::kill() {
    std::lock_guard lock(core_->mu);
    if (core_->child) core_->child->signal(SIGTERM);
}

void WatchRPC::shutdown() {
    WatchChild* child;
    {
        std::lock_guard lock(core_->mu);
        core_->closing = true;
        child = core_->child.get();
    }
    if (child) {
        {
            std::lock_guard writing(core_->writeMu);
            child->closeStdin();
        }
        auto exited = [&](std::chrono::milliseconds wait) {
            std::unique_lock lock(core_->mu);
            return core_->cv.wait_for(lock, wait, [&] { return core_->exited; });
        };
        if (!exited(options_.shutdownStep)) {
            kill();
            if (!exited(options_.shutdownStep)) {
                std::lock_guard lock(core_->mu);
                core_->closeError = rpcFailure("host_process_shutdown_unconfirmed");
            }
        }
    }
    fail(rpcFailure("host_closed"));
    {
        std::lock_guard lock(core_->mu);
        core_->closeDone = true;
    }
    core_->cv.notify_all();
}

Result<void> WatchRPC::close(const Context& ctx) {
    std::call_once(core_->closeOnce, [this] { core_->shutdown = std::thread([this] { shutdown(); }); });
    std::weak_ptr<Core> weak = core_;
    auto callback = ctx.onCancel([weak] {
        if (auto core = weak.lock()) {
            std::lock_guard lock(core->mu);
            core->cv.notify_all();
        }
    });
    std::unique_lock lock(core_->mu);
    core_->cv.wait(lock, [&] { return core_->closeDone || ctx.cancelled(); });
    bool done = core_->closeDone;
    std::optional<fault::Error> error = core_->closeError;
    lock.unlock();
    ctx.removeCallback(callback);
    if (!done || error) return std::unexpected(rpcFailure("host_process_shutdown_unconfirmed"));
    return {};
}

}  // namespace nimbra::native
