// Process-level tests: the built nimbra executable with a private home and
// cache directory, its service in the background, and fake systemd tools.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/nimbra/process_test_support.h"
#include "native/store/store_check.h"
#include "protocol/json.h"
#include "tests/support/missing_component.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::failedLine;
using testing::signalledLine;
using namespace std::chrono_literals;

// Sends SIGTERM to a relay that waits, its input left open, and expects the
// signal alone to end it well before the 30 s after which the test itself
// would: exit status 1, nothing on standard output, the failure line alone.
void expectEndsOnItsSignal(testing::Program& waiting) {
    auto signalled = std::chrono::steady_clock::now();
    waiting.signal(SIGTERM);
    auto f = waiting.finish(std::chrono::seconds(30), true);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(RE2::FullMatch(f.err, signalledLine("internal_error"))) << f.err;
}

class NimbraProcess : public ::testing::Test {
protected:
    NimbraProcess() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-cli-XXXXXX").string();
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
    bool waitRunning(std::chrono::milliseconds limit = 60s) {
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

const std::string kPausedLine =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d INFO nimbra service stopped code=native_service_paused\n)";

TEST_F(NimbraProcess, ForegroundServiceAnswersStatusAndStops) {
    auto before = nimbra({"service", "status"});
    EXPECT_EQ(before.exitCode, 0);
    EXPECT_EQ(before.out, "{\"paused\":false,\"running\":false}\n");
    // A question creates no service directory.
    EXPECT_FALSE(fs::exists(serviceDirectory()));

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
        EXPECT_TRUE(RE2::FullMatch(f.err, kPausedLine)) << f.err;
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
    if (::geteuid() != 0) NIMBRA_MISSING_COMPONENT("a user manager needs a runtime directory under /run/user");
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
    EXPECT_TRUE(RE2::FullMatch(got[5], "--unit=nimbra-native-[0-9a-f]{32}\\.service")) << got[5];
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
    EXPECT_TRUE(RE2::FullMatch(gaveUp.err, failedLine("internal_error"))) << gaveUp.err;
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

    // A relay its host ends with SIGTERM logs the failure line alone; a
    // session that only exchanges lines runs on one thread, which takes the
    // signal itself.
    {
        testing::Program ended(NIMBRA_BINARY, {"integration-host", "--data-dir=" + root_ + "/data"}, env_);
        ended.write("first\n");
        EXPECT_EQ(ended.readLine(), "host:first\n");
        std::error_code ec;
        auto tasks = fs::directory_iterator("/proc/" + std::to_string(ended.pid()) + "/task", ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_EQ(std::distance(fs::begin(tasks), fs::end(tasks)), 1);
        ended.signal(SIGTERM);
        auto f = ended.finish(std::chrono::seconds(30), true);
        EXPECT_EQ(f.exitCode, 1);
        EXPECT_TRUE(RE2::FullMatch(f.err, signalledLine("internal_error"))) << f.err;
    }

    testing::Program relay(NIMBRA_BINARY, {"integration-host", "--data-dir=" + root_ + "/data"}, env_);
    relay.write("hello\n");
    EXPECT_EQ(relay.readLine(), "host:hello\n");
    auto killed = std::chrono::steady_clock::now();
    service.signal(SIGKILL);
    // The host's input stays open: only the service's death may end the relay.
    auto f = relay.finish(std::chrono::seconds(30), true);
    // Well before the 30 s after which the test itself would end it.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 20s);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("native_service_connection_lost"))) << f.err;
}

// A relay starts its signal watcher only while its connect is under way: one
// that waits for an update to let go of the update lock, before any connect,
// still ends with the host's SIGTERM; and once the lock is free a relay's
// session runs and ends as ever.
TEST_F(NimbraProcess, ARelayWaitingForTheUpdateLockEndsWithItsSignal) {
    testing::Program service(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_TRUE(waitRunning());
    const std::string lockPath = serviceDirectory() + "/update.lock";
    const int held = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    testing::Program waiting(NIMBRA_BINARY, {"integration-mcp", "--data-dir", root_ + "/data"}, env_);
    waiting.write("one\n");
    // Waiting: it found the lock held and started its watcher (two threads).
    auto threads = [&] {
        std::error_code ec;
        auto entries = fs::directory_iterator("/proc/" + std::to_string(waiting.pid()) + "/task", ec);
        return ec ? 0 : static_cast<int>(std::distance(fs::begin(entries), fs::end(entries)));
    };
    for (int i = 0; i < 3000 && threads() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(threads(), 2);
    expectEndsOnItsSignal(waiting);

    ::close(held);
    auto relayed = nimbra({"integration-mcp", "--data-dir", root_ + "/data"}, "two\n");
    EXPECT_EQ(relayed.exitCode, 0) << relayed.err;
    EXPECT_EQ(relayed.out, "mcp:two\n");
}

// A relay whose connect is taken and never answered still ends with the
// host's SIGTERM while it waits for the answer.
TEST_F(NimbraProcess, ARelayWaitingForItsConnectsAnswerEndsWithItsSignal) {
    fs::create_directories(serviceDirectory());
    fs::permissions(serviceDirectory(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string socketPath = serviceDirectory() + "/service.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);

    testing::Program waiting(NIMBRA_BINARY, {"integration-mcp", "--data-dir", root_ + "/data"}, env_);
    pollfd incoming{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&incoming, 1, 30000), 1) << "the relay did not connect";
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(conn, 0);
    // The connect request is written whole: the relay waits for its answer.
    std::string request;
    while (request.find('\n') == std::string::npos) {
        pollfd readable{conn, POLLIN, 0};
        ASSERT_EQ(::poll(&readable, 1, 30000), 1) << request;
        char buffer[4096];
        ssize_t n = ::read(conn, buffer, sizeof buffer);
        ASSERT_GT(n, 0) << request;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_NE(request.find("\"action\":\"connect\""), std::string::npos) << request;
    expectEndsOnItsSignal(waiting);
    ::close(conn);
    ::close(listener);
}

// libcurl is loaded only when HTTPS is first used, liburiparser when a URI is
// first parsed, libm when the first is computed with: a command that does
// none of these and a host's relay map none of them (nor libcurl's chain of
// TLS libraries).
TEST_F(NimbraProcess, NeitherHelpNorARelayMapsTheHTTPSLibrary) {
    auto traced = env_;
    traced["LD_DEBUG"] = "files";  // the dynamic loader names every object it maps, and for whom
    testing::Program help(NIMBRA_BINARY, {"help"}, traced);
    auto f = help.finish();
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_NE(f.err.find("file=libc.so.6"), std::string::npos) << f.err;
    // What the executable needs or opens itself: a sanitized build's runtime
    // needs libm of its own.
    auto ofNimbra = [&](std::string_view library) {
        std::istringstream lines(f.err);
        for (std::string line; std::getline(lines, line);)
            if (line.find("file=" + std::string(library)) != std::string::npos &&
                (line.find(std::string("needed by ") + NIMBRA_BINARY) != std::string::npos ||
                 line.find(std::string("dynamically loaded by ") + NIMBRA_BINARY) != std::string::npos))
                return true;
        return false;
    };
    EXPECT_TRUE(ofNimbra("libc.so.6")) << f.err;
    for (const char* library : {"libcurl", "liburiparser", "libm."})
        EXPECT_FALSE(ofNimbra(library)) << library << "\n" << f.err;

    testing::Program service(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_TRUE(waitRunning());
    testing::Program relay(NIMBRA_BINARY, {"integration-mcp", "--data-dir", root_ + "/data"}, env_);
    relay.write("one\n");
    EXPECT_EQ(relay.readLine(), "mcp:one\n");
    const std::string maps = slurp("/proc/" + std::to_string(relay.pid()) + "/maps");
    EXPECT_NE(maps.find("/libc.so.6"), std::string::npos) << maps;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime maps libm whatever the executable does.
    const std::initializer_list<const char*> unmapped = {"libcurl", "liburiparser"};
#else
    const std::initializer_list<const char*> unmapped = {"libcurl", "liburiparser", "libm."};
#endif
    for (const char* library : unmapped) EXPECT_EQ(maps.find(library), std::string::npos) << library << "\n" << maps;
    EXPECT_EQ(relay.finish().exitCode, 0);
}

TEST_F(NimbraProcess, InterruptStopsAForegroundServiceInOrder) {
    testing::Program service(NIMBRA_BINARY, {"service", "run"}, env_);
    ASSERT_TRUE(waitRunning());
    service.signal(SIGINT);
    EXPECT_EQ(service.finish().exitCode, 0);
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/service.sock"));
    EXPECT_FALSE(fs::exists(serviceDirectory() + "/paused"));
}

// How a case's standard output is connected.
enum class Output { Pipe, Null };

struct Case {
    std::vector<std::string> args;
    std::string input = "";
    int exitCode = 1;
    std::string out = "";
    // The failure code of the log line; empty: nothing on standard error.
    std::string code = "";
    std::map<std::string, std::string> env = {};
};

// Runs each case and checks exit code, standard output and standard error exactly.
void expectCases(const std::string& binary, const std::map<std::string, std::string>& base,
                 const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        auto env = base;
        for (const auto& [k, v] : c.env) env[k] = v;
        testing::Program p(binary, c.args, env);
        p.write(c.input);
        auto f = p.finish();
        EXPECT_EQ(f.exitCode, c.exitCode) << shown << "\n" << f.err;
        EXPECT_EQ(f.out, c.out) << shown;
        if (c.code.empty()) {
            EXPECT_EQ(f.err, "") << shown;
        } else if (c.exitCode == 75) {
            EXPECT_TRUE(RE2::FullMatch(f.err, kPausedLine)) << shown << "\n" << f.err;
        } else {
            EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << shown << "\n" << f.err;
        }
    }
}

constexpr const char* kInvalid = "native_arguments_invalid";
constexpr const char* kIngressInvalid = "local_work_input_invalid";
constexpr const char* kNoIdentity = "local_work_identity_required";

class NimbraCommandLine : public NimbraProcess {
protected:
    NimbraCommandLine() {
        config_ = root_ + "/config.json";
        configData_ = root_ + "/configured-data";
        std::ofstream(config_) << R"({"version":2,"endpoint":"https://api.example","website":"https://www.example",)"
                               << R"("dataDirectory":")" << configData_ << R"(","trustedKeys":{}})";
    }
    void expect(const std::vector<Case>& cases) { expectCases(NIMBRA_BINARY, env_, cases); }
    std::string emptyStatus(const std::string& directory) const {
        return R"({"dataDir":")" + directory +
               R"(","identity":null,"recoveryRequired":false,"counts":{"cases":0,"disclosurePlans":0,"consentGrants":0,"localProofDrafts":0}})"
               "\n";
    }

    std::string config_;
    std::string configData_;
};

const std::string kObservation =
    R"({"deliveryId":"delivery-1","observation":{"host":"codex","sessionId":"s1","sourceId":"m1","kind":"message","source":{"kind":"host-event"}}})";

TEST_F(NimbraCommandLine, RefusesMalformedArgumentsOfEveryWord) {
    std::string data = root_ + "/data";
    expect({
        // service
        {{"service"}, "", 1, "", kInvalid},
        {{"service", "status", "now"}, "", 1, "", kInvalid},
        {{"service", "pause"}, "", 1, "", kInvalid},
        {{"service", "--dry-run", "stop"}, "", 1, "", kInvalid},
        // service-config
        {{"service-config"}, "", 1, "", kInvalid},
        {{"service-config", "check", "--website", "https://www.example"}, "", 1, "", kInvalid},
        {{"service-config", "--website", "https://www.example", "inspect"}, "", 1, "", kInvalid},
        {{"service-config", "inspect", "--website", "https://www.example", "--output", "/o.json"}, "", 1, "", kInvalid},
        {{"service-config", "inspect", "--website", "https://www.example", "--network-type=hub"}, "", 1, "", kInvalid},
        {{"service-config", "inspect", "--website", "https://www.example", "--data-dir", "/d"}, "", 1, "", kInvalid},
        {{"service-config", "prepare", "--website"}, "", 1, "", kInvalid},
        {{"service-config", "prepare", "--webiste", "https://www.example"}, "", 1, "", kInvalid},
        {{"service-config", "inspect", "--website", "https://www.example", "again"}, "", 1, "", kInvalid},
        // Checked before anything is fetched or read.
        {{"service-config", "inspect", "--website", "https://www.example/"}, "", 1, "",
         "native_service_configuration_origin_invalid"},
        {{"service-config", "inspect", "-website=https://www.example", "--endpoint", "https://API.example"}, "", 1,
         "", "native_service_configuration_origin_invalid"},
        {{"service-config", "prepare", "--website", "https://www.example", "--endpoint", "https://api.example",
          "--data-dir", "d", "--output", root_ + "/c.json", "--network-type", "hub"},
         "", 1, "", "native_service_configuration_paths_invalid"},
        {{"service-config", "prepare", "--website", "https://www.example", "--endpoint", "https://api.example",
          "--data-dir", root_ + "/d", "--output", root_ + "/c.json", "--root-pins-file", root_ + "/pins.json"},
         "", 1, "", "native_service_configuration_paths_invalid"},
        {{"service-config", "prepare", "--website", "https://www.example", "--endpoint", "https://api.example",
          "--data-dir", root_ + "/d", "--output", root_ + "/c.json", "--root-pins-file", root_ + "/none.json",
          "--trust-directory", root_ + "/trust"},
         "", 1, "", "native_service_configuration_root_pins_invalid"},
        {{"service-config", "inspect", "-h"}, "", 1, "", kInvalid},
        // command
        {{"command", "--stage", "0"}, "", 1, "", kInvalid},
        {{"command", "--stage", "6"}, "", 1, "", kInvalid},
        {{"command", "--stage", "two"}, "", 1, "", kInvalid},
        {{"command", "--stage", ""}, "", 1, "", kInvalid},
        {{"command", "--language", "fr-FR"}, "", 1, "", kInvalid},
        {{"command", "--language=zh-cn"}, "", 1, "", kInvalid},
        {{"command", "--stage"}, "", 1, "", kInvalid},
        {{"command", "--verbose"}, "", 1, "", kInvalid},
        {{"command", "--config", config_, "open"}, "", 1, "", kInvalid},
        {{"command", "--json"}, "", 1, "", kInvalid},
        // ingress: refused before standard input is read
        {{"ingress", "--verbose"}, kObservation, 1, "", kInvalid},
        {{"ingress", "--data-dir", data, "extra"}, kObservation, 1, "", kInvalid},
        {{"ingress", "--json"}, kObservation, 1, "", kInvalid},
        // local commands
        {{"init", "--json"}, "", 1, "", kInvalid},
        {{"export", "--data-dir"}, "", 1, "", kInvalid},
        {{"status", "--data-dir", data, "extra"}, "", 1, "", kInvalid},
        {{"status", "--dry-run"}, "", 1, "", kInvalid},
        {{"integration-mcp", "--verbose"}, "", 1, "", kInvalid},
        {{"integration-mcp", "-h"}, "", 1, "", kInvalid},
        {{"integration-host", "--data-dir"}, "", 1, "", kInvalid},
        // configured words: "--config" pairs only
        {{"native", "--json"}, "", 1, "", kInvalid},
        {{"native", "--config"}, "", 1, "", kInvalid},
        {{"native", "--config=/etc/x.json"}, "", 1, "", kInvalid},
        {{"host", "--config", config_, "stray"}, "", 1, "", kInvalid},
        {{"identity", "--config", config_, "--config"}, "", 1, "", kInvalid},
        {{"identity", "-config", config_}, "", 1, "", kInvalid},
        {{"dance", "--json"}, "", 1, "", kInvalid},
    });
}

TEST_F(NimbraCommandLine, ReadsTheConfigurationBeforeReportingAnUnknownWord) {
    std::string relative = "config.json";
    expect({
        {{"dance"}, "", 1, "", "native_configuration_path_required"},
        {{"dance"}, "", 1, "", "native_configuration_path_required", {{"NIMBRA_NATIVE_CONFIG", relative}}},
        {{"dance"}, "", 1, "", "native_configuration_unreadable", {{"NIMBRA_NATIVE_CONFIG", root_ + "/none.json"}}},
        {{"dance"}, "", 1, "", "native_command_unknown", {{"NIMBRA_NATIVE_CONFIG", config_}}},
        {{"dance", "--config", config_}, "", 1, "", "native_command_unknown"},
        {{"dance", "--config", root_ + "/none.json", "--config", config_}, "", 1, "", "native_command_unknown"},
        {{"dance", "--config", config_, "--config", root_}, "", 1, "", "native_configuration_unreadable"},
        // Only the human-capable words strip "--json", and only the single
        // argument "--json" means the status: otherwise it is an unknown word.
        {{"--json", "--config", config_}, "", 1, "", "native_command_unknown"},
        {{"--json", "status"}, "", 1, "", kInvalid},
        {{"identity"}, "", 1, "", "native_configuration_path_required"},
        {{"command"}, "", 1, "", "native_configuration_path_required"},
        {{"command", "--config", relative}, "", 1, "", "native_configuration_path_required"},
        {{"native", "--config", root_ + "/none.json"}, "", 1, "", "native_configuration_unreadable"},
    });
}

// A FIFO given as the configuration is refused at once instead of waiting
// for a writer for ever.
TEST_F(NimbraCommandLine, RefusesAConfigurationThatIsNoRegularFile) {
    std::string fifo = root_ + "/config.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    expect({
        {{"identity", "--config", fifo}, "", 1, "", "native_configuration_unreadable"},
        {{"identity"}, "", 1, "", "native_configuration_unreadable", {{"NIMBRA_NATIVE_CONFIG", fifo}}},
        {{"identity", "--config", "/dev/null"}, "", 1, "", "native_configuration_unreadable"},
    });
}

// "status" tells when the hooks refuse the data directory, and why: one the
// service refuses too (the command fails with it), and one the service
// accepts for a folder above it that the person's own group may write,
// whose verdict it could not keep where the hooks read it.
TEST_F(NimbraCommandLine, StatusSaysWhenTheHooksRefuseTheDataDirectory) {
    auto terminal = [&](const std::vector<std::string>& args) { return testing::onTerminal(NIMBRA_BINARY, args, env_); };
    const std::string open = root_ + "/open";
    const std::string data = open + "/data";
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    const std::string reason = "the data directory " + data + " lies in " + open +
                               ", where other users may put another directory in its place (mode 0777, no sticky bit)";
    auto json = nimbra({"status", "--data-dir", data, "--json"});
    EXPECT_EQ(json.exitCode, 1);
    auto value = protocol::Parse(json.out);
    ASSERT_TRUE(value) << json.out;
    EXPECT_EQ(*value->findString("dataDir"), data);
    ASSERT_TRUE(value->find("hooksRefusal") != nullptr) << json.out;
    EXPECT_EQ(*value->find("hooksRefusal")->findString("code"), "native_data_directory_not_private");
    EXPECT_TRUE(value->find("hooksRefusal")->findString("reason")->starts_with(reason)) << json.out;
    auto human = terminal({"status", "--data-dir", data});
    EXPECT_EQ(human.exitCode, 1);
    EXPECT_TRUE(human.out.starts_with("宿主的钩子拒绝使用数据目录 " + data + "，不会记录任何观察：" + reason)) << human.out;

    // A home of the person's own private group, as the system's accounts tell.
    const std::string home = root_ + "/grouphome";
    const std::string kept = home + "/.nimbra";
    fs::create_directories(kept);
    ::chmod(kept.c_str(), 0700);
    ::chmod(home.c_str(), 0775);
    struct stat st {};
    ASSERT_EQ(::stat(home.c_str(), &st), 0);
    if (!native::privateGroupOf(native::Accounts::system(), ::geteuid(), st.st_gid))
        GTEST_SKIP() << "the person's group here is not their own private group";
    auto accepted = nimbra({"status", "--data-dir", kept, "--json"});
    ASSERT_EQ(accepted.exitCode, 0) << accepted.err;
    EXPECT_EQ(accepted.out.find("hooksRefusal"), std::string::npos) << accepted.out;
    EXPECT_TRUE(fs::is_regular_file(kept + "/.nimbra-private-group.json"));
    // Where the verdict cannot be kept, the service still accepts; the hooks do not.
    fs::remove(kept + "/.nimbra-private-group.json");
    fs::create_directory(kept + "/.nimbra-private-group.json");
    auto unkept = nimbra({"status", "--data-dir", kept, "--json"});
    ASSERT_EQ(unkept.exitCode, 0) << unkept.err;
    auto unkeptValue = protocol::Parse(unkept.out);
    ASSERT_TRUE(unkeptValue && unkeptValue->find("hooksRefusal") != nullptr) << unkept.out;
    EXPECT_NE(unkeptValue->find("hooksRefusal")->findString("reason")->find("by the verdict the service keeps"),
              std::string::npos)
        << unkept.out;
    auto shown = terminal({"status", "--data-dir", kept});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("宿主的钩子拒绝使用数据目录 " + kept + "，不会记录任何观察："), std::string::npos) << shown.out;
}

