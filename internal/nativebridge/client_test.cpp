#include "nativebridge/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nativebridge/conn.h"
#include "nativebridge/echo_profile_test_support.h"
#include "nativebridge/lifecycle.h"
#include "nativebridge/service_test_support.h"
#include "protocol/json.h"
#include "tests/support/missing_component.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::readAll;
using testing::RelayRun;

class ClientTest : public ::testing::Test {
protected:
    void startService() {
        service_ = std::make_unique<testing::ServiceThread>(testing::foregroundOptions(testing::echoHooks(world_)));
        ASSERT_TRUE(service_->waitReady());
    }
    Profile local() const { return Profile{"", home_.path() + "/data", true}; }

    testing::TempHome home_;
    std::shared_ptr<testing::EchoWorld> world_ = std::make_shared<testing::EchoWorld>();
    std::unique_ptr<testing::ServiceThread> service_;
};

TEST_F(ClientTest, StatusTellsAStoppedServiceFromAnAbsentOne) {
    auto absent = Status(Context::background());
    ASSERT_FALSE(absent);
    EXPECT_TRUE(isUnavailableService(absent.error()));
    EXPECT_EQ(absent.error().status(), 503);

    // Stop with nothing running still leaves the service stopped.
    ASSERT_TRUE(Stop(Context::background()));
    auto paused = Status(Context::background());
    ASSERT_FALSE(paused);
    EXPECT_TRUE(isPaused(paused.error()));
    EXPECT_EQ(paused.error().status(), 409);
    auto ensured = Ensure(Context::background(), Options{});
    ASSERT_FALSE(ensured);
    EXPECT_TRUE(isPaused(ensured.error()));
    RelayRun relay(local(), "mcp");
    auto relayed = relay.finish();
    ASSERT_FALSE(relayed);
    EXPECT_TRUE(isPaused(relayed.error()));
}

TEST_F(ClientTest, StatusRefusesASocketThatIsNotOurs) {
    if (::getuid() != 0) NIMBRA_MISSING_COMPONENT("giving a socket to another user needs root");
    auto dirs = paths();
    ASSERT_TRUE(dirs);
    { ASSERT_TRUE(listen(dirs->socket)); }
    ASSERT_EQ(::lchown(dirs->socket.c_str(), 54321, 54321), 0);
    auto status = Status(Context::background());
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), "invalid native service socket owner or type");
}

TEST_F(ClientTest, RelaysSessionsUntilTheInputEnds) {
    startService();
    for (std::string channel : {"mcp", "host"}) {
        RelayRun relay(local(), channel);
        relay.send("first\n");
        EXPECT_EQ(relay.readLine(), channel + ":first\n");
        std::thread writer([&] { relay.send(std::string(3 * 1048576, 'y') + "\nlast\n"); });  // several frames
        EXPECT_EQ(relay.readLine(), channel + ":" + std::string(3 * 1048576, 'y') + "\n");
        EXPECT_EQ(relay.readLine(), channel + ":last\n");
        writer.join();
        relay.input.write.reset();
        EXPECT_TRUE(relay.finish());
        EXPECT_EQ(readAll(relay.output.read.get()), "");
        EXPECT_EQ(relay.connecting.load(), 1);
        EXPECT_EQ(relay.endedInOrder.load(), 1);
    }
}

// A host that writes all its lines before it reads an answer is served whole
// (128 KiB of lines, two pipes' worth, while the relay also reads the
// service's side on its one thread).
TEST_F(ClientTest, AHostThatWritesEverythingBeforeReadingIsServedWhole) {
    startService();
    RelayRun relay(local(), "mcp");
    std::string lines;
    constexpr int kLines = 128;
    for (int i = 0; i < kLines; ++i) lines += std::to_string(i) + ":" + std::string(1017, 'a') + "\n";
    std::mutex mu;
    std::condition_variable changed;
    bool written = false;
    std::thread writer([&] {
        relay.send(lines);
        std::lock_guard lock(mu);
        written = true;
        changed.notify_all();
    });
    {
        std::unique_lock lock(mu);
        EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return written; })) << "the relay stopped taking the input";
    }
    for (int i = 0; i < kLines; ++i)
        ASSERT_EQ(relay.readLine(), "mcp:" + std::to_string(i) + ":" + std::string(1017, 'a') + "\n") << i;
    writer.join();
    relay.input.write.reset();
    EXPECT_TRUE(relay.finish());
}

TEST_F(ClientTest, RelayFailsFastWhenTheServiceGoesAway) {
    startService();
    RelayRun relay(local(), "mcp");
    relay.send("ping\n");
    EXPECT_EQ(relay.readLine(), "mcp:ping\n");
    auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->stop());
    auto result = relay.finish();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is("native_service_connection_lost"));
    EXPECT_EQ(result.error().status(), 503);
    EXPECT_EQ(relay.connecting.load(), 1);
    EXPECT_EQ(relay.endedInOrder.load(), 0);
}

