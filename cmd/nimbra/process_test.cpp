// Process-level tests: the built nimbra executable with a private home and
// cache directory, its service in the background, and fake systemd tools.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cmd/nimbra/process_test_support.h"
#include "protocol/json.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

class NimbraProcess : public ::testing::Test {
protected:
    NimbraProcess() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-cli-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/bin");
        env_ = {{"HOME", root_ + "/home"},
                {"XDG_CACHE_HOME", root_ + "/cache"},
                // No systemd tools: services start as detached children.
                {"PATH", root_ + "/bin"},
                {"LANG", "C.UTF-8"}};
        // Detached services are reparented to this test, which reaps them.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    ~NimbraProcess() override {
        for (pid_t pid : adopted_) {
            ::kill(pid, SIGTERM);
            testing::reap(pid);
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    testing::Finished nimbra(const std::vector<std::string>& args, const std::string& input = "",
                             bool stdoutToNull = false) {
        testing::Program p(NIMBRA_BINARY, args, env_, stdoutToNull);
        p.write(input);
        return p.finish();
    }

    // The answer of "service status".
    std::optional<protocol::Value> status() {
        auto f = nimbra({"service", "status"});
        auto v = protocol::Parse(f.out);
        if (f.exitCode != 0 || !v) return std::nullopt;
        return *v;
    }
    // The running service's pid, or 0 when none runs.
    int64_t runningPid() {
        auto s = status();
        if (!s || !s->find("running")->asBool()) return 0;
        return std::stoll(s->find("service")->find("pid")->number().text);
    }
    bool waitRunning(std::chrono::milliseconds limit = 10s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (runningPid() != 0) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string serviceDirectory() const { return root_ + "/cache/nimbra/native-service"; }

    std::string root_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> adopted_;
};

const std::regex kPausedLine(
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO nimbra service stopped code=native_service_paused\n)");
std::regex failedLine(const std::string& code) {
    return std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed code=)" + code + "\n");
}

TEST_F(NimbraProcess, ForegroundServiceAnswersStatusAndStops) {
    auto before = nimbra({"service", "status"});
    EXPECT_EQ(before.exitCode, 0);
    EXPECT_EQ(before.out, "{\"paused\":false,\"running\":false}\n");

    testing::Program service(NIMBRA_BINARY, {"service", "run"}, env_);
    ASSERT_TRUE(waitRunning());
    auto s = nimbra({"service", "--json", "status"});
    ASSERT_EQ(s.exitCode, 0) << s.err;
    std::string prefix = "{\"running\":true,\"service\":{\"protocolVersion\":1,\"instanceId\":\"";
    ASSERT_TRUE(s.out.starts_with(prefix)) << s.out;
    std::string expectedTail = "\",\"pid\":" + std::to_string(service.pid()) + ",\"endpoint\":\"" + serviceDirectory() +
                               "/service.sock\",\"executable\":\"" + std::string(NIMBRA_BINARY) +
                               "\",\"lifecycle\":{\"mode\":\"environment-managed\"}}}\n";
    EXPECT_EQ(s.out.substr(prefix.size() + 32), expectedTail);

    auto stop = nimbra({"service", "stop"});
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_EQ(stop.out, "{\"paused\":true,\"running\":false}\n");
    EXPECT_EQ(service.finish().exitCode, 0);
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/service.sock"));

    auto after = nimbra({"service", "status"});
    EXPECT_EQ(after.exitCode, 0);
    EXPECT_EQ(after.out, "{\"paused\":true,\"running\":false}\n");
}

TEST_F(NimbraProcess, AStoppedServiceRefusesImplicitStartsWithExitCode75) {
    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    EXPECT_EQ(slurp(serviceDirectory() + "/paused"), "stopped\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"integration-mcp", "--data-dir", root_ + "/data"}, {"integration-host"}, {"native-service"}}) {
        auto f = nimbra(args, "{\"jsonrpc\":\"2.0\"}\n");
        EXPECT_EQ(f.exitCode, 75) << args[0];
        EXPECT_EQ(f.out, "");
        EXPECT_TRUE(std::regex_match(f.err, kPausedLine)) << f.err;
    }
    EXPECT_EQ(runningPid(), 0);
}

TEST_F(NimbraProcess, ExplicitStartRunsADetachedServiceThatOutlivesTheCommand) {
    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    auto start = nimbra({"service", "start"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    auto info = protocol::Parse(start.out);
    ASSERT_TRUE(info) << start.out;
    pid_t pid = static_cast<pid_t>(std::stoll(info->find("pid")->number().text));
    adopted_.push_back(pid);
    EXPECT_EQ(*info->findString("executable"), NIMBRA_BINARY);
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/paused"));
    EXPECT_EQ(runningPid(), pid);
    // Its own session, without the command's terminal.
    EXPECT_EQ(::getsid(pid), pid);

    auto again = nimbra({"service", "start"});
    EXPECT_EQ(*protocol::Parse(again.out)->findString("instanceId"), *info->findString("instanceId"));

    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    EXPECT_TRUE(testing::reap(pid));
}

TEST_F(NimbraProcess, StartsThroughASystemdTransientUnitWhenTheManagerAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "a user manager needs a runtime directory under /run/user";
    std::string bin = root_ + "/bin";
    std::string record = root_ + "/record";
    fs::create_directories(record);
    std::ofstream(bin + "/systemctl") << "#!/bin/sh\necho \"$@\" >> " << record << "/systemctl\nexit 0\n";
    // The fake runs the service in place of the transient unit, as the manager would.
    std::ofstream(bin + "/systemd-run") << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > " << record
                                        << "/args\ncat > " << record << "/stdin\nexport NIMBRA_NATIVE_BOOTSTRAP=1\n"
                                        << "exec \"$9\" \"${10}\" < " << record << "/stdin\n";
    ::chmod((bin + "/systemctl").c_str(), 0755);
    ::chmod((bin + "/systemd-run").c_str(), 0755);
    env_["INVOCATION_ID"] = "starter-unit";
    env_["NOTIFY_SOCKET"] = "/run/notify";
    env_["SYSTEMD_EXEC_PID"] = "1";
    env_["LISTEN_FDS"] = "2";
    env_["NIMBRA_NATIVE_CONFIG"] = "/etc/nimbra/config.json";

    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    auto start = nimbra({"service", "start"});
    ASSERT_EQ(start.exitCode, 0) << start.err;
    auto info = protocol::Parse(start.out);
    ASSERT_TRUE(info);
    pid_t pid = static_cast<pid_t>(std::stoll(info->find("pid")->number().text));
    adopted_.push_back(pid);
    EXPECT_EQ(*protocol::Encode(*info->find("lifecycle")), R"({"manager":"systemd-transient","mode":"managed"})");

    std::stringstream args(slurp(record + "/args"));
    std::vector<std::string> got;
    for (std::string line; std::getline(args, line);) got.push_back(line);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_TRUE(std::regex_match(got[5], std::regex("--unit=nimbra-native-[0-9a-f]{32}\\.service"))) << got[5];
    got[5] = "--unit";
    EXPECT_EQ(got, (std::vector<std::string>{"--system", "--quiet", "--collect", "--pipe", "--service-type=exec",
                                             "--unit", "--property=Restart=no", "--setenv=NIMBRA_NATIVE_BOOTSTRAP=1",
                                             NIMBRA_BINARY, "native-service"}));
    EXPECT_EQ(slurp(record + "/systemctl"), "--system show-environment\n");
    std::vector<std::string> handed;
    ASSERT_TRUE(protocol::Decode(slurp(record + "/stdin"), handed));
    std::vector<std::string> expected;
    for (const auto& [k, v] : env_)
        if (k != "INVOCATION_ID" && k != "NOTIFY_SOCKET" && k != "SYSTEMD_EXEC_PID" && k != "LISTEN_FDS")
            expected.push_back(k + "=" + v);
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(handed, expected);

    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    EXPECT_TRUE(testing::reap(pid));
}

TEST_F(NimbraProcess, OfTwoServicesStartedTogetherOneServesAndTheOtherGivesUp) {
    testing::Program first(NIMBRA_BINARY, {"native-service"}, env_);
    testing::Program second(NIMBRA_BINARY, {"native-service", "ignored", "arguments"}, env_);
    ASSERT_TRUE(waitRunning());
    pid_t winner = static_cast<pid_t>(runningPid());
    testing::Program& loser = winner == first.pid() ? second : first;
    auto gaveUp = loser.finish();
    EXPECT_EQ(gaveUp.exitCode, 1);
    EXPECT_TRUE(std::regex_match(gaveUp.err, failedLine("internal_error"))) << gaveUp.err;
    EXPECT_EQ(runningPid(), winner);

    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    auto served = (winner == first.pid() ? first : second).finish();
    EXPECT_EQ(served.exitCode, 0) << served.err;

    // Two explicit starts at once agree on one instance.
    testing::Program a(NIMBRA_BINARY, {"service", "start"}, env_);
    testing::Program b(NIMBRA_BINARY, {"service", "start"}, env_);
    auto fa = a.finish(), fb = b.finish();
    ASSERT_EQ(fa.exitCode, 0) << fa.err;
    ASSERT_EQ(fb.exitCode, 0) << fb.err;
    auto ia = protocol::Parse(fa.out), ib = protocol::Parse(fb.out);
    pid_t pid = static_cast<pid_t>(std::stoll(ia->find("pid")->number().text));
    adopted_.push_back(pid);
    EXPECT_EQ(*ia->findString("instanceId"), *ib->findString("instanceId"));
    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    EXPECT_TRUE(testing::reap(pid));
}

TEST_F(NimbraProcess, RelayEndsWithItsInputAndFailsFastWhenTheServiceDies) {
    testing::Program service(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_TRUE(waitRunning());

    auto closed = nimbra({"integration-mcp", "--data-dir", root_ + "/data"}, "one\ntwo\n");
    EXPECT_EQ(closed.exitCode, 0) << closed.err;
    EXPECT_EQ(closed.out, "mcp:one\nmcp:two\n");

    testing::Program relay(NIMBRA_BINARY, {"integration-host", "--data-dir=" + root_ + "/data"}, env_);
    relay.write("hello\n");
    EXPECT_EQ(relay.readLine(), "host:hello\n");
    auto killed = std::chrono::steady_clock::now();
    service.signal(SIGKILL);
    auto f = relay.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(std::regex_match(f.err, failedLine("native_service_connection_lost"))) << f.err;
}

TEST_F(NimbraProcess, InterruptStopsAForegroundServiceInOrder) {
    testing::Program service(NIMBRA_BINARY, {"service", "run"}, env_);
    ASSERT_TRUE(waitRunning());
    service.signal(SIGINT);
    EXPECT_EQ(service.finish().exitCode, 0);
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/service.sock"));
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/paused"));
}

TEST_F(NimbraProcess, RefusesMalformedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    for (const Case& c :
         std::vector<Case>{{{"service"}, "native_arguments_invalid"},
                           {{"service", "status", "now"}, "native_arguments_invalid"},
                           {{"service", "pause"}, "native_arguments_invalid"},
                           {{"service", "restart"}, "native_command_unknown"},
                           {{"integration-mcp", "--verbose"}, "native_arguments_invalid"},
                           {{"integration-mcp", "-h"}, "native_arguments_invalid"},
                           {{"integration-host", "--data-dir"}, "native_arguments_invalid"},
                           {{"integration-mcp", "--data-dir", "/d", "extra"}, "native_arguments_invalid"},
                           {{"native", "--json"}, "native_arguments_invalid"},
                           {{"native", "--config"}, "native_arguments_invalid"},
                           {{"native", "--config=/etc/x.json"}, "native_arguments_invalid"}}) {
        auto f = nimbra(c.args);
        EXPECT_EQ(f.exitCode, 1) << c.args[0];
        EXPECT_EQ(f.out, "");
        EXPECT_TRUE(std::regex_match(f.err, failedLine(c.code))) << f.err;
    }
    // Human mode (standard output on a character device) says it in one sentence.
    auto human = nimbra({"service"}, "", true);
    EXPECT_EQ(human.exitCode, 1);
    EXPECT_EQ(human.err, "澄屿未能完成操作，请让当前 Agent 协助处理。\n");
}

TEST_F(NimbraProcess, PrintsHelpAndTheReleaseVersionBesideTheExecutable) {
    auto help = nimbra({"help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Nimbra 客户端\n\n  nimbra version  "));
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 26);
    EXPECT_EQ(nimbra({"--help", "--json"}).out, help.out);

    auto missing = nimbra({"version"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_TRUE(std::regex_match(missing.err, failedLine("internal_error"))) << missing.err;
    EXPECT_EQ(nimbra({"version"}, "", true).exitCode, 0);  // human mode: no version information

    std::string release = root_ + "/release";
    fs::create_directories(release);
    fs::copy_file(NIMBRA_BINARY, release + "/nimbra");
    std::ofstream(release + "/native-v2.json") << R"({"releaseId":"1.4.0","files":[]})";
    for (const auto& word : {"version", "--version"}) {
        testing::Program p(release + "/nimbra", {word, "--json"}, env_);
        auto f = p.finish();
        EXPECT_EQ(f.exitCode, 0);
        EXPECT_EQ(f.out, "Nimbra 1.4.0\n");
    }
    std::ofstream(release + "/native-v2.json") << R"({"releaseId":"1.4"})";
    testing::Program bad(release + "/nimbra", {"version"}, env_);
    auto f = bad.finish();
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(std::regex_match(f.err, failedLine("native_update_version_invalid"))) << f.err;
}

}  // namespace
}  // namespace nimbra::cli
