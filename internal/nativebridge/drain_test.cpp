// The handover drain of a running service (on a thread of the test) and the
// whole handover between service processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "nativebridge/echo_profile_test_support.h"
#include "nativebridge/handover.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/relay_test_support.h"
#include "nativebridge/release.h"
#include "nativebridge/service_test_support.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Peer;
using testing::RelayRun;

// The type and attempt of a control message from the service, which writes
// exactly {"type","attempt"} with a 36-character attempt.
std::pair<std::string, std::string> parseControl(const std::string& text) {
    auto value = protocol::Parse(text, protocol::ParseOptions{.ordered = true});
    if (!value || !value->isOrdered() ||
        value->ordered().insertionOrder() != std::vector<std::string>{"type", "attempt"})
        return {text, ""};
    const std::string* type = value->findString("type");
    const std::string* attempt = value->findString("attempt");
    if (type == nullptr || attempt == nullptr || attempt->size() != 36) return {text, ""};
    return {*type, *attempt};
}

std::string pauseAck(const std::string& attempt, int count) {
    return R"({"type":"pauseAck","attempt":")" + attempt + R"(","sentMessageCount":)" + std::to_string(count) + "}";
}

// A drain request on a connection of its own; the answer is read by result().
class DrainRequest {
public:
    DrainRequest() {
        thread_ = std::thread([this] {
            Request request;
            request.action = "handover-drain";
            auto answer = exchange(ctx_, request);
            std::lock_guard lock(mu_);
            if (answer) {
                info_ = answer->response.info;
            } else {
                error_ = answer.error();
            }
            done_ = true;
        });
    }
    ~DrainRequest() { abandon(); }
    // Closes the request's connection: the service gives the drain up.
    void abandon() {
        ctx_.cancel();
        if (thread_.joinable()) thread_.join();
    }
    bool done() {
        std::lock_guard lock(mu_);
        return done_;
    }
    // Waits for the answer: empty on success, else the code.
    std::string result() {
        if (thread_.joinable()) thread_.join();
        return error_ ? std::string(error_->code()) : std::string();
    }

private:
    Context ctx_ = Context::background();
    std::thread thread_;
    std::mutex mu_;
    bool done_ = false;
    std::optional<Info> info_;
    std::optional<fault::Error> error_;
};

class DrainTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<testing::ServiceThread>(testing::foregroundOptions(testing::echoHooks(world_)));
        ASSERT_TRUE(service_->waitReady());
    }
    Profile local() const { return Profile{"", home_.path() + "/data", true}; }
    // A relay-controlled session opened by the test itself.
    std::unique_ptr<Peer> relay(std::string_view channel) {
        auto [conn, answer] = testing::dialControlled(channel, local());
        EXPECT_EQ(answer.relayControlVersion, 1);
        return std::make_unique<Peer>(conn);
    }
    std::string drainRaw() {
        return testing::rawExchange(R"({"version":1,"action":"handover-drain"})"
                                    "\n");
    }

    testing::TempHome home_;
    std::shared_ptr<testing::EchoWorld> world_ = std::make_shared<testing::EchoWorld>();
    std::unique_ptr<testing::ServiceThread> service_;
};

TEST_F(DrainTest, WithNothingOpenSucceedsAtOnceAndTheServiceStops) {
    auto answer = testing::rawExchange(R"({"version":1,"action":"handover"})"
                                       "\n");
    ASSERT_TRUE(answer.starts_with(R"({"info":{"protocolVersion":1,)")) << answer;
    EXPECT_TRUE(service_->join());
    EXPECT_FALSE(fs::exists(home_.serviceDirectory() + "/service.sock"));
}

