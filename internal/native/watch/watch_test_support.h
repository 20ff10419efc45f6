// The room watch against the service double: a runtime whose clock the test
// moves, the watch tools on a test client that accepts every choice, a
// seeded room and an active agent grant of the session's binding.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/store_test_util.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"
#include "native/watch/watch_runtime.h"

namespace nimbra::native::test {

inline constexpr const char* kWatchRoom = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kWatchGrant = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kWatchGrant2 = "33333333-3333-4333-8333-333333333333";
inline const std::string kFakeCodex = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex";

// Timers that fire only when the test says so.
class ManualTimers final : public SyncTimerSource {
public:
    struct armed {
        std::chrono::milliseconds delay;
        std::function<void()> step;
        std::shared_ptr<bool> stopped;
    };
    class timer final : public SyncTimer {
    public:
        explicit timer(std::shared_ptr<bool> stopped) : stopped_(std::move(stopped)) {}
        void Stop() override { *stopped_ = true; }

    private:
        std::shared_ptr<bool> stopped_;
    };
    std::unique_ptr<SyncTimer> After(std::chrono::milliseconds delay, std::function<void()> step) override {
        std::lock_guard lock(mu);
        auto stopped = std::make_shared<bool>(false);
        timers.push_back({delay, std::move(step), stopped});
        return std::make_unique<timer>(stopped);
    }
    // The delays of the timers still armed.
    std::vector<long long> live() {
        std::lock_guard lock(mu);
        std::vector<long long> out;
        for (const auto& t : timers)
            if (!*t.stopped) out.push_back(t.delay.count());
        return out;
    }
    std::mutex mu;
    std::vector<armed> timers;
};

class WatchDouble : public ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        seedRoom("[]");
    }
    void TearDown() override {
        client_.reset();
        if (runtime_) runtime_->Close();
    }

    void seedRoom(const std::string& history, int pageLimit = 50) {
        double_->control("/control/chat/room", std::string(R"({"roomId":")") + kWatchRoom +
                                                   R"(","title":"Design review","pageLimit":)" +
                                                   std::to_string(pageLimit) + R"(,"history":)" + history + "}");
    }
    // One history message: sequence, author (empty: another person), state, grant.
    std::string message(int sequence, const std::string& subject, const std::string& state = "accepted",
                        const std::string& grant = "") const {
        std::string out = R"({"messageId":"m)" + std::to_string(sequence) + R"(","sequence":")" +
                          std::to_string(sequence) + R"(","text":"text )" + std::to_string(sequence) +
                          R"(","state":")" + state + R"(","subjectId":")" +
                          (subject.empty() ? std::string("XQIDOTHERPERSON0000000000000000") : subject) + "\"";
        if (!grant.empty()) out += R"(,"agentGrantId":")" + grant + "\"";
        return out + "}";
    }

    Configuration config() const {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        config.watchHost = watchHost_;
        return config;
    }
    std::shared_ptr<Runtime> newRuntime() {
        return *NewRuntime(*NewStore(dir_.path(), double_->endpoint()), config(),
                           ConnectionOptions{.HTTPClient = double_->client(std::chrono::seconds(5)),
                                             .Now = [this] { return std::chrono::system_clock::now() + offset(); }});
    }
    std::chrono::seconds offset() {
        std::lock_guard lock(clockMu_);
        return offset_;
    }
    void advance(std::chrono::seconds by) {
        std::lock_guard lock(clockMu_);
        offset_ += by;
    }
    int64_t now() {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   (std::chrono::system_clock::now() + offset()).time_since_epoch())
            .count();
    }

    // Families a suite adds beside the watch tools.
    virtual void registerMore() {}
    // The watch tools on a test client that accepts every choice.
    void serve() {
        runtime_ = newRuntime();
        timers_ = std::make_shared<ManualTimers>();
        NativeWatchRuntime::of(*runtime_)->setTimers(timers_);
        tools_ = *newToolRuntime(*NewStore(dir_.path(), double_->endpoint()));
        client_.reset();
        server_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
        registerNativeWatchTools(*server_, tools_, runtime_);
        registerMore();
        client_ = std::make_unique<testing::TestClient>(*server_, "2025-06-18", R"({"elicitation":{"form":{}}})");
        client_->onRequest([this](const std::string&, const protocol::Value& params) {
            asked_.push_back(*params.findString("message"));
            protocol::Object answer{{"action", protocol::Value("accept")},
                                    {"content", protocol::Value(protocol::Object{{"confirm", true}})}};
            return protocol::Value(protocol::Object{{"result", protocol::Value(std::move(answer))}});
        });
    }
    // Creates an active grant of the session's binding (and so the session).
    void grant(const char* id, int64_t expiresAt) {
        auto made = runtime_->Call(Context::background(),
                                   std::string("/v2/chat/rooms/") + kWatchRoom + "/agent-grant",
                                   protocol::Value(protocol::Object{{"grantId", protocol::Value(id)},
                                                                    {"mode", protocol::Value("reply")},
                                                                    {"expiresAt", protocol::Value(expiresAt)}}));
        ASSERT_TRUE(made) << made.error().code();
    }
    // A tool's structured answer; {"isError":true,"error":code} for a refusal.
    protocol::Value call(const std::string& tool, const std::string& arguments) {
        protocol::Value result = client_->call(tool, arguments.c_str());
        const protocol::Value* content = result.find("structuredContent");
        protocol::Value out = content ? *content : protocol::Value();
        if (result.find("isError") && out.isObject()) out.object().insert_or_assign("isError", protocol::Value(true));
        return out;
    }
    std::string text(const protocol::Value& value, std::string_view name) {
        const std::string* found = value.findString(name);
        return found ? *found : std::string();
    }
    // Starts a watch of the room under kWatchGrant; its id.
    std::string start(const std::string& extra = "", const std::string& purpose = "Answer design questions") {
        grant(kWatchGrant, now() + 3600);
        protocol::Value started = call("nimbra_watch_start", std::string(R"({"roomId":")") + kWatchRoom +
                                                                 R"(","agentGrantId":")" + kWatchGrant +
                                                                 R"(","purpose":")" + purpose + "\"" + extra + "}");
        EXPECT_FALSE(started.find("isError")) << *protocol::Encode(started);
        const protocol::Value* items = started.find("items");
        if (!items || !items->isArray() || items->array().empty()) return {};
        return text(items->array().front(), "id");
    }
    protocol::Value doubleState(std::string_view name) {
        protocol::Value state = double_->controlGet("/control/state");
        const protocol::Value* chat = state.find("chat");
        const protocol::Value* found = chat ? chat->find(name) : nullptr;
        return found ? *found : protocol::Value();
    }
    protocol::Value room() {
        return *doubleState("rooms").find(kWatchRoom);
    }

    TempDir dir_;
    SeededIdentity identity_;
    std::mutex clockMu_;
    std::chrono::seconds offset_{0};
    std::optional<protocol::Value> watchHost_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<ManualTimers> timers_;
    std::shared_ptr<toolRuntime> tools_;
    std::unique_ptr<mcp::Server> server_;
    std::unique_ptr<testing::TestClient> client_;
    std::vector<std::string> asked_;
};

}  // namespace nimbra::native::test
