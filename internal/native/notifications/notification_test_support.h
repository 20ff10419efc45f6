// A private session bus for reminder tests: dbus-daemon on
// <runtime dir>/bus and a recording org.freedesktop.Notifications stand-in,
// with DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR pointed at it while the
// bus lives. Fake helpers: small shell scripts that play one protocol part.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "native/store/store_test_util.h"
#include "native/watch/watch_child.h"
#include "protocol/json.h"

namespace nimbra::native::test {

inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Whether the desktop pieces the bus tests need are installed.
inline bool desktopBusAvailable() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access(kSystemPython, X_OK) != 0) return false;
    return std::system("/usr/bin/python3 -c 'from gi.repository import Gio' >/dev/null 2>&1") == 0;
}

class PrivateBus {
public:
    // Starts the bus and the stand-in (mode "hang": Notify never answers).
    explicit PrivateBus(const std::string& mode = "") {
        ::chmod(dir_.path().c_str(), 0700);
        socket_ = dir_.path() + "/bus";
        address_ = "unix:path=" + socket_;
        log_ = dir_.path() + "/calls.jsonl";
        auto daemon = WatchChild::start(WatchChildSpec{
            .command = "/usr/bin/dbus-daemon",
            .cwd = {},
            .args = {"--session", "--nofork", "--nopidfile", "--address=" + address_},
            .env = std::nullopt});
        if (!daemon) return;
        daemon_ = std::move(*daemon);
        for (int i = 0; i < 100 && ::access(socket_.c_str(), F_OK) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        savedAddress_ = env("DBUS_SESSION_BUS_ADDRESS");
        savedRuntime_ = env("XDG_RUNTIME_DIR");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
        std::vector<std::string> args{std::string(NIMBRA_SOURCE_DIR) +
                                          "/tests/fixtures/notifications/notification_standin.py",
                                      log_};
        if (!mode.empty()) args.push_back(mode);
        auto standin = WatchChild::start(
            WatchChildSpec{.command = kSystemPython, .cwd = {}, .args = std::move(args), .env = std::nullopt});
        if (!standin) return;
        standin_ = std::move(*standin);
        for (int i = 0; i < 250 && !ready_; ++i) {
            ready_ = calls().find("\"ready\"") != std::string::npos;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~PrivateBus() {
        standin_.reset();
        daemon_.reset();
        restore("DBUS_SESSION_BUS_ADDRESS", savedAddress_);
        restore("XDG_RUNTIME_DIR", savedRuntime_);
    }
    bool ready() const { return ready_; }
    // Every call the stand-in received, one JSON line each.
    std::string calls() const {
        std::ifstream in(log_);
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // The parsed calls of one method.
    std::vector<protocol::Value> callsOf(std::string_view method) const {
        std::vector<protocol::Value> out;
        std::istringstream lines(calls());
        for (std::string line; std::getline(lines, line);) {
            auto parsed = protocol::Parse(line);
            if (parsed && parsed->findString("method") && *parsed->findString("method") == method)
                out.push_back(*parsed);
        }
        return out;
    }
    // Waits up to 5 seconds for count calls of method.
    bool waitFor(std::string_view method, std::size_t count) const {
        for (int i = 0; i < 250; ++i) {
            if (callsOf(method).size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    static std::optional<std::string> env(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }

    TempDir dir_;
    std::string socket_;
    std::string address_;
    std::string log_;
    std::unique_ptr<WatchChild> daemon_;
    std::unique_ptr<WatchChild> standin_;
    std::optional<std::string> savedAddress_;
    std::optional<std::string> savedRuntime_;
    bool ready_ = false;
};

// An executable shell script at dir/name with the given body; its path.
inline std::string fakeHelper(const std::string& dir, const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0700);
    return path;
}

}  // namespace nimbra::native::test