TEST_F(ClientTest, RelayEndsWhenItsContextIsCancelled) {
    startService();
    RelayRun relay(local(), "host");
    relay.send("ping\n");
    EXPECT_EQ(relay.readLine(), "host:ping\n");
    relay.ctx.cancel();
    auto result = relay.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "context canceled");
}

TEST_F(ClientTest, RunsCommandsInTheService) {
    startService();
    std::string config = home_.path() + "/config.json";
    std::ofstream(config) << R"({"dataDirectory":")" << home_.path() << R"(/data","endpoint":"https://a"})";
    Profile profile{config, "", false};
    auto value = Command(Context::background(), profile, CommandInput{"open", "en-US", 3});
    ASSERT_TRUE(value) << value.error().text();
    EXPECT_EQ(*protocol::Encode(*value), R"({"command":"open","stage":3})");
    EXPECT_EQ(*protocol::Encode(*ConnectService(Context::background(), profile)), R"({"connected":true})");
    auto refused = Command(Context::background(), profile, CommandInput{"fail:native_choice_required", "", 1});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("native_choice_required"));
    EXPECT_EQ(refused.error().status(), 418);
    // A result longer than a request line still arrives: the service carried the command out.
    auto big = Command(Context::background(), profile, CommandInput{"big", "", 1});
    ASSERT_TRUE(big) << big.error().text();
    EXPECT_EQ(big->string(), std::string(70000, 'x'));
    EXPECT_TRUE(ConnectService(Context::background(), local()).error().is("native_runtime_required"));
}

// The line a service answers a status with.
std::string statusAnswer(const std::string& instanceId, const std::string& executable) {
    Response answer;
    answer.info = Info{};
    answer.info->protocolVersion = kProtocolVersion;
    answer.info->instanceId = instanceId;
    answer.info->executable = executable;
    return *protocol::Encode(answer) + "\n";
}

// Stands in for a service started as program(): the program runs `startup`,
// writes its process id to "started" and runs until "stop" exists; once it
// has started, this serves the socket on a thread, holding the first
// connection past the one second a status exchange allows when holdFirst is
// set, and answering every later status.
class LateService {
public:
    LateService(const std::string& home, const std::string& startup, bool holdFirst)
        : started_(home + "/started"), stop_(home + "/stop"), program_(home + "/late-service") {
        fs::create_directories(home + "/empty-bin");
        ::setenv("PATH", (home + "/empty-bin").c_str(), 1);  // no systemd tools: a detached start
        std::ofstream(program_) << "#!/bin/sh\nPATH=/usr/bin:/bin\n"
                                << startup << "\necho $$ > '" << started_ << ".new' && mv '" << started_ << ".new' '"
                                << started_ << "'\nwhile [ ! -e '" << stop_ << "' ]; do sleep 0.05; done\n";
        ::chmod(program_.c_str(), 0755);
        thread_ = std::thread([this, holdFirst] { serve(holdFirst); });
    }
    // The program ends once it sees the stop file, also when it came up only after
    // this test gave up on it.
    ~LateService() {
        done_ = true;
        thread_.join();
        std::ofstream{stop_};
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);  // reparented to this test, its subreaper
    }
    const std::string& program() const { return program_; }
    int answered() const { return answered_; }

private:
    void serve(bool holdFirst) {
        while (!done_ && !fs::exists(started_)) std::this_thread::sleep_for(5ms);
        if (done_) return;
        pid_ = std::stoi(slurp(started_));
        auto dirs = paths();
        if (!dirs) return;
        auto listener = listen(dirs->socket);
        if (!listener) return;
        bool first = true;
        while (!done_) {
            pollfd p{listener->get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            Connection conn(UniqueFd(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC)));
            if (std::exchange(first, false) && holdFirst) {
                std::this_thread::sleep_for(1500ms);
                continue;
            }
            if (!conn.readLine()) continue;
            // Counted before the write: the client may return on the answer
            // before this thread would get to count it.
            ++answered_;
            (void)conn.writeAll(statusAnswer("late", program_));
        }
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::string text;
        std::getline(in, text);
        return text;
    }

    const std::string started_;
    const std::string stop_;
    const std::string program_;
    std::atomic<bool> done_ = false;
    std::atomic<int> answered_ = 0;
    std::atomic<pid_t> pid_ = 0;
    std::thread thread_;
};

