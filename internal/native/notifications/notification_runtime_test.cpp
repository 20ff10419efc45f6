// The reminder component and its tools against the service double: the
// inbox check with a recording channel, the shared flight of two checks, the
// poll task on an injected wait, the tools' refusals, and one reminder shown
// through the real helper on a private bus.
#include "native/notifications/notification_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "native/choice/tool_runtime.h"
#include "native/notifications/notification_test_support.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double_suite.h"
#include "native/tool/tool_families.h"

namespace nimbra::native::test {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

const std::string kItem1 = "room-message:0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kItem2 = "task-v2:1c0a6d2f-3b4e-4f60-9bac-1d2e3f4a5b6c";
const std::string kQuiet = "room-invite:2d1b7e30-4c5f-4071-8cbd-2e3f4a5b6c7d";

std::string text(const Value& value, std::string_view name) {
    const std::string* found = value.findString(name);
    return found ? *found : std::string();
}

// A channel that records its calls; Show answers as the desktop channel does
// when the service accepts, and can be held until the test releases it.
class RecordingChannel final : public HostNotificationChannel {
public:
    Result<Value> Capabilities(const Context&) override {
        return Value(Object{{"available", Value(available)}, {"processStarted", Value(true)}});
    }
    Result<void> Close(const Context&) override { return {}; }
    std::string Kind() const override { return "linux-freedesktop"; }
    Result<Value> Permission(const Context&, std::function<bool()>) override {
        return Value(Object{{"available", Value(false)}, {"reason", Value("notification_permission_request_unsupported")}});
    }
    Result<Value> Show(const Context&, HostNotificationShow show) override {
        {
            std::unique_lock lock(mu);
            shows.push_back(show.EventCount);
            cv.wait(lock, [&] { return !hold; });
        }
        return Value(Object{{"state", Value("unknown")},
                            {"reason", Value("notification_display_unconfirmed")},
                            {"promptId", Value(show.PromptID)},
                            {"systemAccepted", Value(true)},
                            {"displayed", Value(false)}});
    }
    Result<void> Withdraw(const Context&, std::string_view promptId) override {
        std::lock_guard lock(mu);
        withdrawn.emplace_back(promptId);
        return {};
    }
    void release() {
        std::lock_guard lock(mu);
        hold = false;
        cv.notify_all();
    }

    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    bool available = true;
    std::vector<int64_t> shows;
    std::vector<std::string> withdrawn;
};

// One interval wait per tick the test gives.
class ManualTicks {
public:
    bool wait(const Context& ctx) {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.notify_all();
        while (ticks_ == 0) {
            if (ctx.cancelled()) return true;
            cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        --ticks_;
        return false;
    }
    void tick() {
        std::lock_guard lock(mu_);
        ++ticks_;
        cv_.notify_all();
    }
    // Waits until the poll task has begun count waits.
    bool waits(int count) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_ >= count; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int ticks_ = 0;
    int waiting_ = 0;
};

class Reminders : public ServiceDoubleSuite {
protected:
    void SetUp() override {
        ServiceDoubleSuite::SetUp();
        if (!ready()) return;
        identity_ = double_->seed(dir_.path());
        runtime_ = newRuntime();
    }
    void TearDown() override {
        client_.reset();
        if (component_) component_->Close();
        if (runtime_) runtime_->Close();
    }
    std::shared_ptr<Runtime> newRuntime() {
        Configuration config;
        config.version = 2;
        config.endpoint = double_->endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir_.path();
        config.trustedKeys = double_->pins();
        return *NewRuntime(*NewStore(dir_.path(), double_->endpoint()), config,
                           ConnectionOptions{.HTTPClient = double_->client(std::chrono::seconds(5))});
    }
    // A live session, so that the lease carries a device binding.
    void session() {
        auto echoed = runtime_->Call(Context::background(), "/v2/session/echo", Value(Object{}));
        ASSERT_TRUE(echoed) << echoed.error().code();
    }
    void component(std::shared_ptr<HostNotificationChannel> channel) {
        HostNotificationOptions options;
        options.CreateChannel = [channel]() -> Result<std::shared_ptr<HostNotificationChannel>> { return channel; };
        options.Wait = [this](const Context& ctx, std::chrono::seconds) { return ticks_.wait(ctx); };
        component_ = *NativeHostNotifications::New(runtime_.get(), options);
        ASSERT_TRUE(runtime_->AttachNotifications(component_));
    }
    Value enable() {
        auto held = runtime_->identityLease(Context::background(), false);
        EXPECT_TRUE(held);
        auto enabled = component_->EnableReviewed(Context::background(), held->lease, held->lease.scope,
                                                  component_->current().generation);
        EXPECT_TRUE(enabled) << enabled.error().code();
        return enabled ? *enabled : Value();
    }
    std::string item(const std::string& id, bool quiet = false) const {
        return R"({"id":")" + id + R"(","interruptiveEligible":true,"quiet":)" + (quiet ? "true" : "false") +
               R"(,"read":false,"presented":false,"title":"Secret title","object":{"type":"room","id":"3e2c8f41-5d60-4182-9dce-3f4a5b6c7d8e"}})";
    }
    void inbox(const std::vector<std::string>& items) {
        std::string joined;
        for (const auto& i : items) joined += (joined.empty() ? "" : ",") + i;
        double_->control("/control/state", R"({"notifications":{"items":[)" + joined +
                                               R"(],"claims":{},"leaseSeconds":300,"calls":[]}})");
    }
    // The paths of the inbox calls the double received, in order.
    std::vector<std::string> inboxCalls() {
        std::vector<std::string> out;
        Value state = double_->controlGet("/control/state");
        for (const auto& call : state.find("notifications")->find("calls")->array()) out.push_back(text(call, "path"));
        return out;
    }
    Value journal() {
        auto held = runtime_->identityLease(Context::background(), false);
        auto read = held->lease.read(Context::background(),
                                     notificationJournalKey(double_->endpoint(), identity_.subject));
        return read && *read ? Value(**read) : Value();
    }

