// The JSON-RPC client over a companion program's standard input and output:
// one JSON object per line each way, requests numbered 1, 2, ..., replies
// matched to their callers, the child's own requests refused, notifications
// handed to the owner, every wait bounded, the first failure latched and the
// child shut down in a fixed sequence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/watch/watch_child.h"
#include "protocol/json.h"

namespace nimbra::native {

// The longest line either way, the line feed not counted.
inline constexpr std::size_t kWatchRPCLineLimit = 1048576;

class WatchRPC {
public:
    struct Options {
        std::string command;
        std::string cwd;
        std::vector<std::string> args;
        std::optional<std::vector<std::string>> env;  // the whole environment; absent: inherited
        // Every incoming message without an id, in order, on the reader
        // thread; it must not wait for a request of this client.
        std::function<void(const protocol::Value&)> onMessage;
        // Once, when the client fails or is closed, without a lock held.
        std::function<void()> onDisconnect;
        // Bounds of the waits; tests shorten them.
        std::chrono::milliseconds requestTimeout{30000};
        std::chrono::milliseconds shutdownStep{2000};
    };

    explicit WatchRPC(Options options);
    // Shuts the child down (bounded) and kills and reaps one still running.
    // Must not run on the reader thread (inside onMessage or onDisconnect).
    ~WatchRPC();
    WatchRPC(const WatchRPC&) = delete;
    WatchRPC& operator=(const WatchRPC&) = delete;

    // Starts the child when needed, sends one request and waits for its
    // reply: the result object, or null when the result is not an object.
    // Errors (409): host_process_failed (the client stays idle),
    // host_disconnected, host_protocol_invalid, host_frame_too_large,
    // host_rpc_failed, host_rpc_unknown (30 s passed or ctx ended first),
    // host_closed.
    Result<protocol::Value> request(const Context& ctx, std::string_view method, protocol::Value params);
    // Writes one message; never starts the child, never waits for a reply.
    Result<void> send(const protocol::Value& message);
    // Runs the shutdown once (end of input, 2 s, SIGTERM, 2 s) and waits for
    // it while ctx lasts; host_process_shutdown_unconfirmed when the child did
    // not end or ctx ended first.
    Result<void> close(const Context& ctx);

    // The child's process id, or -1 before a start.
    pid_t pid() const;

private:
    struct Slot {
        bool done = false;
        protocol::Value value;
        std::optional<fault::Error> err;
    };
    struct Core;

    Result<void> start();
    void read();
    void fail(const fault::Error& error);
    void kill();
    void shutdown();
    void deliver(const std::shared_ptr<Slot>& slot, protocol::Value value, std::optional<fault::Error> err);

    std::shared_ptr<Core> core_;
    Options options_;
};

}  // namespace nimbra::native