TEST_F(NimbraCommandLine, LocalCommandsPrintOneCompactJsonLine) {
    std::string data = root_ + "/data";
    std::string home = root_ + "/home/.nimbra";
    expect({
        {{}, "", 0, emptyStatus(home)},
        {{"--json"}, "", 0, emptyStatus(home)},
        {{"status", "--json"}, "", 0, emptyStatus(home)},
        {{"status", "--data-dir", data, "--json"}, "", 0, emptyStatus(data)},
        {{"status", "--data-dir=" + data + "/"}, "", 0, emptyStatus(data)},
        {{"status"}, "", 0, emptyStatus(data), "", {{"NIMBRA_DATA_DIR", data}}},
        {{"status", "--data-dir", home}, "", 0, emptyStatus(home), "", {{"NIMBRA_DATA_DIR", data}}},
        {{"identity", "--config", config_}, "", 0, "{\"identity\":null,\"localOnly\":true}\n"},
        {{"identity", "--json", "--config", config_, "--json"}, "", 0, "{\"identity\":null,\"localOnly\":true}\n"},
        {{"identity"}, "", 0, "{\"identity\":null,\"localOnly\":true}\n", "", {{"NIMBRA_NATIVE_CONFIG", config_}}},
    });

    auto init = nimbra({"init", "--data-dir", configData_});
    ASSERT_EQ(init.exitCode, 0) << init.err;
    auto initialized = protocol::Parse(init.out);
    ASSERT_TRUE(initialized) << init.out;
    const protocol::Value* identity = initialized->find("identity");
    ASSERT_TRUE(identity && identity->isObject());
    std::string id = *identity->findString("id");
    EXPECT_EQ(init.out.back(), '\n');
    EXPECT_EQ(std::count(init.out.begin(), init.out.end(), '\n'), 1);

    auto status = nimbra({"status", "--data-dir", configData_});
    auto statusValue = protocol::Parse(status.out);
    ASSERT_TRUE(statusValue) << status.out;
    EXPECT_EQ(*protocol::Encode(*statusValue->find("identity")), *protocol::Encode(*identity));
    EXPECT_EQ(*protocol::Encode(*statusValue->find("counts")),
              R"({"cases":0,"consentGrants":0,"disclosurePlans":0,"localProofDrafts":0})");

    auto shown = nimbra({"identity", "--config", config_});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_EQ(shown.out, "{\"identity\":" + *protocol::Encode(*identity) + ",\"localOnly\":true}\n");

    auto exported = nimbra({"export", "--data-dir", configData_});
    ASSERT_EQ(exported.exitCode, 0) << exported.err;
    auto document = protocol::Parse(exported.out);
    ASSERT_TRUE(document) << exported.out;
    EXPECT_EQ(document->find("exportVersion")->number().text, "2");
    EXPECT_EQ(*document->find("identity")->findString("id"), id);
    EXPECT_EQ(exported.out.find("PRIVATE KEY"), std::string::npos);

    // A second init keeps the identity.
    auto again = nimbra({"init", "--data-dir", configData_});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(*protocol::Parse(again.out)->find("identity")->findString("id"), id);
}

