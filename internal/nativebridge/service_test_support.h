// Test support: a fresh temporary directory that holds the cache and home
// directories of the test, a service run on a thread of the test process, and
// a relay on a thread whose host side the test writes and reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/relay_client.h"
#include "nativebridge/service.h"
#include "tests/support/temp_root.h"

namespace nimbra::nativebridge::testing {

// A client that finds no service starts "the running executable" as one. A
// test program is no service: started so, it ends at once instead of running
// its tests again.
inline const bool kRefusesServiceRole = [] {
    std::ifstream cmdline("/proc/self/cmdline");
    std::string program, first;
    std::getline(cmdline, program, '\0');
    std::getline(cmdline, first, '\0');
    if (first == "native-service") std::_Exit(1);
    return true;
}();

// A temporary directory removed at the end, with XDG_CACHE_HOME and HOME in it.
class TempHome {
public:
    TempHome() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-test-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        ::setenv("HOME", (root_ + "/home").c_str(), 1);
        std::filesystem::create_directories(root_ + "/home");
        ::signal(SIGPIPE, SIG_IGN);
    }
    ~TempHome() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::string& path() const { return root_; }
    std::string serviceDirectory() const { return root_ + "/cache/nimbra/native-service"; }

private:
    std::string root_;
};

// runService on a thread; cancelled and joined at the end.
class ServiceThread {
public:
    explicit ServiceThread(ServiceOptions options) {
        thread_ = std::thread(
            [this, options = std::move(options)]() mutable { result_ = runService(ctx_, std::move(options)); });
    }
    ~ServiceThread() { (void)stop(); }

    // Waits until the service answers its status (or its run ended).
    std::optional<Info> waitReady(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto info = Status(Context::background());
            if (info) return *info;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }
    // Waits until runService returned by itself.
    Result<void> join() {
        if (thread_.joinable()) thread_.join();
        return result_;
    }
    Result<void> stop() {
        ctx_.cancel();
        return join();
    }

private:
    Context ctx_ = Context::background();
    Result<void> result_;
    std::thread thread_;
};

inline ServiceOptions foregroundOptions(ServiceHooks hooks) {
    ServiceOptions options;
    options.hooks = std::move(hooks);
    options.foreground = true;
    return options;
}

// Sends raw bytes on a new connection and returns everything the service
// writes until it closes the connection.
inline std::string rawExchange(const std::string& bytes) {
    auto dirs = paths();
    if (!dirs) return "paths failed";
    auto conn = dial(Context::background(), dirs->socket, std::chrono::milliseconds(500));
    if (!conn) return "dial failed: " + conn.error().text();
    (*conn)->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (!(*conn)->writeAll(bytes)) return "write failed";
    std::string out;
    char buffer[4096];
    for (;;) {
        auto n = (*conn)->read(buffer);
        if (!n || *n == 0) return out;
        out.append(buffer, *n);
    }
}

// A pipe whose ends close on destruction.
struct Pipe2 {
    UniqueFd read, write;
    Pipe2() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2";
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

inline std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Relays on a thread: the test writes the host's input and reads its output.
struct RelayRun {
    Pipe2 input, output;
    Context ctx = Context::background();
    Result<void> result;
    // How often the relay called each of its hooks.
    std::atomic<int> connecting{0}, endedInOrder{0};
    std::thread thread;

    // With timings, the session is connected directly (no start, no release
    // check) and relayed with them.
    RelayRun(const Profile& profile, std::string channel, std::optional<RelayTimings> timings = std::nullopt) {
        thread = std::thread([this, profile, channel, timings] {
            result = timings ? relayWith(profile, channel, *timings)
                             : Relay(ctx, profile, channel, input.read.get(), output.write.get(),
                                     RelayHooks{.connecting = [this] { ++connecting; },
                                                .endedInOrder = [this] { ++endedInOrder; }});
            output.write.reset();
            std::lock_guard lock(mu);
            done = true;
            ended.notify_all();
        });
    }
    ~RelayRun() {
        ctx.cancel();
        input.write.reset();
        if (thread.joinable()) thread.join();
    }
    void send(std::string_view text) { ASSERT_TRUE(writeAllFd(input.write.get(), text, "write")); }
    std::string readLine() {
        std::string line;
        char c;
        while (::read(output.read.get(), &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    // Waits for the relay's end; one that has not ended after 20 seconds fails
    // the test and is cancelled.
    Result<void> finish() {
        {
            std::unique_lock lock(mu);
            if (!ended.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
                ADD_FAILURE() << "the relay did not end";
                ctx.cancel();
            }
        }
        thread.join();
        return result;
    }

private:
    Result<void> relayWith(const Profile& profile, const std::string& channel, const RelayTimings& timings) {
        Request request;
        request.action = "connect";
        request.profile = profile;
        request.channel = channel;
        request.relayControlVersion = 1;
        auto answer = TRY(exchange(ctx, request));
        return relayControlled(ctx, profile, channel, input.read.get(), output.write.get(),
                               std::shared_ptr<Connection>(std::move(answer.conn)), answer.response.info, timings);
    }

    std::mutex mu;
    std::condition_variable ended;
    bool done = false;
};

}  // namespace nimbra::nativebridge::testing