TEST_F(DrainTest, PausesRelaysUntilSafeTellsThemDrainedAndStopsOnceAcknowledged) {
    auto mcp = relay("mcp");
    auto host = relay("host");
    mcp->write(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
               "\n");
    EXPECT_EQ(mcp->line(), "mcp:{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n");

    DrainRequest drain;
    auto [type, attempt] = parseControl(mcp->control());
    EXPECT_EQ(type, "pause");
    auto [hostType, hostAttempt] = parseControl(host->control());
    EXPECT_EQ(hostType, "pause");
    EXPECT_EQ(hostAttempt, attempt);

    // Request 1 was never answered (the echo is no JSON-RPC answer): the drain
    // waits until it is, and for every message sent before the acknowledgement.
    mcp->sendRaw(pauseAck(attempt, 2));
    host->sendRaw(pauseAck(attempt, 0));
    EXPECT_TRUE(mcp->quiet(300ms));
    mcp->write("{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");  // a second message, counted but no call
    EXPECT_EQ(mcp->line(), "mcp:{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n");
    EXPECT_TRUE(mcp->quiet(200ms));
    EXPECT_FALSE(drain.done());

    // Without the echo's own answer the id stays open; close the session
    // instead: a relay that ends before "drained" aborts the drain.
    mcp->close();
    EXPECT_EQ(drain.result(), "native_handover_connection_lost");
    auto [resumeType, resumeAttempt] = parseControl(host->control());
    EXPECT_EQ(resumeType, "resume");
    EXPECT_EQ(resumeAttempt, attempt);
    host->write("still here\n");
    EXPECT_EQ(host->line(), "host:still here\n");

    // A drain whose relays are quiet goes through.
    DrainRequest second;
    auto [pause2, attempt2] = parseControl(host->control());
    EXPECT_EQ(pause2, "pause");
    EXPECT_NE(attempt2, attempt);
    host->sendRaw(pauseAck(attempt2, 1));
    auto [drained, drainedAttempt] = parseControl(host->control());
    EXPECT_EQ(drained, "drained");
    EXPECT_EQ(drainedAttempt, attempt2);
    EXPECT_FALSE(second.done());
    host->sendRaw(R"({"type":"drainedAck","attempt":")" + attempt2 + "\"}");
    ASSERT_EQ(second.result(), "");
    EXPECT_TRUE(service_->join());
}

TEST_F(DrainTest, RefusesWhileAConnectionWithoutRelayControlRuns) {
    auto host = relay("host");
    auto dirs = paths();
    ASSERT_TRUE(dirs);
    auto legacy = dial(Context::background(), dirs->socket, 500ms);
    ASSERT_TRUE(legacy);
    ASSERT_TRUE((*legacy)->writeAll(R"({"version":1,"action":"connect","channel":"mcp","profile":{"dataDirectory":")" +
                                    home_.path() +
                                    R"(/data","localOnly":true},"input":{}})"
                                    "\n"));
    ASSERT_TRUE((*legacy)->readLine());
    EXPECT_EQ(drainRaw(), R"({"error":"native_handover_legacy_connection","status":409})"
                          "\n");
    EXPECT_TRUE(host->quiet());  // never paused
    legacy->reset();
}

TEST_F(DrainTest, RefusesNewWorkAndASecondDrainWhileOneRuns) {
    auto host = relay("host");
    DrainRequest drain;
    auto [type, attempt] = parseControl(host->control());
    ASSERT_EQ(type, "pause");
    EXPECT_EQ(drainRaw(), R"({"error":"native_handover_in_progress","status":409})"
                          "\n");
    for (std::string line : {R"({"version":1,"action":"connect","channel":"host","profile":{"dataDirectory":"/d",)"
                             R"("localOnly":true},"input":{},"relayControlVersion":1})",
                             R"({"version":1,"action":"connect","channel":"mcp","profile":{"dataDirectory":"/d",)"
                             R"("localOnly":true},"input":{}})",
                             R"({"version":1,"action":"command","profile":{"configurationPath":"/c.json"},"input":{}})",
                             R"({"version":1,"action":"connect-service","profile":{},"input":{}})"})
        EXPECT_EQ(testing::rawExchange(line + "\n"), R"({"error":"native_service_draining","status":409})"
                                                     "\n")
            << line;
    // The requester goes away: the drain is given up and the relay resumes.
    drain.abandon();
    auto [resume, resumed] = parseControl(host->control());
    EXPECT_EQ(resume, "resume");
    EXPECT_EQ(resumed, attempt);
    // The drain ends just after the resume goes out; until then a request may
    // still be told the service is draining, which callers retry.
    const std::string command = R"({"version":1,"action":"command","profile":{"localOnly":true},"input":{}})"
                                "\n";
    const std::string draining = R"({"error":"native_service_draining","status":409})"
                                 "\n";
    std::string answer = testing::rawExchange(command);
    for (int i = 0; answer == draining && i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        answer = testing::rawExchange(command);
    }
    EXPECT_EQ(answer, R"({"error":"native_runtime_required","status":400})"
                      "\n");
}

