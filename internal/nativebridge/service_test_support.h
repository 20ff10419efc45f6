// Test support: a fresh temporary directory that holds the cache and home
// directories of the test, and a service run on a thread of the test process.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/service.h"

namespace nimbra::nativebridge::testing {

// A temporary directory removed at the end, with XDG_CACHE_HOME and HOME in it.
class TempHome {
public:
    TempHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-test-XXXXXX").string();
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
    std::optional<Info> waitReady(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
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

}  // namespace nimbra::nativebridge::testing
