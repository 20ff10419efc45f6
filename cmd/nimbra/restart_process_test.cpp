// Process-level tests of "service restart" and of relays whose service or host
// goes away: the built nimbra executable, the echo service program in place of
// the real service where the sessions' content does not matter, and a private
// home and cache directory for each test.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/prctl.h>

#include <filesystem>

#include "cmd/nimbra/process_test_support.h"
#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The one log line of a failed command: "YYYY/MM/DD hh:mm:ss ERROR nimbra command failed code=<code>"
// (and, for a failure without a code or with a reason, its quoted text).
bool failedWith(const std::string& err, const std::string& code) {
    return RE2::FullMatch(err, testing::failedLine(code));
}

class RestartProcess : public ::testing::Test {
protected:
    RestartProcess() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-restart-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/bin");
        env_ = {{"HOME", root_ + "/home"},
                {"XDG_CACHE_HOME", root_ + "/cache"},
                {"PATH", root_ + "/bin"},  // no systemd tools: services start as detached children
                {"LANG", "C.UTF-8"}};
        // Services started by a restart are reparented to this test, which reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~RestartProcess() override {
        nimbra({"service", "stop"});
        // Reap the services that restarts started (adopted by this test).
        auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = ::waitpid(-1, nullptr, WNOHANG);
            if (r < 0) break;  // no children left
            if (r == 0) std::this_thread::sleep_for(10ms);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    testing::Finished nimbra(const std::vector<std::string>& args, const std::string& input = "") {
        testing::Program p(NIMBRA_BINARY, args, env_);
        p.write(input);
        return p.finish();
    }
    // The running service's Info, or null.
    protocol::Value service() {
        auto f = nimbra({"service", "status"});
        auto v = protocol::Parse(f.out);
        if (f.exitCode != 0 || !v || !v->find("running")->asBool()) return nullptr;
        return *v->find("service");
    }
    protocol::Value waitService() {
        for (int i = 0; i < 500; ++i) {
            auto s = service();
            if (!s.isNull()) return s;
            std::this_thread::sleep_for(20ms);
        }
        return nullptr;
    }
    std::string dataDirectory() const { return root_ + "/data"; }

    std::string root_;
    std::map<std::string, std::string> env_;
};

TEST_F(RestartProcess, HandsTheServiceAndItsHostSessionsToANewInstance) {
    testing::Program old(NIMBRA_ECHO_SERVICE, {}, env_);
    auto before = waitService();
    ASSERT_FALSE(before.isNull());
    testing::Program host(NIMBRA_BINARY, {"integration-host", "--data-dir", dataDirectory()}, env_);
    host.write("before\n");
    EXPECT_EQ(host.readLine(), "host:before\n");

    auto restart = nimbra({"service", "restart"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    auto info = protocol::Parse(restart.out);
    ASSERT_TRUE(info) << restart.out;
    EXPECT_NE(*info->findString("instanceId"), *before.findString("instanceId"));
    EXPECT_EQ(*info->findString("executable"), NIMBRA_ECHO_SERVICE);
    EXPECT_EQ(old.finish().exitCode, 0);  // the old instance stopped in order

    host.write("after\n");
    EXPECT_EQ(host.readLine(), "host:after\n");
    auto f = host.finish();
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(*service().findString("instanceId"), *info->findString("instanceId"));
}

TEST_F(RestartProcess, IsRefusedWhileAPersonsChoiceIsOpenAndSaysWhatToDo) {
    auto env = env_;
    env["NIMBRA_ECHO_PENDING_CHOICES"] = "1";  // in every profile the service opens
    testing::Program old(NIMBRA_ECHO_SERVICE, {}, env);
    ASSERT_FALSE(waitService().isNull());
    testing::Program host(NIMBRA_BINARY, {"integration-host", "--data-dir", dataDirectory()}, env_);
    host.write("before\n");
    EXPECT_EQ(host.readLine(), "host:before\n");
    // The Info exactly as "service status" prints it.
    auto status = nimbra({"service", "status"}).out;
    const std::string prefix = R"({"running":true,"service":)";
    ASSERT_TRUE(status.starts_with(prefix)) << status;
    std::string info = status.substr(prefix.size(), status.size() - prefix.size() - 2);

    auto restart = nimbra({"service", "restart"});
    EXPECT_EQ(restart.exitCode, 1);
    EXPECT_TRUE(failedWith(restart.err, "native_handover_waiting_choice")) << restart.err;
    EXPECT_EQ(restart.out, R"({"handoverError":"native_handover_waiting_choice","lastObservedService":)" + info +
                               R"(,"nextAction":"Complete the current choice, then retry service restart.",)"
                               R"("running":true,"service":)" +
                               info + "}\n");
    // The session was paused and resumed; it goes on with the old instance.
    host.write("after\n");
    EXPECT_EQ(host.readLine(), "host:after\n");
}

TEST_F(RestartProcess, StartsTheServiceWhenNoneRuns) {
    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);  // the pause marker is removed by the restart
    auto restart = nimbra({"service", "restart"});
    ASSERT_EQ(restart.exitCode, 0) << restart.err;
    auto info = protocol::Parse(restart.out);
    ASSERT_TRUE(info) << restart.out;
    EXPECT_EQ(*info->findString("executable"), NIMBRA_BINARY);
    EXPECT_EQ(*service().findString("instanceId"), *info->findString("instanceId"));
}

TEST_F(RestartProcess, ARelayFailsFastWhenItsServiceIsKilledDuringACall) {
    testing::Program old(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_FALSE(waitService().isNull());
    testing::Program relay(NIMBRA_BINARY, {"integration-mcp", "--data-dir", dataDirectory()}, env_);
    relay.write("first\n");
    EXPECT_EQ(relay.readLine(), "mcp:first\n");
    relay.write("hang\n");  // in flight: never answered
    std::this_thread::sleep_for(100ms);
    auto killed = std::chrono::steady_clock::now();
    old.signal(SIGKILL);
    // The host's input stays open: only the service's death may end the relay.
    auto f = relay.finish(std::chrono::seconds(30), true);
    // Well before the 30 s after which the test itself would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(failedWith(f.err, "native_service_connection_lost")) << f.err;
}

TEST_F(RestartProcess, AHostThatStopsReadingEndsTheRelayWithoutASignal) {
    testing::Program old(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_FALSE(waitService().isNull());
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    testing::Program relay(NIMBRA_BINARY, {"integration-host", "--data-dir", dataDirectory()}, env_, false, out[1]);
    ::close(out[1]);
    ::close(out[0]);  // nobody reads the relay's output any more
    relay.write("one\n");
    auto f = relay.finish();
    EXPECT_EQ(f.exitCode, 1);  // a failed write, not SIGPIPE (141)
    EXPECT_TRUE(failedWith(f.err, "internal_error")) << f.err;
    // The service, whose answer went nowhere, goes on.
    EXPECT_FALSE(service().isNull());
}

}  // namespace
}  // namespace nimbra::cli
