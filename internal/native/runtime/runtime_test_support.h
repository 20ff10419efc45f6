// Test support: a scripted connection that the runtime's gate and status are
// driven with, and access to the runtime's flags.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "native/connection/connection.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

// Sets the flags that the connect flows set, for tests of the gate.
struct runtimeTestAccess {
    static void setConnecting(Runtime& runtime, bool connecting) {
        std::lock_guard lock(runtime.mu_);
        runtime.connecting_ = connecting;
    }
    static void rotate(Runtime& runtime) {
        std::optional<Context> ended;
        {
            std::lock_guard lock(runtime.mu_);
            ended = runtime.rotateLocked();
        }
        ended->cancel();
    }
    static uint64_t generation(Runtime& runtime) {
        std::lock_guard lock(runtime.mu_);
        return runtime.generation_;
    }
    static bool stopped(Runtime& runtime) {
        std::lock_guard lock(runtime.mu_);
        return runtime.stopped_;
    }
};

namespace test {

inline constexpr std::string_view kEndpoint = "https://service.test";

// A configuration of a profile on directory with one trusted key.
inline Configuration configurationFor(const std::string& directory) {
    Configuration c;
    c.version = 2;
    c.endpoint = std::string(kEndpoint);
    c.website = "https://www.service.test";
    c.dataDirectory = directory;
    c.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.kid = "k1", .publicKeyPem = "pem", .notAfter = 1}}};
    return c;
}

// A selection with the given fingerprint and, when subject is not empty, an
// active identity (device "device-1") and a permission.
inline connectionSelection makeSelection(std::string fingerprint, std::string subject = {}, bool enabled = false,
                                         int64_t revision = 0) {
    connectionSelection s;
    s.Revision = revision;
    s.Fingerprint = std::move(fingerprint);
    if (!subject.empty()) {
        s.Active = connectionActive{.SubjectID = subject, .DeviceID = "device-1"};
        s.Permission = connectionPermission{.Enabled = enabled, .SubjectID = subject, .DeviceID = "device-1"};
    }
    return s;
}

inline ConnectionSnapshot makeSnapshot(std::string subject, uint64_t generation) {
    return ConnectionSnapshot{.BindingID = "binding-1",
                              .ExpiresAt = 4102444800,
                              .Scopes = {"binding"},
                              .SubjectID = std::move(subject),
                              .Endpoint = "https://service.test",
                              .Generation = generation};
}

// A connection whose answers the test scripts. Every member may be changed
// between calls; the hooks run on the caller's thread.
class FakeConnection final : public Connection {
public:
    std::mutex mu;
    // The selection every read returns; selectionScript, when not empty, is
    // consumed first, one entry per read (selection and selectionWithin alike).
    connectionSelection current = makeSelection("fingerprint-a");
    std::deque<connectionSelection> selectionScript;
    std::optional<ConnectionSnapshot> live;
    std::deque<std::optional<ConnectionSnapshot>> snapshotScript;
    // The answer of Call and QueryReceipt; the hooks run first (they may block).
    Result<protocol::Value> answer = protocol::Value(protocol::Object{{"ok", true}});
    std::string rawAnswer = R"({"ok":true})";
    std::function<void(const Context&)> onCall;
    std::function<Result<ConnectionSnapshot>(const Context&)> onConnect;
    int calls = 0;
    int closes = 0;
    int disconnects = 0;

    Result<connectionSelection> selection(const Context&) override { return next(); }
    Result<connectionSelection> selectionWithin(const std::string&) override { return next(); }

    Result<std::optional<ConnectionSnapshot>> Snapshot(const Context&) override {
        std::lock_guard lock(mu);
        if (!snapshotScript.empty()) {
            auto s = snapshotScript.front();
            snapshotScript.pop_front();
            return s;
        }
        return live;
    }

    Result<ConnectionSnapshot> connectWithPermission(const Context& ctx,
                                                     const std::optional<connectionPermission>&) override {
        if (onConnect) return onConnect(ctx);
        return fail("native_connection_unavailable", 503);
    }

    Result<protocol::Value> Call(const Context& ctx, std::string_view, const std::optional<protocol::Value>&,
                                 const ConnectionCallOptions& options) override {
        if (onCall) onCall(ctx);
        std::lock_guard lock(mu);
        ++calls;
        if (answer && options.ResponseJSON) *options.ResponseJSON = rawAnswer;
        return answer;
    }

    // Leases follow the scripted selection; a session lease needs `live`.
    Result<connectionLease> lease(const Context&, bool requireSession) override {
        auto selected = TRY(next());
        std::lock_guard lock(mu);
        if (requireSession && !live) return fail("connection_required", 409);
        return connectionLease{std::move(selected), 0, live ? live->BindingID : std::string(), requireSession, false};
    }
    Result<void> check(const Context&, const connectionLease& lease) override {
        auto selected = TRY(next());
        if (selected.Fingerprint != lease.selection.Fingerprint) return fail("native_connection_selection_changed", 409);
        return {};
    }
    Result<connectionControl> rememberControl(const Context&, const connectionLease&,
                                              const protocol::Value&) override {
        return fail("native_connection_unavailable", 503);
    }
    Result<std::string> sign(const Context&, std::string_view, std::string_view, const connectionLease&) override {
        return fail("native_connection_unavailable", 503);
    }

    Result<protocol::Value> QueryReceipt(const Context& ctx, const ReceiptOperation&) override {
        if (onCall) onCall(ctx);
        std::lock_guard lock(mu);
        ++calls;
        return answer;
    }

    void Disconnect() override {
        std::lock_guard lock(mu);
        ++disconnects;
        live.reset();
    }
    void Close() override {
        std::lock_guard lock(mu);
        ++closes;
    }
    std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }

private:
    Result<connectionSelection> next() {
        std::lock_guard lock(mu);
        if (!selectionScript.empty()) {
            auto s = selectionScript.front();
            selectionScript.pop_front();
            return s;
        }
        return current;
    }
};

// A one-shot gate between two threads.
class Latch {
public:
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

}  // namespace test
}  // namespace nimbra::native