TEST_F(NimbraCommandLine, RefusesTheMaintenanceWordsWithoutAnInstallation) {
    expect({
        {{"update", "--json", "--dry-run"}, "", 1, "", "setup_host_required"},
        {{"repair", "--host", "cursor"}, "", 1, "", "setup_installation_missing"},
        {{"uninstall", "--host", "codex"}, "", 1, "", "setup_installation_missing"},
    });
}

TEST_F(NimbraCommandLine, IngressTakesExactlyOneObservationOrOneListFromStandardInput) {
    std::string data = root_ + "/data";
    std::vector<std::string> ingress = {"ingress", "--data-dir", data};
    expect({
        {ingress, "", 1, "", kIngressInvalid},
        {ingress, "not json", 1, "", kIngressInvalid},
        {ingress, kObservation + " x", 1, "", kIngressInvalid},
        {ingress, kObservation + "\n" + kObservation, 1, "", kIngressInvalid},
        {ingress, R"({"deliveryId":"d","observation":{},"extra":1})", 1, "", kIngressInvalid},
        {ingress, R"({"deliveryId":"d","observation":[1]})", 1, "", kIngressInvalid},
        {ingress, R"({"deliveryId":7,"observation":{}})", 1, "", kIngressInvalid},
        {ingress, "[]", 1, "", kIngressInvalid},
        {ingress, "[" + kObservation + "] []", 1, "", kIngressInvalid},
        {ingress, "[" + kObservation + ",7]", 1, "", kIngressInvalid},
        // Unknown members inside the observation, and an observation that
        // breaks its rules, are refused before anything is queued.
        {ingress, R"({"deliveryId":"d","observation":{"host":"h","bogus":1}})", 1, "", kIngressInvalid},
        {ingress, R"({"DeliveryId":"d","Observation":{}})", 1, "", kIngressInvalid},
        // One value, white space after it: accepted, then refused because the
        // data directory has no identity to queue it for.
        {ingress, kObservation + "\n\n", 1, "", kNoIdentity},
        {ingress, "[" + kObservation + "]", 1, "", kNoIdentity},
        {{"ingress"}, kObservation, 1, "", kNoIdentity},
        {{"ingress"}, kObservation, 1, "", kNoIdentity, {{"NIMBRA_NATIVE_CONFIG", config_}}},
        {{"ingress", "--config", config_, "--data-dir", configData_ + "/./"}, kObservation, 1, "", kNoIdentity},
        {{"ingress", "--config", config_, "--data-dir", data}, kObservation, 1, "", "setup_configuration_conflict"},
        {{"ingress", "--data-dir", data},
         kObservation,
         1,
         "",
         "setup_configuration_conflict",
         {{"NIMBRA_NATIVE_CONFIG", config_}}},
        {{"ingress", "--config", root_ + "/none.json"}, kObservation, 1, "", "native_configuration_unreadable"},
    });
    // Larger than the bound: refused without reading to the end.
    std::string huge = R"({"deliveryId":"d","observation":{"title":")" + std::string(9 * 1024 * 1024, 'x') + "\"}}";
    expect({{ingress, huge, 1, "", kIngressInvalid}});

    // With an identity: queued once per delivery id, whatever the repeats.
    ASSERT_EQ(nimbra({"init", "--data-dir", data}).exitCode, 0);
    const std::string changed = R"({"deliveryId":"delivery-1","observation":{"host":"codex","sessionId":"s1",)"
                                R"("sourceId":"m1","kind":"gap","source":{"kind":"host-event"}}})";
    const std::string queued = "{\"deliveryId\":\"delivery-1\",\"queued\":true}\n";
    expect({
        {ingress, kObservation, 0, queued},
        {ingress, kObservation + "\n", 0, queued},
        {ingress, changed, 1, "", "local_work_ingress_conflict"},
        {{"ingress", "--data-dir", data + "/"}, kObservation, 0, queued},
        // A list: one answer each, in order, a delivery id another payload
        // holds answered with its error.
        {ingress, "[" + kObservation + "," + kObservation + "]", 0, "[" + queued.substr(0, queued.size() - 1) + "," +
                                                                        queued.substr(0, queued.size() - 1) + "]\n"},
        {ingress, "[" + kObservation + "," + changed + "]", 0,
         "[" + queued.substr(0, queued.size() - 1) +
             R"(,{"deliveryId":"delivery-1","error":{"code":"local_work_ingress_conflict"}}])" + "\n"},
    });
}