TEST_F(DrainTest, RefusesAfterPausingWhileAPersonsChoiceIsOpen) {
    world_->pendingChoices = 1;
    RelayRun host(local(), "host");
    host.send("one\n");
    EXPECT_EQ(host.readLine(), "host:one\n");
    EXPECT_EQ(drainRaw(), R"({"error":"native_handover_waiting_choice","status":409})"
                          "\n");
    // The relaying client was paused and resumed; its session goes on.
    host.send("two\n");
    EXPECT_EQ(host.readLine(), "host:two\n");
    // (Ended before the next drain succeeds: a drained client would look for
    // the next instance, and no process stands ready to take this one's place.)
    host.input.write.reset();
    EXPECT_TRUE(host.finish());

    world_->pendingChoices = 0;
    auto answer = drainRaw();
    ASSERT_TRUE(answer.starts_with(R"({"info":)")) << answer;
    EXPECT_TRUE(service_->join());
}

TEST_F(DrainTest, ASessionWhoseClientEndedItsInputInOrderDoesNotHoldTheDrainUp) {
    // The host went away just as the drain began: its end packet crosses the
    // pause, and the session ends before any acknowledgement.
    auto host = relay("host");
    host->write("last\n");
    EXPECT_EQ(host->line(), "host:last\n");
    DrainRequest drain;
    ASSERT_EQ(parseControl(host->control()).first, "pause");
    host->sendEnd();
    ASSERT_EQ(drain.result(), "");
    EXPECT_TRUE(service_->join());
}

TEST_F(DrainTest, WaitsForPendingHostNotificationsBeforeTellingRelaysTheyAreDrained) {
    world_->pendingHostNotifications = 2;
    auto host = relay("host");
    DrainRequest drain;
    auto [type, attempt] = parseControl(host->control());
    ASSERT_EQ(type, "pause");
    host->sendRaw(pauseAck(attempt, 0));
    EXPECT_TRUE(host->quiet(300ms));
    EXPECT_FALSE(drain.done());
    world_->pendingHostNotifications = 0;
    EXPECT_EQ(parseControl(host->control()).first, "drained");
    host->sendRaw(R"({"type":"drainedAck","attempt":")" + attempt + "\"}");
    EXPECT_EQ(drain.result(), "");
}