// A service on a busy machine: serves the socket on a thread and holds the
// first connection unanswered past the one second a status or stop exchange
// allows. Then it either goes away (closes the connection and stops serving
// the socket, as a stopped service does) or answers every later status.
class BusyService {
public:
    explicit BusyService(bool goesAway) {
        auto dirs = paths();
        if (!dirs) return;
        socket_ = dirs->socket;
        auto listener = listen(socket_);
        if (!listener) return;
        thread_ =
            std::thread([this, goesAway, fd = std::move(*listener)]() mutable { serve(std::move(fd), goesAway); });
    }
    ~BusyService() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool serving() const { return thread_.joinable(); }

private:
    void serve(UniqueFd listener, bool goesAway) {
        bool first = true;
        while (!done_) {
            pollfd p{listener.get(), POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            Connection conn(UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
            if (std::exchange(first, false)) {
                std::this_thread::sleep_for(1500ms);
                if (!goesAway) continue;
                ::unlink(socket_.c_str());
                return;
            }
            if (!conn.readLine()) continue;
            (void)conn.writeAll(statusAnswer("busy", ""));
        }
    }

    std::string socket_;
    std::atomic<bool> done_ = false;
    std::thread thread_;
};

// A service too busy to answer within the exchange's deadline is there, not
// failed: a stop it answers late has still stopped it, an explicit start
// waits for it to go, and a start finds it once it answers.
TEST_F(ClientTest, ABusyServiceIsWaitedForInsteadOfFailingTheCommand) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        SCOPED_TRACE("a stop answered late by a service that then goes away");
        BusyService busy(true);
        ASSERT_TRUE(busy.serving());
        auto stopped = Stop(Context::background());
        ASSERT_TRUE(stopped) << stopped.error().text();
        auto status = Status(Context::background());
        ASSERT_FALSE(status);
        EXPECT_TRUE(isPaused(status.error())) << status.error().text();
    }
    {
        SCOPED_TRACE("an explicit start while the stopped service is slow to go");
        BusyService busy(true);
        ASSERT_TRUE(busy.serving());
        LateService next(home_.path(), ":", false);
        auto started = Ensure(Context::background(), Options{next.program(), true});
        ASSERT_TRUE(started) << started.error().text();
        EXPECT_EQ(started->instanceId, "late");
    }
    {
        SCOPED_TRACE("a running service that answers its first status late");
        BusyService busy(false);
        ASSERT_TRUE(busy.serving());
        auto ensured = Ensure(Context::background(), Options{});
        ASSERT_TRUE(ensured) << ensured.error().text();
        EXPECT_EQ(ensured->instanceId, "busy");
    }
}

// A started service on a busy machine is still coming up, not failed: while it
// serves its socket but answers the first status after the exchange's deadline,
// and while its process runs past the ready wait of 12 seconds before it
// serves the socket at all.
TEST_F(ClientTest, AStartedServiceIsWaitedForWhileItComesUpSlowly) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct Case {
        std::string name;
        std::string startup;  // what the started program does before it serves
        bool holdFirst;
    };
    for (const Case& c :
         std::vector<Case>{{"late first answer", ":", true}, {"past the ready wait", "sleep 14", false}}) {
        SCOPED_TRACE(c.name);
        fs::remove(home_.path() + "/started");
        fs::remove(home_.path() + "/stop");
        LateService service(home_.path(), c.startup, c.holdFirst);
        auto ensured = Ensure(Context::background(), Options{service.program(), true});
        ASSERT_TRUE(ensured) << ensured.error().text();
        EXPECT_EQ(ensured->instanceId, "late");
        EXPECT_GE(service.answered(), 1);
    }
}

#ifdef NIMBRA_ECHO_SERVICE
// The start of a real service process: detached (no systemd tools on the
// search path), reparented to this test, which reaps it at the end.
TEST_F(ClientTest, ExplicitStartRemovesTheMarkerAndStartsOneService) {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    fs::create_directories(home_.path() + "/empty-bin");
    ::setenv("PATH", (home_.path() + "/empty-bin").c_str(), 1);
    ASSERT_TRUE(Stop(Context::background()));

    Options options{NIMBRA_ECHO_SERVICE, true};
    auto first = Ensure(Context::background(), options);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->executable, NIMBRA_ECHO_SERVICE);
    EXPECT_NE(first->pid, ::getpid());
    EXPECT_FALSE(fs::exists(home_.serviceDirectory() + "/paused"));
    auto again = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, false});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->instanceId, first->instanceId);

    RelayRun relay(local(), "mcp");
    relay.send("through the process\n");
    EXPECT_EQ(relay.readLine(), "mcp:through the process\n");
    relay.input.write.reset();
    EXPECT_TRUE(relay.finish());

    ASSERT_TRUE(Stop(Context::background()));
    int status = 0;
    ASSERT_EQ(::waitpid(static_cast<pid_t>(first->pid), &status, 0), first->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Stopped again: an explicit start brings up a new instance.
    auto restarted = Ensure(Context::background(), options);
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_NE(restarted->instanceId, first->instanceId);
    ASSERT_TRUE(Stop(Context::background()));
    ASSERT_EQ(::waitpid(static_cast<pid_t>(restarted->pid), &status, 0), restarted->pid);
}
#endif

}  // namespace
}  // namespace nimbra::nativebridge
