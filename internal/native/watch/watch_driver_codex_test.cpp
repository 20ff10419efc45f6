// The Codex watch driver against the fake app server: the refusals before a
// turn, thread reuse within one scope, a lost app server, and the closed driver.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "native/store/store_test_util.h"
#include "native/watch/watch_driver_codex.h"
#include "protocol/json.h"

namespace nimbra::native {
namespace {

using protocol::Value;

const std::string kFake = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex";

class CodexDriver : public ::testing::Test {
protected:
    std::unique_ptr<watchCodex> driver(const std::string& scenario) {
        std::ofstream(dir_.path() + "/scenario.json") << scenario;
        std::vector<std::string> env{"PATH=/usr/bin:/bin", "FAKE_CODEX_SCENARIO=" + dir_.path() + "/scenario.json",
                                     "FAKE_CODEX_LOG=" + dir_.path() + "/lines.log"};
        return std::make_unique<watchCodex>(kFake, dir_.path(), std::vector<std::string>{}, env);
    }
    WatchHostRunInput input(const std::string& scope = "scope-1", const std::string& model = "gpt-test") {
        return WatchHostRunInput{
            .WatchID = "w1",
            .Model = model,
            .CWD = dir_.path(),
            .Purpose = "Track launch blockers",
            .ScopeKey = scope,
            .Work = *protocol::Parse(
                R"({"workId":"44444444-4444-4444-8444-444444444444","roomId":"r1","items":[{"messageId":"m1","sequence":"1","text":"hi"}]})"),
            .IsCurrent = [] { return true; },
            .OnState = [](const Value&) { return Result<void>(); },
        };
    }
    std::vector<std::string> methods() {
        std::ifstream in(dir_.path() + "/lines.log");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (auto parsed = protocol::Parse(line); parsed && parsed->findString("method"))
                out.push_back(*parsed->findString("method"));
        return out;
    }
    static std::string text(const Value& value, std::string_view name) {
        const std::string* found = value.findString(name);
        return found ? *found : std::string();
    }
    test::TempDir dir_;
};

TEST_F(CodexDriver, refuses_an_unlisted_model_and_an_unconfirmed_configuration_before_any_thread) {
    struct row {
        std::string scenario, reason;
    };
    for (const auto& r : std::vector<row>{{R"({"watchConfig":true,"models":[{"id":"other","model":"other"}]})",
                                           "selected-model-unavailable"},
                                          {R"({"watchConfig":false})", "host_reader_configuration_unconfirmed"}}) {
        auto codex = driver(r.scenario);
        auto ran = codex->Run(Context::background(), input());
        ASSERT_TRUE(ran) << ran.error().code();
        EXPECT_EQ(text(*ran, "state"), "failed");
        EXPECT_EQ(text(*ran, "reason"), r.reason);
        EXPECT_EQ(*ran->find("hostTurnDispatches"), Value(0));
        EXPECT_EQ(*ran->find("hostTurnAccepted"), Value(false));
        (void)codex->Close(Context::background());
        auto sent = methods();
        EXPECT_EQ(std::find(sent.begin(), sent.end(), "thread/start"), sent.end()) << r.reason;
        std::remove((dir_.path() + "/lines.log").c_str());
    }
}

TEST_F(CodexDriver, resumes_the_watch_thread_within_one_scope_and_starts_anew_for_another) {
    auto codex = driver(R"({"watchConfig":true})");
    auto first = codex->Run(Context::background(), input());
    ASSERT_TRUE(first);
    EXPECT_EQ(text(*first, "state"), "completed") << *protocol::Encode(*first);
    EXPECT_EQ(text(*first, "output"), "summary");
    auto second = codex->Run(Context::background(), input());
    EXPECT_EQ(text(*second, "threadId"), text(*first, "threadId"));
    auto other = codex->Run(Context::background(), input("scope-2"));
    EXPECT_NE(text(*other, "threadId"), text(*first, "threadId"));
    (void)codex->Close(Context::background());
    auto sent = methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/start"), 2);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "thread/resume"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "initialize"), 1);
}

TEST_F(CodexDriver, a_lost_app_server_ends_the_waiting_run_and_later_requests_fail) {
    auto codex = driver(
        R"({"watchConfig":true,"script":{"turn/start":[{"send":{"id":"$id","result":{"turn":{"id":"t9"}}}},{"exit":0}]}})");
    auto ran = codex->Run(Context::background(), input());
    ASSERT_TRUE(ran);
    EXPECT_EQ(text(*ran, "state"), "unknown") << *protocol::Encode(*ran);
    EXPECT_EQ(text(*ran, "reason"), "host-disconnected");
    EXPECT_EQ(*ran->find("hostTurnDispatches"), Value(1));
    // The run stays outstanding: a second run of the watch is refused until a cancellation.
    EXPECT_EQ(codex->Run(Context::background(), input()).error().code(), "host_watch_already_running");
    EXPECT_EQ(text(codex->Status("w1", "scope-1"), "state"), "unknown");
    EXPECT_EQ(codex->Capabilities(Context::background()).error().code(), "host_disconnected");
    (void)codex->Close(Context::background());
}

TEST_F(CodexDriver, a_closed_driver_runs_nothing) {
    auto codex = driver(R"({"watchConfig":true})");
    (void)codex->Close(Context::background());
    EXPECT_EQ(codex->Capabilities(Context::background()).error().code(), "host_closed");
    auto ran = codex->Run(Context::background(), input());
    ASSERT_TRUE(ran);
    EXPECT_EQ(text(*ran, "state"), "interrupted");
    EXPECT_EQ(text(*ran, "reason"), "scope-inactive");
    EXPECT_EQ(codex->Run(Context::background(), WatchHostRunInput{}).error().code(), "host_run_scope_required");
    EXPECT_EQ(text(codex->Cancel(Context::background(), "w9", Value(protocol::Object{})).value(), "state"),
              "not-running");
}

}  // namespace
}  // namespace nimbra::native