// Handovers between service processes (the echo service program), reparented
// to this test, which reaps them.
class HandoverProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        fs::create_directories(home_.path() + "/empty-bin");
        ::setenv("PATH", (home_.path() + "/empty-bin").c_str(), 1);
    }
    void TearDown() override {
        auto running = Status(Context::background());
        (void)Stop(Context::background());
        // The stopped instance ends on its own, as a child of this process
        // (the subreaper); its directory goes only once it has ended.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (running && ::kill(static_cast<pid_t>(running->pid), 0) == 0) {
            if (::waitpid(static_cast<pid_t>(running->pid), nullptr, WNOHANG) > 0) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << "the stopped service is still running";
                ::kill(static_cast<pid_t>(running->pid), SIGKILL);
                ::waitpid(static_cast<pid_t>(running->pid), nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    static void reap(int64_t pid) { ::waitpid(static_cast<pid_t>(pid), nullptr, 0); }

    testing::TempHome home_;
};

TEST_F(HandoverProcessTest, MovesARelayedSessionToANewInstanceOfTheSameExecutable) {
    auto first = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    ASSERT_TRUE(first) << first.error().text();
    RelayRun host(Profile{"", home_.path() + "/data", true}, "host");
    host.send("before\n");
    EXPECT_EQ(host.readLine(), "host:before\n");

    auto handed = Handover(Context::background());
    ASSERT_FALSE(handed.error) << handed.error->text();
    EXPECT_NE(handed.info.instanceId, first->instanceId);
    EXPECT_EQ(handed.info.executable, NIMBRA_ECHO_SERVICE);
    reap(first->pid);

    host.send("after\n");
    EXPECT_EQ(host.readLine(), "host:after\n");
    host.input.write.reset();
    EXPECT_TRUE(host.finish());
}

TEST_F(HandoverProcessTest, StartsTheSelectedReleaseAndChecksThatItRuns) {
    std::string release = home_.path() + "/release";
    fs::create_directories(release);
    fs::copy_file(NIMBRA_ECHO_SERVICE, release + "/echo");
    std::ofstream(release + "/native-v2.json") << R"({"releaseId":"2.0.0"})";

    auto first = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(SelectDesiredRelease(release + "/echo", true));
    auto status = Status(Context::background());
    ASSERT_TRUE(status);
    EXPECT_EQ(status->switchState, "restart-required");

    // Any ensure now hands over to the selected release.
    auto ensured = Ensure(Context::background(), Options{});
    ASSERT_TRUE(ensured) << ensured.error().text();
    EXPECT_EQ(ensured->executable, release + "/echo");
    EXPECT_EQ(ensured->releaseId, "2.0.0");
    EXPECT_EQ(ensured->switchState, "current");
    reap(first->pid);
}

TEST_F(HandoverProcessTest, ANewSessionWhoseSwitchIsRefusedIsServedByTheRunningInstance) {
    ::setenv("NIMBRA_ECHO_PENDING_CHOICES", "1", 1);
    auto first = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    ::unsetenv("NIMBRA_ECHO_PENDING_CHOICES");
    ASSERT_TRUE(first) << first.error().text();
    RelayRun open(Profile{"", home_.path() + "/data", true}, "host");
    open.send("w\n");
    EXPECT_EQ(open.readLine(), "host:w\n");
    std::string release = home_.path() + "/release";
    fs::create_directories(release);
    fs::copy_file(NIMBRA_ECHO_SERVICE, release + "/echo");
    std::ofstream(release + "/native-v2.json") << R"({"releaseId":"2.0.0"})";
    ASSERT_TRUE(SelectDesiredRelease(release + "/echo", true));

    // The switch is refused (a person's choice is open): the new session is
    // served all the same, and the switch still waits.
    RelayRun host(Profile{"", home_.path() + "/data", true}, "host");
    host.send("x\n");
    EXPECT_EQ(host.readLine(), "host:x\n");
    open.send("y\n");
    EXPECT_EQ(open.readLine(), "host:y\n");
    auto still = Status(Context::background());
    ASSERT_TRUE(still);
    EXPECT_EQ(still->instanceId, first->instanceId);
    EXPECT_EQ(still->switchState, "restart-required");
    // A restart the person asks for reports the refusal.
    auto handed = Handover(Context::background());
    ASSERT_TRUE(handed.error);
    EXPECT_EQ(handed.error->code(), "native_handover_waiting_choice");
    host.input.write.reset();
    EXPECT_TRUE(host.finish());
    open.input.write.reset();
    EXPECT_TRUE(open.finish());
}

TEST_F(HandoverProcessTest, AnOpenRequestOutlastsTheDrainDeadlineAndTheOldInstanceGoesOn) {
    auto first = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    ASSERT_TRUE(first) << first.error().text();
    RelayRun host(Profile{"", home_.path() + "/data", true}, "host");
    // The echo of a request is no answer to it: request r1 stays open.
    host.send(R"({"id":"r1","method":"history.observe"})"
              "\n");
    EXPECT_EQ(host.readLine(), R"(host:{"id":"r1","method":"history.observe"})"
                               "\n");
    HandoverTimings timings;
    timings.drainDeadline = 400ms;
    auto started = std::chrono::steady_clock::now();
    auto result = HandoverLocked(Context::background(), timings);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code(), "native_handover_waiting_requests");
    EXPECT_EQ(result.info.instanceId, first->instanceId);
    auto still = Status(Context::background());
    ASSERT_TRUE(still);
    EXPECT_EQ(still->instanceId, first->instanceId);
}

TEST_F(HandoverProcessTest, RestartRefusedByAnOpenChoiceKeepsTheOldInstance) {
    ::setenv("NIMBRA_ECHO_PENDING_CHOICES", "1", 1);
    auto first = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    ::unsetenv("NIMBRA_ECHO_PENDING_CHOICES");
    ASSERT_TRUE(first) << first.error().text();
    RelayRun host(Profile{"", home_.path() + "/data", true}, "host");
    host.send("x\n");
    EXPECT_EQ(host.readLine(), "host:x\n");
    auto handed = Handover(Context::background());
    ASSERT_TRUE(handed.error);
    EXPECT_EQ(handed.error->code(), "native_handover_waiting_choice");
    EXPECT_EQ(handed.info.instanceId, first->instanceId);
    host.send("y\n");
    EXPECT_EQ(host.readLine(), "host:y\n");
}

}  // namespace
}  // namespace nimbra::nativebridge
