// Test support for personal summaries against the service double: a runtime
// on a seeded identity whose connection clock the test sets, a hook that runs
// between the remote calls of an operation, and small helpers for content,
// saves, choices and the double's state.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double_suite.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native::test {

// The real connection with a hook that runs, on the caller's thread, before
// each remote call is handed on.
class HookedConnection final : public Connection {
public:
    explicit HookedConnection(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}
    std::function<void(std::string_view path)> beforeCall;

    Result<connectionSelection> selection(const Context& ctx) override { return inner_->selection(ctx); }
    Result<connectionSelection> selectionWithin(const std::string& directory) override {
        return inner_->selectionWithin(directory);
    }
    Result<std::optional<ConnectionSnapshot>> Snapshot(const Context& ctx) override { return inner_->Snapshot(ctx); }
    Result<ConnectionSnapshot> connectWithPermission(const Context& ctx,
                                                     const std::optional<connectionPermission>& approved) override {
        return inner_->connectWithPermission(ctx, approved);
    }
    Result<protocol::Value> Call(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                                 const ConnectionCallOptions& options) override {
        if (beforeCall) {
            auto hook = std::move(beforeCall);
            beforeCall = nullptr;
            hook(path);
            if (!beforeCall) beforeCall = std::move(hook);
        }
        return inner_->Call(ctx, path, input, options);
    }
    Result<connectionLease> lease(const Context& ctx, bool requireSession) override {
        return inner_->lease(ctx, requireSession);
    }
    Result<void> check(const Context& ctx, const connectionLease& lease) override { return inner_->check(ctx, lease); }
    Result<connectionControl> rememberControl(const Context& ctx, const connectionLease& lease,
                                              const protocol::Value& document) override {
        return inner_->rememberControl(ctx, lease, document);
    }
    Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ,
                             const connectionLease& lease) override {
        return inner_->sign(ctx, payload, typ, lease);
    }
    Result<std::string> devicePublicKey(const Context& ctx, const connectionLease& lease) override {
        return inner_->devicePublicKey(ctx, lease);
    }
    Result<void> adoptSelection(const ConnectionSnapshot& session,
                                const std::function<Result<std::string>()>& write) override {
        return inner_->adoptSelection(session, write);
    }
    Result<void> checkUpload(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                             std::string_view method, const connectionLease& lease,
                             const ConnectionLocalUpload& upload) override {
        return inner_->checkUpload(ctx, path, input, method, lease, upload);
    }
    Result<protocol::Value> QueryReceipt(const Context& ctx, const ReceiptOperation& operation) override {
        return inner_->QueryReceipt(ctx, operation);
    }
    void Disconnect() override { inner_->Disconnect(); }
    void Close() override { inner_->Close(); }
    std::chrono::system_clock::time_point now() const override { return inner_->now(); }
    std::map<std::string, Pin> trustedKeys() override { return inner_->trustedKeys(); }
    void installTrustedKeys(std::map<std::string, Pin> keys) override { inner_->installTrustedKeys(std::move(keys)); }

private:
    std::shared_ptr<Connection> inner_;
};

inline protocol::Value json(std::string_view text) {
    auto value = jstext::DecodeJSON(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : protocol::Value();
}

inline std::string encoded(const protocol::Value& value) {
    auto text = jstext::EncodeJSON(value);
    return text ? *text : std::string("<unencodable>");
}

inline std::string uuid(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", n);
    return id;
}

// Summary content: a derived fragment for each message cited, a personal
// note, and key references to the given messages.
inline std::string summaryContent(const std::vector<std::string>& derivedFrom = {},
                                  const std::vector<std::string>& keys = {}, const std::string& note = "note") {
    std::string fragments;
    int n = 900;
    for (const std::string& message : derivedFrom) {
        if (!fragments.empty()) fragments += ",";
        fragments += R"({"id":")" + uuid(n++) + R"(","kind":"derived","text":"from )" + message +
                     R"(","sourceRefs":[{"messageId":")" + message + R"(","revision":1}]})";
    }
    if (!fragments.empty()) fragments += ",";
    fragments += R"({"id":")" + uuid(n++) + R"(","kind":"personal-note","text":")" + note + R"(","sourceRefs":[]})";
    std::string refs;
    for (const std::string& message : keys) {
        if (!refs.empty()) refs += ",";
        refs += R"({"messageId":")" + message + R"(","revision":1})";
    }
    return R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"20","complete":true},"fragments":[)" +
           fragments + R"(],"keyMessageRefs":[)" + refs + "]}";
}