// An adapter queues through ingress when the service does not answer: with
// no pause marker ingress asks no service (only a paused one could refuse
// it), so a service that takes connections and never answers is not even
// connected to.
TEST_F(NimbraCommandLine, IngressQueuesWithoutAskingAServiceThatIsNotPaused) {
    const std::string data = root_ + "/data";
    ASSERT_EQ(nimbra({"init", "--data-dir", data}).exitCode, 0);
    fs::create_directories(serviceDirectory());
    fs::permissions(serviceDirectory(), fs::perms::owner_all, fs::perm_options::replace);
    const std::string socketPath = serviceDirectory() + "/service.sock";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    ASSERT_EQ(::listen(listener, 16), 0);
    expect({{{"ingress", "--data-dir", data}, kObservation, 0, "{\"deliveryId\":\"delivery-1\",\"queued\":true}\n"}});
    EXPECT_EQ(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1);
    EXPECT_EQ(errno, EAGAIN) << "ingress connected to the service";
    ::close(listener);
}

// A locator the relay refuses blocks the service until the person mends
// it, with a code of its own and the file named; meanwhile ingress keeps
// what the hooks hand it.
TEST_F(NimbraCommandLine, AnUnreadableLocatorIsNamedWithItsFixAndIngressStillQueues) {
    const std::string data = root_ + "/data";
    ASSERT_EQ(nimbra({"init", "--data-dir", data}).exitCode, 0);
    const std::string locator = root_ + "/home/.cache/nimbra/native-service/service-directory";
    fs::create_directories(fs::path(locator).parent_path());
    fs::permissions(fs::path(locator).parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(locator) << "relative/dir\n";
    auto status = nimbra({"service", "status", "--json"});
    EXPECT_NE(status.exitCode, 0);
    EXPECT_NE(status.err.find("native_service_directory_locator_invalid"), std::string::npos) << status.err;
    EXPECT_NE(status.err.find(locator), std::string::npos) << status.err;
    expect({{{"ingress", "--data-dir", data}, kObservation, 0, "{\"deliveryId\":\"delivery-1\",\"queued\":true}\n"}});
}

// Setup keeps the copies hosts run only where nobody else may change them:
// a release root in a folder others may write is refused with the fix,
// before anything is written there.
TEST_F(NimbraCommandLine, SetupRefusesAReleaseRootOthersMayChange) {
    const std::string open = root_ + "/open";
    fs::create_directories(open);
    fs::permissions(open, fs::perms::all, fs::perm_options::replace);
    env_["XDG_DATA_HOME"] = open + "/share";
    auto setup = nimbra({"setup", "--local-only", "--host", "claude-code", "--data-dir", root_ + "/data"});
    EXPECT_NE(setup.exitCode, 0);
    EXPECT_NE(setup.err.find("native_release_root_not_private"), std::string::npos) << setup.err;
    EXPECT_NE(setup.err.find("the release root " + open + "/share/nimbra/client lies in " + open), std::string::npos)
        << setup.err;
    EXPECT_NE(setup.err.find("set XDG_DATA_HOME to a folder of your own"), std::string::npos) << setup.err;
    EXPECT_TRUE(fs::is_empty(open));
    EXPECT_FALSE(fs::exists(root_ + "/data"));
}

TEST_F(NimbraCommandLine, AStoppedServiceEndsCommandAndIngressWith75) {
    ASSERT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    expect({
        {{"service", "status"}, "", 0, "{\"paused\":true,\"running\":false}\n"},
        {{"command", "--config", config_}, "", 75, "", "native_service_paused"},
        {{"ingress", "--data-dir", root_ + "/data"}, kObservation, 75, "", "native_service_paused"},
        // Malformed arguments still come first.
        {{"command", "--config", config_, "--stage", "9"}, "", 1, "", kInvalid},
    });
    // The paused service is reported before standard input is read: the
    // input stays open and unread.
    testing::Program waiting(NIMBRA_BINARY, {"ingress"}, env_);
    auto started = std::chrono::steady_clock::now();
    siginfo_t exited{};
    while (exited.si_pid == 0 && std::chrono::steady_clock::now() - started < 30s) {
        ::waitid(P_PID, static_cast<id_t>(waiting.pid()), &exited, WEXITED | WNOHANG | WNOWAIT);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(exited.si_pid, waiting.pid()) << "ingress waited for its input";
    auto f = waiting.finish();
    EXPECT_EQ(f.exitCode, 75);
    EXPECT_TRUE(RE2::FullMatch(f.err, kPausedLine)) << f.err;
    EXPECT_EQ(runningPid(), 0);
}

TEST_F(NimbraCommandLine, CommandAsksTheRunningServiceAndPassesItsFailuresOn) {
    testing::Program service(NIMBRA_ECHO_SERVICE, {}, env_);
    ASSERT_TRUE(waitRunning());
    expect({
        {{"command", "--config", config_}, "", 0, "{\"command\":\"open\",\"stage\":1}\n"},
        {{"command", "--config", config_, "--command", "review", "--language", "en-US", "--stage=5"},
         "",
         0,
         "{\"command\":\"review\",\"stage\":5}\n"},
        {{"command", "--command", "menu", "-stage", "+3"},
         "",
         0,
         "{\"command\":\"menu\",\"stage\":3}\n",
         "",
         {{"NIMBRA_NATIVE_CONFIG", config_}}},
        {{"command", "--config", config_, "--command", "fail:native_command_unknown"},
         "",
         1,
         "",
         "native_command_unknown"},
        // A running service lets the observation through to the queue.
        {{"ingress", "--data-dir", root_ + "/data"}, kObservation, 1, "", kNoIdentity},
    });
}

TEST_F(NimbraCommandLine, TerminationCancelsAnIngressWaitingForItsInput) {
    testing::Program waiting(NIMBRA_BINARY, {"ingress", "--data-dir", root_ + "/data"}, env_);
    waiting.write(R"({"deliveryId":)");
    // Signalled only once it takes SIGTERM itself, however slow its start:
    // the command blocks the signal for its signalfd (SigBlk of the main
    // thread), so the signal waits there instead of ending the process.
    auto catches = [&] {
        std::ifstream status("/proc/" + std::to_string(waiting.pid()) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        return 0ULL;
    };
    for (int i = 0; i < 3000 && !catches(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    expectEndsOnItsSignal(waiting);
}

// On a terminal a failure of a human word is the fixed sentence, then one
// line with its code and, for an argument error, the argument at fault (a
// typo among them), quoted and escaped.
TEST_F(NimbraCommandLine, HumanModeFailsWithOneSentenceOnlyForHumanWords) {
    const std::string failed = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
    const std::string serviceActions = "service 需要一个动作：start、status、stop、restart 或 run。\n";
    const std::string ids =
        "opencode、claude-code、github-copilot、github-copilot-cli、codex、cursor、hermes、deepseek-harness、custom";
    const std::string hostRequired =
        "请用 --host <ID> 指明宿主：" + ids + "（custom 需配 --mcp-config）；没有检测到宿主，或检测到多个。\n";
    struct HumanCase {
        std::vector<std::string> args;
        std::string err;  // exact; empty: a log line with the code below
        std::string code;
    };
    for (const HumanCase& c : std::vector<HumanCase>{
             {{"service"},
              failed + "代码：native_arguments_invalid，有误的参数：\"service\"\n" + serviceActions, ""},
             {{"service", "stpo"}, failed + "代码：native_arguments_invalid，有误的参数：\"stpo\"\n" + serviceActions, ""},
             {{"service", "stop", "now"},
              failed + "代码：native_arguments_invalid，有误的参数：\"now\"\n" + serviceActions, ""},
             {{"setup"},
              failed + "代码：native_arguments_invalid，有误的参数：\"setup\"\n"
                       "setup 需要一个网站地址（https://…），或加上 --local-only 只在本机使用。\n", ""},
             {{"setup", "--local-only", "--host", "cursor", "https://a.example"},
              failed + "代码：native_arguments_invalid，有误的参数：\"https://a.example\"\n"
                       "网站地址与 --local-only 不能同时使用，请只保留其中一个。\n", ""},
             {{"setup", "--local-only", "--upload-privacy", "everything"},
              failed + "代码：upload_privacy_level_invalid，有误的参数：\"everything\"\n"
                       "可用的上传隐私级别（--upload-privacy）：local-only、history-overview、work-content、"
                       "conversation-archive。\n", ""},
             {{"setup", "--hots", "claude-code"}, failed + "代码：native_arguments_invalid，有误的参数：\"--hots\"\n", ""},
             {{"setup", "https://a.example", "https://b.example"},
              failed + "代码：native_arguments_invalid，有误的参数：\"https://b.example\"\n", ""},
             {{"uninstall", "--hots=codex"}, failed + "代码：native_arguments_invalid，有误的参数：\"--hots=codex\"\n", ""},
             {{"uninstall"}, failed + "代码：setup_host_required\n" + hostRequired, ""},
             {{"install"}, failed + "代码：setup_host_required\n" + hostRequired, ""},
             {{"repair"}, failed + "代码：setup_host_required\n" + hostRequired, ""},
             // A flag without its value: what it takes.
             {{"setup", "--local-only", "--host"},
              failed + "代码：native_arguments_invalid，有误的参数：\"--host\"\n--host 后面需要一个宿主 ID：" + ids +
                  "（custom 需配 --mcp-config）。\n",
              ""},
             {{"install", "--mcp-format"},
              failed + "代码：native_arguments_invalid，有误的参数：\"--mcp-format\"\n"
                       "--mcp-format 后面需要 json-mcpServers、json-servers、toml-mcp_servers 之一。\n",
              ""},
             {{"setup", "--local-only", "--data-dir"},
              failed + "代码：native_arguments_invalid，有误的参数：\"--data-dir\"\n--data-dir 后面需要存放澄屿数据的文件夹。\n",
              ""},
             {{"identity"}, failed + "代码：native_configuration_path_required\n", ""},
             {{"status", "--bogus"}, failed + "代码：native_arguments_invalid，有误的参数：\"--bogus\"\n", ""},
             // The argument is shown byte for byte, never as terminal control.
             {{"status", "--\x1b]0;x\x07\xff"},
              failed + "代码：native_arguments_invalid，有误的参数：\"--\\x1b]0;x\\x07\\xff\"\n", ""},
             {{"service", "--json"}, "", kInvalid},
             {{"repair", "--host", "codex", "--json"}, "", "setup_installation_missing"},
             {{"init", "--bogus"}, "", kInvalid},
             {{"ingress", "--bogus"}, "", kInvalid},
             // A word that is no command, in a sentence at a terminal.
             {{"dance"},
              failed + "代码：native_configuration_path_required，有误的参数：\"dance\"\n"
                       "\"dance\" 不是 nimbra 的命令。nimbra help 列出所有命令。\n",
              ""},
             {{"dance", "--json"}, "", kInvalid},
         }) {
        auto f = nimbra(c.args, "", true);
        EXPECT_EQ(f.exitCode, 1) << c.args[0];
        if (!c.err.empty()) {
            EXPECT_EQ(f.err, c.err) << c.args[0];
        } else {
            EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << c.args[0] << " " << f.err;
        }
    }
}

// A host id that a word does not take is named as the argument at fault,
// with the ids the word takes, at a terminal and in the log line; the code
// stays the one of the step that refused it.
TEST_F(NimbraCommandLine, NamesAWrongHostIdWithTheIdsTheWordTakes) {
    const std::string failed = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
    const std::string ids =
        "opencode、claude-code、github-copilot、github-copilot-cli、codex、cursor、hermes、deepseek-harness、custom";
    const std::string shown = "可用的宿主 ID：" + ids +
                              "（需配 --mcp-config）；workbuddy、trae-desktop 没有用户级配置，请按 nimbra host-configs "
                              "生成的片段手动添加。\n";
    const std::string logged =
        "valid host ids: opencode, claude-code, github-copilot, github-copilot-cli, codex, cursor, hermes, "
        "deepseek-harness, custom \\(with --mcp-config\\); workbuddy and trae-desktop have no configuration of the "
        "user: add the fragments of nimbra host-configs by hand";
    struct HostCase {
        std::vector<std::string> args;
        std::string code;
        std::string host;
    };
    for (const HostCase& c : std::vector<HostCase>{
             {{"uninstall", "--host", "claude"}, "setup_host_user_scope_unsupported", "claude"},
             {{"uninstall", "--host", "claude", "--dry-run"}, "setup_host_user_scope_unsupported", "claude"},
             {{"uninstall", "--host=no-such-host"}, "setup_host_user_scope_unsupported", "no-such-host"},
             {{"repair", "--host", "workbuddy"}, "setup_path_invalid", "workbuddy"},
             {{"repair", "--host", "foo"}, "setup_path_invalid", "foo"},
             {{"install", "-host", "claude"}, "setup_path_invalid", "claude"},
             {{"update", "--host", "trae-desktop"}, "setup_path_invalid", "trae-desktop"},
         }) {
        auto terminal = testing::onTerminal(NIMBRA_BINARY, c.args, env_);
        EXPECT_EQ(terminal.exitCode, 1) << c.args[0];
        EXPECT_EQ(terminal.out, "") << c.args[0];
        EXPECT_EQ(terminal.err, failed + "代码：" + c.code + "，有误的参数：\"" + c.host + "\"\n" + shown) << c.args[0];

        auto args = c.args;
        args.push_back("--json");
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 1) << c.args[0];
        EXPECT_EQ(f.out, "") << c.args[0];
        EXPECT_TRUE(RE2::FullMatch(f.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed: )" + logged +
                                              " code=" + c.code + " error=\"argument at fault: " + c.host + "\"\n"))
            << f.err;
    }

    // WorkBuddy is refused for what it is: no argument at fault.
    auto fragments = testing::onTerminal(NIMBRA_BINARY, {"uninstall", "--host", "workbuddy"}, env_);
    EXPECT_EQ(fragments.err, failed + "代码：setup_host_user_scope_unsupported\n");

    // A host the words take, with nothing installed, is no argument at fault.
    auto missing = testing::onTerminal(NIMBRA_BINARY, {"repair", "--host", "cursor"}, env_);
    EXPECT_EQ(missing.err, failed + "代码：setup_installation_missing\n宿主 cursor 尚未接入澄屿，请先运行 nimbra setup "
                                    "--host cursor。\n");

    // help lists them, and the hosts that only take fragments.
    auto help = nimbra({"help"});
    EXPECT_NE(help.out.find("\n  Host ids (--host): opencode, claude-code, github-copilot, github-copilot-cli, codex, "
                            "cursor, hermes, deepseek-harness; custom with --mcp-config; workbuddy and trae-desktop "
                            "through host-configs only\n"),
              std::string::npos)
        << help.out;
}

// A first word that is no command fails as the Part's order has it (its
// arguments first, then the configuration, then the word), and its log line
// says first that the word is no command and which command is nearest; at a
// terminal a sentence says the same.
TEST_F(NimbraCommandLine, NamesAWordThatIsNoCommandAndTheNearestCommand) {
    struct WordCase {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string code;
        std::string said;
        std::string shown;  // at a terminal, before the pointer to help
    };
    const std::string help = " \\(nimbra help lists the commands\\)";
    const std::string failed = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
    for (const WordCase& c : std::vector<WordCase>{
             {{"stauts"}, {}, "native_configuration_path_required", "\"stauts\" is no command of nimbra; the nearest is status",
              "\"stauts\" 不是 nimbra 的命令，最接近的是 status。"},
             {{"servce", "status"}, {}, "native_arguments_invalid", "\"servce\" is no command of nimbra; the nearest is service",
              "\"servce\" 不是 nimbra 的命令，最接近的是 service。"},
             {{"instal", "--host", "codex"}, {}, "native_arguments_invalid", "\"instal\" is no command of nimbra; the nearest is install",
              "\"instal\" 不是 nimbra 的命令，最接近的是 install。"},
             {{"stauts"}, {{"NIMBRA_NATIVE_CONFIG", config_}}, "native_command_unknown",
              "\"stauts\" is no command of nimbra; the nearest is status", "\"stauts\" 不是 nimbra 的命令，最接近的是 status。"},
             {{"dance"}, {}, "native_configuration_path_required", "\"dance\" is no command of nimbra",
              "\"dance\" 不是 nimbra 的命令。"},
         }) {
        auto env = env_;
        for (const auto& [k, v] : c.env) env[k] = v;
        const std::string line = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed: )" + c.said + help +
                                 " code=" + c.code + " error=\"argument at fault: " + c.args[0] + "\"\n";
        auto terminal = testing::onTerminal(NIMBRA_BINARY, c.args, env);
        EXPECT_EQ(terminal.exitCode, 1) << c.args[0];
        EXPECT_EQ(terminal.out, "") << c.args[0];
        EXPECT_EQ(terminal.err, failed + "代码：" + c.code + "，有误的参数：\"" + c.args[0] + "\"\n" + c.shown +
                                    "nimbra help 列出所有命令。\n");
        testing::Program p(NIMBRA_BINARY, c.args, env);
        auto f = p.finish();
        EXPECT_EQ(f.exitCode, 1) << c.args[0];
        EXPECT_TRUE(RE2::FullMatch(f.err, line)) << f.err;
    }
}

TEST_F(NimbraCommandLine, SpeaksChineseOnATerminalAndJsonOnAPipe) {
    const std::string home = root_ + "/home/.nimbra";
    auto terminal = [&](const std::vector<std::string>& args) { return testing::onTerminal(NIMBRA_BINARY, args, env_); };
    struct Line {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    const std::string noService = "未检测到可用的本机服务。\n";
    auto check = [&](const std::vector<Line>& lines) {
        for (const Line& l : lines) {
            auto f = terminal(l.args);
            std::string shown = l.args.empty() ? "(none)" : l.args[0];
            EXPECT_EQ(f.exitCode, l.exitCode) << shown << " " << f.err;
            EXPECT_EQ(f.out, l.out) << shown;
            EXPECT_EQ(f.err, l.err) << shown;
        }
    };
    auto help = nimbra({"help"});
    ASSERT_EQ(help.exitCode, 0);
    check({
        {{}, 0, "尚未发现本机身份。\n" + noService, ""},
        {{"status"}, 0, "尚未发现本机身份。\n" + noService, ""},
        {{"--json"}, 0, emptyStatus(home), ""},
        {{"status", "--json"}, 0, emptyStatus(home), ""},
        {{"identity", "--config", config_}, 0, "尚未发现本机身份。\n" + noService, ""},
        {{"identity", "--config", config_, "--json"}, 0, "{\"identity\":null,\"localOnly\":true}\n", ""},
        {{"help"}, 0, help.out, ""},
        {{"-h", "--json"}, 0, help.out, ""},
        {{"version"}, 0, "当前程序未附带版本信息。\n", ""},
        {{"install"}, 1, "",
         "澄屿未能完成操作，请让当前 Agent 协助处理。\n代码：setup_host_required\n请用 --host <ID> 指明宿主：opencode、"
         "claude-code、github-copilot、github-copilot-cli、codex、cursor、hermes、deepseek-harness、custom（custom 需配 "
         "--mcp-config）；没有检测到宿主，或检测到多个。\n"},
    });

    auto init = terminal({"init"});  // not a human word: JSON on a terminal too
    ASSERT_EQ(init.exitCode, 0) << init.err;
    auto initialized = protocol::Parse(init.out);
    ASSERT_TRUE(initialized) << init.out;
    std::string id = *initialized->find("identity")->findString("id");

    std::string recovering = root_ + "/recovering";
    fs::create_directories(recovering);
    std::ofstream(recovering + "/.nimbra-initialization.json") << "{}";
    fs::create_directories(configData_);
    std::ofstream(configData_ + "/nimbra-id.json") << R"({"id":"","subjectType":"person"})";
    check({
        {{}, 0, "本机澄屿 ID：" + id + "。\n" + noService, ""},
        {{"status", "--data-dir", recovering}, 0, "本机身份状态需要恢复后确认。\n" + noService, ""},
        {{"identity", "--config", config_}, 0, "已发现本机身份。\n" + noService, ""},
        {{"service", "status"}, 0, "澄屿服务未运行。\n", ""},
        {{"service", "stop"}, 0, "澄屿服务已停止。\n", ""},
        {{"service", "status"}, 0, "澄屿服务已停止。\n", ""},
        {{}, 0, "本机澄屿 ID：" + id + "。\n本机服务已停止。\n", ""},
        {{"service", "status", "--json"}, 0, "{\"paused\":true,\"running\":false}\n", ""},
    });

    // A service started from a release reports its version.
    std::string release = root_ + "/release";
    fs::create_directories(release);
    fs::copy_file(NIMBRA_BINARY, release + "/nimbra");
    std::ofstream(release + "/native-v2.json") << R"({"releaseId":"1.4.0"})";
    auto start = testing::onTerminal(release + "/nimbra", {"service", "start"}, env_);
    EXPECT_EQ(start.exitCode, 0) << start.err;
    EXPECT_EQ(start.out, "澄屿服务正在运行。 运行版本：1.4.0。\n");
    pid_t pid = static_cast<pid_t>(runningPid());
    ASSERT_NE(pid, 0);
    adopted_.push_back(pid);
    check({
        {{}, 0, "本机澄屿 ID：" + id + "。\n本机服务正在运行。 运行版本：1.4.0。\n", ""},
        {{"service", "status"}, 0, "澄屿服务正在运行。 运行版本：1.4.0。\n", ""},
        {{"service", "stop"}, 0, "澄屿服务已停止。\n", ""},
        {{}, 0, "本机澄屿 ID：" + id + "。\n本机服务已停止。\n", ""},
        // Nothing but the sentences: no log line follows them.
        {{"status"}, 0, "本机澄屿 ID：" + id + "。\n本机服务已停止。\n", ""},
    });
    EXPECT_TRUE(testing::reap(pid));
}

// A data directory that another user may change is never trusted: init
// writes nothing into it, and a planted key refuses every later read.
TEST_F(NimbraProcess, RefusesADataDirectoryAnotherUserMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
    const std::string shared = root_ + "/shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    auto refused = nimbra({"init", "--data-dir", shared});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(RE2::FullMatch(refused.err, failedLine("native_data_directory_not_private",
                                                       "the data directory " + RE2::QuoteMeta(shared) +
                                                           " belongs to user 65534, not to user 0 .*")))
        << refused.err;
    EXPECT_TRUE(fs::is_empty(shared));

    const std::string mine = root_ + "/mine";
    ASSERT_EQ(nimbra({"init", "--data-dir", mine}).exitCode, 0);
    EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_all);
    ASSERT_EQ(::chown((mine + "/nimbra-id-private-key.pem").c_str(), 65534, 65534), 0);
    for (const char* word : {"status", "export"}) {
        auto f = nimbra({word, "--data-dir", mine});
        EXPECT_EQ(f.exitCode, 1) << word;
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("native_data_directory_not_private",
                                                     "the identity file " + RE2::QuoteMeta(mine) +
                                                         "/nimbra-id-private-key.pem belongs to user 65534.*")))
            << f.err;
    }
}