    TempDir dir_;
    SeededIdentity identity_;
    std::shared_ptr<Runtime> runtime_;
    std::shared_ptr<NativeHostNotifications> component_;
    ManualTicks ticks_;
    std::unique_ptr<mcp::Server> server_;
    std::unique_ptr<testing::TestClient> client_;
};

TEST(NotificationItems, eligibility_and_the_reduced_object) {
    const struct {
        std::string item;
        bool eligible;
    } cases[] = {
        {R"({"id":"room-message:0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b","interruptiveEligible":true,"quiet":false,"read":false,"presented":false})",
         true},
        {R"({"id":"task-v2:------------------------------------","interruptiveEligible":true,"quiet":false,"read":false,"presented":false})",
         false},
        {R"({"id":"room-message:0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b","interruptiveEligible":true,"read":false,"presented":false})",
         false},
        {R"({"id":"chat:0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b","interruptiveEligible":true,"quiet":false,"read":false,"presented":false})",
         false},
        {R"({"id":"room-message:0b9f5c1e-2a3d-4e5f-8a9b-0c1d2e3f4a5b","interruptiveEligible":"true","quiet":false,"read":false,"presented":false})",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostNotificationEligible(*protocol::Parse(c.item)), c.eligible) << c.item;
    EXPECT_EQ(*protocol::Encode(notificationSafeObject(
                  *protocol::Parse(R"({"type":"task","id":"3e2c8f41-5d60-4182-9dce-3f4a5b6c7d8e","title":"x"})"))),
              R"({"id":"3e2c8f41-5d60-4182-9dce-3f4a5b6c7d8e","type":"task"})");
    EXPECT_TRUE(notificationSafeObject(*protocol::Parse(R"({"type":"secret","id":"3e2c8f41-5d60-4182-9dce-3f4a5b6c7d8e"})"))
                    .isNull());
    EXPECT_EQ(notificationJournalKey("https://a.test", "XQID1"), R"(host-notifications:["https://a.test","XQID1"])");
}

TEST_F(Reminders, a_check_claims_new_items_records_one_prompt_and_shows_one_reminder) {
    session();
    auto channel = std::make_shared<RecordingChannel>();
    component(channel);
    EXPECT_EQ(text(*component_->Check(Context::background()), "state"), "disabled");
    inbox({item(kItem1), item(kItem2), item(kQuiet, true)});
    Value enabled = enable();
    EXPECT_EQ(*enabled.find("checkIntervalSeconds"), Value(60));

    Value checked = *component_->Check(Context::background());
    EXPECT_EQ(text(checked, "state"), "foreground-fallback") << *protocol::Encode(checked);
    EXPECT_EQ(text(checked, "reason"), "notification_display_unconfirmed");
    ASSERT_EQ(checked.find("items")->array().size(), 2u);
    EXPECT_EQ(text(checked.find("items")->array()[0], "notificationId"), kItem1);
    EXPECT_EQ(text(checked.find("items")->array()[0], "navigation"), "/app/notifications");
    EXPECT_EQ(channel->shows, (std::vector<int64_t>{2}));
    // Claim, confirm and re-check each item, after one query.
    EXPECT_EQ(inboxCalls(), (std::vector<std::string>{"/v2/notifications/query",
                                                      "/v2/notifications/presentation/claim",
                                                      "/v2/notifications/presentation/claim",
                                                      "/v2/notifications/presentation/claim",
                                                      "/v2/notifications/presentation/claim",
                                                      "/v2/notifications/presentation/claim",
                                                      "/v2/notifications/presentation/claim"}));
    Value stored = journal();
    ASSERT_EQ(stored.find("prompts")->array().size(), 1u);
    const Value& prompt = stored.find("prompts")->array()[0];
    EXPECT_EQ(text(prompt, "state"), "unknown");
    EXPECT_EQ(prompt.find("claims")->array().size(), 2u);
    EXPECT_EQ(text(*stored.find("choice"), "bindingId").empty(), false);

    // The next check re-claims what is on screen and finds nothing new.
    Value again = *component_->Check(Context::background());
    EXPECT_EQ(text(again, "state"), "no-new-items") << *protocol::Encode(again);
    EXPECT_EQ(*again.find("checked"), Value(2));
    EXPECT_EQ(channel->shows.size(), 1u);

    // A disable withdraws the reminder and records the choice.
    Value disabled = *component_->DisableResult(Context::background());
    EXPECT_EQ(*disabled.find("enabled"), Value(false));
    EXPECT_EQ(channel->withdrawn.size(), 1u);
    EXPECT_EQ(*journal().find("choice")->find("enabled"), Value(false));
    EXPECT_EQ(text(*component_->Check(Context::background()), "state"), "disabled");
}

TEST_F(Reminders, two_checks_at_once_share_one_pass_and_the_poll_task_runs_on_its_tick) {
    session();
    auto channel = std::make_shared<RecordingChannel>();
    channel->hold = true;
    component(channel);
    inbox({item(kItem1)});
    enable();
    ASSERT_TRUE(ticks_.waits(1));
    ticks_.tick();  // the poll task's check starts and is held in Show
    for (int i = 0; i < 250; ++i) {
        {
            std::lock_guard lock(channel->mu);
            if (!channel->shows.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Result<Value> first, second;
    std::thread a([&] { first = component_->Check(Context::background()); });
    std::thread b([&] { second = component_->Check(Context::background()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    channel->release();
    a.join();
    b.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(text(*first, "state"), "foreground-fallback") << *protocol::Encode(*first);
    EXPECT_EQ(channel->shows.size(), 1u);
    const auto calls = inboxCalls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("/v2/notifications/query")), 1);
    // The poll task waits for its next tick.
    EXPECT_TRUE(ticks_.waits(2));
}

TEST_F(Reminders, the_tools_refuse_arguments_and_enable_without_a_session) {
    auto tools = *newToolRuntime(*NewStore(dir_.path(), double_->endpoint()));
    server_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
    auto stop = registerNativeHostNotificationTools(*server_, tools, runtime_);
    ASSERT_TRUE(stop);
    std::vector<std::string> asked;
    client_ = std::make_unique<testing::TestClient>(*server_, "2025-06-18", R"({"elicitation":{"form":{}}})");
    client_->onRequest([&](const std::string&, const Value& params) {
        asked.push_back(*params.findString("message"));
        return Value(Object{{"result", Value(Object{{"action", Value("decline")}})}});
    });
    const auto call = [&](const char* tool, const char* args) {
        Value result = client_->call(tool, args);
        const Value* content = result.find("structuredContent");
        return content ? *content : Value();
    };
    for (const char* tool : {"nimbra_host_notifications_status", "nimbra_host_notifications_enable",
                             "nimbra_host_notifications_check"})
        EXPECT_EQ(text(call(tool, R"({"x":1})"), "error"), "notification_runtime_unavailable") << tool;
    Value status = call("nimbra_host_notifications_status", "{}");
    EXPECT_EQ(*status.find("enabled"), Value(false));
    EXPECT_EQ(*status.find("activationRequiredAfterRestart"), Value(true));
    EXPECT_EQ(text(call("nimbra_host_notifications_enable", "{}"), "error"), "notification_binding_required");
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(text(call("nimbra_host_notifications_check", "{}"), "state"), "disabled");
    EXPECT_EQ(text(call("nimbra_host_notifications_disable", "{}"), "systemRecall"), "best-effort");
    // With a session the person is asked once, in Chinese.
    session();
    call("nimbra_host_notifications_enable", "{}");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].find("开启澄屿消息的系统提醒。"), std::string::npos) << asked[0];
    // A second attachment on the same runtime is refused.
    mcp::Server other(mcp::Implementation{.name = "other", .version = "1"});
    EXPECT_EQ(registerNativeHostNotificationTools(other, tools, runtime_).error().code(),
              "notification_runtime_already_attached");
    (*stop)();
}

TEST_F(Reminders, a_disconnect_withdraws_the_reminders_and_disables) {
    session();
    auto channel = std::make_shared<RecordingChannel>();
    component(channel);
    inbox({item(kItem1)});
    enable();
    EXPECT_EQ(text(*component_->Check(Context::background()), "state"), "foreground-fallback");
    ASSERT_TRUE(runtime_->Disconnect(Context::background()));
    EXPECT_EQ(channel->withdrawn.size(), 1u);
    EXPECT_EQ(text(*component_->Check(Context::background()), "state"), "disabled");
    // A choice prepared before the disconnect no longer holds.
    auto held = runtime_->identityLease(Context::background(), false);
    ASSERT_TRUE(held);
    EXPECT_EQ(component_->EnableReviewed(Context::background(), held->lease, held->lease.scope, 1).error().code(),
              "notification_choice_changed");
}

TEST_F(Reminders, a_restart_loses_the_enablement) {
    session();
    component(std::make_shared<RecordingChannel>());
    inbox({});
    enable();
    EXPECT_EQ(*component_->Status(Context::background())->find("enabled"), Value(true));
    component_->Close();
    component_.reset();
    runtime_->Close();
    runtime_ = newRuntime();
    auto fresh = *NativeHostNotifications::New(runtime_.get(), HostNotificationOptions{});
    Value status = *fresh->Status(Context::background());
    EXPECT_EQ(*status.find("enabled"), Value(false));
    EXPECT_EQ(*status.find("activationRequiredAfterRestart"), Value(true));
    fresh->Close();
}

TEST_F(Reminders, one_reminder_through_the_real_helper_carries_no_private_text) {
    if (!desktopBusAvailable()) GTEST_SKIP() << "dbus-daemon or python3-gi is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    session();
    auto channel = NewConfiguredHostNotificationChannel(
        Value(Object{{"kind", Value("linux-freedesktop")}, {"command", Value(kSystemPython)}}));
    ASSERT_TRUE(channel);
    component(*channel);
    inbox({item(kItem1), item(kItem2), item(kQuiet, true)});
    enable();
    Value checked = *component_->Check(Context::background());
    EXPECT_EQ(text(checked, "reason"), "notification_display_unconfirmed") << *protocol::Encode(checked);
    EXPECT_EQ(bus.callsOf("Notify").size(), 1u);
    const std::string calls = bus.calls();
    for (const std::string& secret : {std::string("Secret title"), kItem1, kItem2, std::string("room-message")})
        EXPECT_EQ(calls.find(secret), std::string::npos) << secret;
    EXPECT_EQ(journal().find("prompts")->array()[0].find("claims")->array().size(), 2u);
    ASSERT_TRUE(component_->DisableResult(Context::background()));
    EXPECT_TRUE(bus.waitFor("CloseNotification", 1));
}

}  // namespace
}  // namespace nimbra::native::test
