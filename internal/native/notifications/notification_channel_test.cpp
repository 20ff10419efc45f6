// The reminder channel: its configuration rules, the helper protocol against
// fake helpers that break it in one way each, and the real helper against a
// private session bus with a recording notification service.
#include "native/notifications/notification_channel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "native/notifications/notification_test_support.h"

namespace nimbra::native::test {
namespace {

using protocol::Object;
using protocol::Value;

constexpr const char* kPrompt = "8f0c2a4e-1b7d-4c3a-9e5f-6a7b8c9d0e1f";

std::string text(const Value& value, std::string_view name) {
    const std::string* found = value.findString(name);
    return found ? *found : std::string();
}

std::shared_ptr<HostNotificationChannel> channelOf(const std::string& command) {
    auto made = NewConfiguredHostNotificationChannel(
        Value(Object{{"kind", Value("linux-freedesktop")}, {"command", Value(command)}}));
    EXPECT_TRUE(made) << made.error().code();
    return made ? *made : nullptr;
}

HostNotificationShow reminder(std::atomic<int>* closed = nullptr, int64_t count = 2) {
    HostNotificationShow show;
    show.PromptID = kPrompt;
    show.EventCount = count;
    if (closed) show.OnClosed = [closed] { ++*closed; };
    return show;
}

TEST(NotificationChannel, configuration_rules) {
    const struct {
        std::optional<Value> section;
        std::string outcome;  // the kind, or the error code
    } cases[] = {
        {std::nullopt, "linux-freedesktop"},
        {Value(Object{{"command", Value("/usr/bin/python3")}}), "notification_runtime_configuration_invalid"},
        {Value(Object{{"kind", Value("linux-freedesktop")}, {"command", Value("python3")}}),
         "notification_command_must_be_absolute"},
        {Value(Object{{"kind", Value("linux-freedesktop")}, {"extra", Value(1)}}),
         "notification_runtime_configuration_invalid"},
        {Value(nullptr), "notification_runtime_configuration_invalid"},
        {Value(Object{{"kind", Value("windows-notify-icon")}}), "windows-notify-icon"},
        {Value(Object{{"kind", Value("macos-user-notifications")}, {"command", Value("/Applications/Other")}}),
         "notification_bundled_command_invalid"},
        {Value(Object{{"kind", Value("macos-user-notifications")},
                      {"command", Value("/A/NimbraNotifications.app/Contents/MacOS/NimbraNotifications")}}),
         "macos-user-notifications"},
    };
    for (const auto& c : cases) {
        auto made = NewConfiguredHostNotificationChannel(c.section);
        EXPECT_EQ(made ? (*made)->Kind() : std::string(made.error().code()), c.outcome)
            << (c.section ? *protocol::Encode(*c.section) : std::string("absent"));
    }
    // The other kinds start nothing and say why.
    auto windows = *NewConfiguredHostNotificationChannel(Value(Object{{"kind", Value("windows-notify-icon")}}));
    EXPECT_EQ(text(*windows->Show(Context::background(), reminder()), "reason"), "windows_channel_not_available");
    EXPECT_EQ(text(*windows->Permission(Context::background(), nullptr), "reason"),
              "notification_permission_request_unsupported");
}

TEST(NotificationChannel, show_refusals_and_a_missing_interpreter) {
    TempDir dir;
    auto channel = channelOf(dir.path() + "/no-such-python");
    for (int64_t count : {0, 21}) {
        auto bad = channel->Show(Context::background(), reminder(nullptr, count));
        EXPECT_EQ(bad.error().code(), "notification_prompt_invalid");
    }
    HostNotificationShow notUUID = reminder();
    notUUID.PromptID = "prompt-1";
    EXPECT_EQ(channel->Show(Context::background(), notUUID).error().code(), "notification_prompt_invalid");
    std::atomic<int> closed{0};
    auto missing = channel->Show(Context::background(), reminder(&closed));
    ASSERT_TRUE(missing);
    EXPECT_EQ(text(*missing, "state"), "unavailable");
    EXPECT_EQ(text(*missing, "reason"), "notification_process_unavailable");
    EXPECT_EQ(closed.load(), 1);
    EXPECT_TRUE(channel->Withdraw(Context::background(), kPrompt));
    ASSERT_TRUE(channel->Close(Context::background()));
    EXPECT_EQ(text(*channel->Show(Context::background(), reminder()), "reason"), "notification_channel_closed");
}

TEST(NotificationChannel, helpers_that_break_the_protocol) {
    TempDir dir;
    const std::string accepted =
        R"(echo '{"version":1,"event":"accepted","notificationId":7,"owner":":1.4","sameConnection":true,"evidence":"org.freedesktop.Notifications.Notify reply"}')";
    const struct {
        const char* name;
        std::string body;
        const char* reason;
    } cases[] = {
        {"silent", "read line; exit 0", "notification_process_closed"},
        {"version", R"(read line; echo '{"version":2,"event":"closed"}'; sleep 5)", "notification_protocol_invalid"},
        {"probe-in-show",
         R"(read line; echo '{"version":1,"event":"capabilities","available":true,"channel":"linux-freedesktop","displayEvidence":"none","permission":"system-managed","recall":"same-connection-original-id"}'; sleep 5)",
         "notification_protocol_invalid"},
        {"flood", R"(read line; head -c 9000 /dev/zero | tr '\0' 'x'; sleep 5)", "notification_protocol_invalid"},
        {"unavailable",
         R"(read line; echo '{"version":1,"event":"unavailable","reason":"linux_notification_service_unavailable"}'; echo '{"version":1,"event":"closed"}')",
         "linux_notification_service_unavailable"},
        {"accepted", "read line; " + accepted + "; read close; echo '{\"version\":1,\"event\":\"closed\"}'",
         "notification_display_unconfirmed"},
    };
    for (const auto& c : cases) {
        auto channel = channelOf(fakeHelper(dir.path(), c.name, c.body));
        std::atomic<int> closed{0};
        const auto started = std::chrono::steady_clock::now();
        auto shown = channel->Show(Context::background(), reminder(&closed));
        ASSERT_TRUE(shown) << c.name;
        EXPECT_EQ(text(*shown, "reason"), c.reason) << c.name << " " << *protocol::Encode(*shown);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << c.name;
        if (std::string(c.name) == "accepted") {
            EXPECT_EQ(*shown->find("systemAccepted"), Value(true));
            EXPECT_EQ(text(*shown, "promptId"), kPrompt);
            // The reminder stays until withdrawn; a second show of it is refused.
            EXPECT_EQ(closed.load(), 0);
            EXPECT_EQ(channel->Show(Context::background(), reminder()).error().code(),
                      "notification_prompt_already_owned");
            ASSERT_TRUE(channel->Withdraw(Context::background(), kPrompt));
        }
        ASSERT_TRUE(channel->Close(Context::background())) << c.name;
        for (int i = 0; i < 100 && closed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(closed.load(), 1) << c.name;
    }
}

// The helper starts with the service's environment minus its secrets.
TEST(NotificationChannel, the_helper_gets_no_peer_token) {
    TempDir dir;
    ::setenv("NIMBRA_A2A_PEER_REVIEWER_TOKEN", "peer-secret", 1);
    ::setenv("NOTIFICATION_TEST_KEPT", "kept", 1);
    const std::string recorded = dir.path() + "/env.txt";
    auto channel = channelOf(fakeHelper(dir.path(), "recording",
                                        "env > " + recorded +
                                            R"(; read line; echo '{"version":1,"event":"unavailable",)"
                                            R"("reason":"linux_notification_service_unavailable"}'; )"
                                            R"(echo '{"version":1,"event":"closed"}')"));
    auto shown = channel->Show(Context::background(), reminder());
    ::unsetenv("NIMBRA_A2A_PEER_REVIEWER_TOKEN");
    ::unsetenv("NOTIFICATION_TEST_KEPT");
    ASSERT_TRUE(shown);
    EXPECT_EQ(text(*shown, "reason"), "linux_notification_service_unavailable");
    ASSERT_TRUE(channel->Close(Context::background()));
    const std::string env = readFile(recorded);
    EXPECT_NE(env.find("NOTIFICATION_TEST_KEPT=kept\n"), std::string::npos) << env;
    EXPECT_EQ(env.find("NIMBRA_A2A_PEER_REVIEWER_TOKEN"), std::string::npos) << env;
    EXPECT_EQ(env.find("peer-secret"), std::string::npos) << env;
}

TEST(NotificationChannel, a_helper_that_never_answers_is_given_up_after_its_wait) {
    TempDir dir;
    auto channel = channelOf(fakeHelper(dir.path(), "hang", "read line; exec sleep 60"));
    std::atomic<int> closed{0};
    auto shown = channel->Show(Context::background(), reminder(&closed));
    ASSERT_TRUE(shown);
    EXPECT_EQ(text(*shown, "reason"), "notification_process_timeout");
    EXPECT_EQ(text(*shown, "state"), "unknown");
    // The helper was stopped: it ignored the close line and was killed.
    for (int i = 0; i < 100 && closed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closed.load(), 1);
}

TEST(NotificationChannel, the_helper_on_a_private_bus_shows_fixed_words_and_withdraws) {
    if (!desktopBusAvailable()) GTEST_SKIP() << "dbus-daemon or python3-gi is not installed";
    PrivateBus bus;
    ASSERT_TRUE(bus.ready());
    auto channel = channelOf(kSystemPython);
    auto probed = channel->Capabilities(Context::background());
    ASSERT_TRUE(probed);
    EXPECT_EQ(*probed->find("available"), Value(true)) << *protocol::Encode(*probed);
    EXPECT_EQ(*probed->find("processStarted"), Value(true));

    std::atomic<int> closed{0};
    auto shown = channel->Show(Context::background(), reminder(&closed, 3));
    ASSERT_TRUE(shown);
    EXPECT_EQ(text(*shown, "reason"), "notification_display_unconfirmed") << *protocol::Encode(*shown);
    EXPECT_EQ(*shown->find("systemAccepted"), Value(true));
    EXPECT_EQ(*shown->find("displayed"), Value(false));
    auto notify = bus.callsOf("Notify");
    ASSERT_EQ(notify.size(), 1u);
    EXPECT_EQ(*protocol::Encode(*notify[0].find("args")),
              R"(["Nimbra",0,"","Nimbra","There are new items to review. Return to the Nimbra notification inbox.",[],{"suppress-sound":"True"},15000])");
    ASSERT_TRUE(channel->Withdraw(Context::background(), kPrompt));
    EXPECT_TRUE(bus.waitFor("CloseNotification", 1));
    EXPECT_EQ(*protocol::Encode(*bus.callsOf("CloseNotification")[0].find("args")), "[1]");
    for (int i = 0; i < 100 && closed.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(closed.load(), 1);
    ASSERT_TRUE(channel->Close(Context::background()));
}

TEST(NotificationChannel, a_notification_service_that_never_answers_times_out_the_opener) {
    if (!desktopBusAvailable()) GTEST_SKIP() << "dbus-daemon or python3-gi is not installed";
    PrivateBus bus("hang");
    ASSERT_TRUE(bus.ready());
    auto channel = channelOf(kSystemPython);
    // The helper's own 2-second call limit answers first: the service is unavailable.
    auto shown = channel->Show(Context::background(), reminder());
    ASSERT_TRUE(shown);
    EXPECT_EQ(text(*shown, "reason"), "linux_notification_service_unavailable") << *protocol::Encode(*shown);
    ASSERT_TRUE(channel->Close(Context::background()));
}

}  // namespace
}  // namespace nimbra::native::test