TEST_F(NimbraProcess, PrintsHelpAndTheReleaseVersionBesideTheExecutable) {
    auto help = nimbra({"help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.starts_with("Nimbra 客户端\n\n  nimbra version  "));
    EXPECT_EQ(std::count(help.out.begin(), help.out.end(), '\n'), 28);
    // The custom host's maintenance words, and what ingress does.
    EXPECT_NE(help.out.find("\n  nimbra repair|uninstall --mcp-config <file> [--install-root <path>]  Find a custom "
                            "host's installation by its file; uninstall keeps owned data\n"),
              std::string::npos);
    EXPECT_NE(help.out.find("\n  nimbra ingress [--config <file>|--data-dir <path>]    Queue one host observation, "
                            "or a JSON list of them in order, from stdin for the service to record\n"),
              std::string::npos);
    EXPECT_EQ(nimbra({"--help", "--json"}).out, help.out);

    auto missing = nimbra({"version"});
    EXPECT_EQ(missing.exitCode, 1);
    // The log line says which file is missing and where it was looked for.
    EXPECT_TRUE(RE2::FullMatch(missing.err,
                               failedLine("internal_error",
                                          "this build has no release version file beside the executable: open " +
                                              RE2::QuoteMeta(fs::path(NIMBRA_BINARY).parent_path().string()) +
                                              "/native-v2.json: No such file or directory")))
        << missing.err;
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
    EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("native_update_version_invalid"))) << f.err;
}

}  // namespace
}  // namespace nimbra::cli