class SummaryDouble : public ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        // The connection's clock and the double's stand at the same whole
        // second near the real time and move only when the test moves them.
        now_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
        double_->control("/control/clock", R"({"offset":0,"at":)" + std::to_string(now_.load()) + "}");
        identity_ = double_->seed(dir_.path());
        config_.version = 2;
        config_.endpoint = double_->endpoint();
        config_.website = "https://www.service.test";
        config_.dataDirectory = dir_.path();
        config_.trustedKeys = double_->pins();
        store_ = *NewStore(dir_.path(), config_.endpoint);
        runtime_ = start();
        ASSERT_TRUE(runtime_);
        auto saved = SetUploadPrivacyReviewed(ctx_, store_, UploadPrivacySelection{.level = "work-content"},
                                              *choiceScope(ctx_, store_));
        ASSERT_TRUE(saved) << saved.error().text();
    }
    void TearDown() override {
        if (runtime_) runtime_->Close();
    }

    // A runtime on the test's directory and clock with a connection of its
    // own (kept as connection_), as a process starts one: without a session.
    std::shared_ptr<Runtime> start() {
        using namespace std::chrono_literals;
        auto real = NewConnection(store_, config_, ConnectionOptions{.HTTPClient = double_->client(5s), .Now = [this] {
                                                                         return std::chrono::system_clock::time_point(
                                                                             std::chrono::seconds(now_.load()));
                                                                     }});
        EXPECT_TRUE(real) << real.error().text();
        if (!real) return nullptr;
        connection_ = std::make_shared<HookedConnection>(*real);
        auto made = newRuntimeOn(store_, config_, connection_);
        EXPECT_TRUE(made) << made.error().text();
        return made ? *made : nullptr;
    }

    NativePersonalSummaries& summaries() { return NativePersonalSummaries::of(*runtime_); }
    ChoiceScope scope() const { return *choiceScope(ctx_, store_); }
    // A live session of the identity, so that leases begun after it hold a binding.
    void connect() {
        auto session = runtime_->Restore(ctx_);
        ASSERT_TRUE(session) << session.error().text();
    }
    personalSummaryOperation begin() {
        auto begun = summaries().begin(ctx_);
        EXPECT_TRUE(begun) << begun.error().text();
        return std::move(*begun);
    }
    // Moves the connection's clock and the double's alike; a session that
    // expires meanwhile is made again by the next connect.
    void advance(int64_t seconds) {
        now_ += seconds;
        offset_ += seconds;
        double_->control("/control/clock", R"({"offset":)" + std::to_string(offset_) + "}");
    }

    // Local operations, each under a lease of its own.
    Result<protocol::Value> save(const std::string& input) {
        auto op = begin();
        return summaries().save(op.context(), op.lease, json(input));
    }
    std::string saveInput(const std::string& id, const std::string& room, int64_t expected,
                          const std::string& content = summaryContent()) {
        std::string input = R"({"roomId":")" + room + R"(","expectedLocalRevision":)" + std::to_string(expected) +
                            R"(,"content":)" + content;
        if (!id.empty()) input += R"(,"summaryId":")" + id + "\"";
        return input + "}";
    }
    Result<protocol::Value> choose(const std::string& input) {
        auto op = begin();
        return summaries().choose(op.context(), op.lease, json(input), scope());
    }
    protocol::Value record() {
        auto op = begin();
        auto state = op.lease.read(op.context());
        EXPECT_TRUE(state) << state.error().text();
        return state ? *state : protocol::Value();
    }
    // Edits the record directly, as another profile would.
    void edit(const std::function<void(protocol::Value&)>& change) {
        auto op = begin();
        auto done = op.lease.update(op.context(), [&](protocol::Value& state) {
            change(state);
            return Result<void>();
        });
        ASSERT_TRUE(done) << done.error().text();
    }
    std::string recordPath() const {
        return connectionRecordPath(dir_.path(), "personal-summary:" + identity_.subject);
    }

    // The double's personal summary state.
    protocol::Value service() const {
        const protocol::Value state = double_->controlGet("/control/state");
        const protocol::Value* mine = state.find("personalSummaries");
        return mine ? *mine : protocol::Value(protocol::Object{});
    }
    void seedService(const std::string& members) const {
        double_->control("/control/state", R"({"personalSummaries":{)" + members + "}}");
    }
    // The personal summary actions the double received since the last clear.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        const protocol::Value log = double_->log();
        for (const protocol::Value& entry : log.array()) {
            const std::string& path = entry.find("path")->string();
            if (path.starts_with("/v2/personal-summaries/")) out.push_back(path.substr(23));
        }
        return out;
    }
    // The bodies of the calls of one action, oldest first.
    std::vector<protocol::Value> bodies(std::string_view action) const {
        std::vector<protocol::Value> out;
        const protocol::Value log = double_->log();
        for (const protocol::Value& entry : log.array())
            if (entry.find("path")->string() == "/v2/personal-summaries/" + std::string(action))
                out.push_back(json(*identityformat::DecodeBase64URL(entry.find("bodyBase64url")->string())));
        return out;
    }
    void clearLog() const { double_->control("/control/log/clear", "{}"); }
    void fault(std::string_view action, std::string_view members, int times = 1) const {
        double_->fault("POST", "/v2/personal-summaries/" + std::string(action),
                       R"("times":)" + std::to_string(times) + "," + std::string(members));
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    SeededIdentity identity_;
    Configuration config_;
    Store store_ = *NewStore(dir_.path(), "https://service.test");
    std::atomic<int64_t> now_{0};
    int64_t offset_ = 0;
    std::shared_ptr<HookedConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace nimbra::native::test
