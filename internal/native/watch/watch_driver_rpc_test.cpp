// The JSON-RPC client against the scripted fake app server: ids and reply
// matching, errors, the child's own requests, notifications, line limits,
// time-outs, cancellation, a child that dies, floods or ignores SIGTERM, and
// a write to a dead child that must not kill the test process.
#include "native/watch/watch_driver_rpc.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using test::readFile;
using test::TempDir;
using test::writeFile;

const std::string kFake = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex";

std::string code(const fault::Error& e) { return std::string(e.code()); }

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

class WatchRPCTest : public ::testing::Test {
protected:
    WatchRPC::Options options(std::string scenario) {
        writeFile(dir_ / "scenario.json", scenario);
        WatchRPC::Options o;
        o.command = kFake;
        o.args = {"app-server"};
        o.cwd = dir_.path();
        o.env = std::vector<std::string>{"FAKE_CODEX_SCENARIO=" + dir_ / "scenario.json",
                                         "FAKE_CODEX_LOG=" + dir_ / "log", "HOME=" + dir_.path(),
                                         "CODEX_HOME=" + dir_ / "codex", "PATH=/usr/bin:/bin"};
        o.shutdownStep = 300ms;
        return o;
    }
    std::vector<protocol::Value> logged() {
        std::vector<protocol::Value> lines;
        std::string text = readFile(dir_ / "log");
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(*protocol::Parse(text.substr(start, end - start)));
        return lines;
    }
    TempDir dir_;
};

TEST_F(WatchRPCTest, IdsCountFromOneAndRepliesMatchByExactIdText) {
    WatchRPC rpc(options(R"({"script": {
        "first": [],
        "second": [{"send": {"id": 1.0, "result": {"wrong": true}}}, {"send": {"id": null, "result": {}}},
                   {"send": {"id": "2", "result": {"which": "second"}}},
                   {"send": {"id": 1, "result": {"which": "first"}}}]}})"));
    auto ctx = Context::background();
    auto first = std::async(std::launch::async, [&] { return rpc.request(ctx, "first", protocol::Object{}); });
    while (logged().empty()) std::this_thread::sleep_for(10ms);
    auto second = rpc.request(ctx, "second", protocol::Object{});
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second->findString("which"), "second");
    auto firstResult = first.get();
    ASSERT_TRUE(firstResult);
    EXPECT_EQ(*firstResult->findString("which"), "first");
    auto lines = logged();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(*protocol::Encode(lines[0]), R"({"id":1,"method":"first","params":{}})");
    EXPECT_EQ(lines[1].find("id")->number().text, "2");
}

TEST_F(WatchRPCTest, ErrorsChildRequestsAndNotifications) {
    std::vector<std::string> notes;
    auto o = options(R"({"script": {
        "both": [{"send": {"id": "$id", "result": {}, "error": {"code": 1, "message": "no"}}}],
        "array": [{"send": {"id": "$id", "result": [1], "error": null}}],
        "ask": [{"send": {"id": 7, "method": "item/approve", "params": {}}},
                {"send": {"method": "note", "params": {"n": 1}}},
                {"send": {"id": "$id", "method": "", "result": {"ok": true}}}]}})");
    o.onMessage = [&](const protocol::Value& m) { notes.push_back(*m.findString("method")); };
    WatchRPC rpc(o);
    auto ctx = Context::background();
    auto both = rpc.request(ctx, "both", protocol::Object{});
    ASSERT_FALSE(both);
    EXPECT_EQ(code(both.error()), "host_rpc_failed");
    auto array = rpc.request(ctx, "array", protocol::Object{});
    ASSERT_TRUE(array);
    EXPECT_TRUE(array->isNull());
    auto ask = rpc.request(ctx, "ask", protocol::Object{});
    ASSERT_TRUE(ask) << ask.error().text();
    EXPECT_TRUE(ask->find("ok")->asBool());
    EXPECT_EQ(notes, std::vector<std::string>{"note"});
    EXPECT_TRUE(rpc.close(ctx));  // the child has read all it was sent
    auto lines = logged();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(*protocol::Encode(lines[3]),
              R"({"error":{"code":-32601,"message":"Not available in this scoped reader"},"id":7})");
}

TEST_F(WatchRPCTest, CarriageReturnsAndBlankLinesAreDroppedAndBadLinesFail) {
    WatchRPC rpc(options(R"({"script": {
        "crlf": [{"raw": "\r\n   \n{\"id\":1,\"result\":{\"cr\":true}}\r\n"}],
        "bad": [{"raw": "[1]\n"}, {"sleep": 5}]}})"));
    auto ctx = Context::background();
    auto crlf = rpc.request(ctx, "crlf", protocol::Object{});
    ASSERT_TRUE(crlf) << crlf.error().text();
    EXPECT_TRUE(crlf->find("cr")->asBool());
    EXPECT_EQ(code(rpc.request(ctx, "bad", protocol::Object{}).error()), "host_protocol_invalid");
}

TEST_F(WatchRPCTest, LineLimitsBothWays) {
    std::atomic<int> big = 0;
    auto o = options(R"({"script": {
        "fits": [{"bigline": 1048576}, {"send": {"id": "$id", "result": {}}}],
        "flood": [{"bigline": 1048577}, {"sleep": 5}]}})");
    o.onMessage = [&](const protocol::Value&) { ++big; };
    std::atomic<int> disconnects = 0;
    o.onDisconnect = [&] { ++disconnects; };
    WatchRPC rpc(o);
    auto ctx = Context::background();
    EXPECT_EQ(code(rpc.send(protocol::Object{}).error()), "host_disconnected");  // not started yet
    ASSERT_TRUE(rpc.request(ctx, "fits", protocol::Object{}));
    EXPECT_EQ(big, 1);

    protocol::Object fits;  // {"p":"..."} is 8 bytes around the text
    fits["p"] = std::string(1048575 - 8, 'y');
    EXPECT_TRUE(rpc.send(fits));
    fits["p"] = std::string(1048576 - 8, 'y');
    EXPECT_EQ(code(rpc.send(fits).error()), "host_frame_too_large");

    pid_t pid = rpc.pid();
    auto flood = rpc.request(ctx, "flood", protocol::Object{});
    ASSERT_FALSE(flood);
    EXPECT_EQ(code(flood.error()), "host_frame_too_large");
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(pid));  // SIGTERM sent and reaped
    EXPECT_EQ(code(rpc.request(ctx, "fits", protocol::Object{}).error()), "host_disconnected");
    EXPECT_EQ(disconnects, 1);
}

TEST_F(WatchRPCTest, AChildThatDiesFailsPendingRequestsOnce) {
    std::atomic<int> disconnects = 0;
    auto o = options(R"({"script": {"die": [{"exit": 3}]}})");
    o.onDisconnect = [&] { ++disconnects; };
    WatchRPC rpc(o);
    auto ctx = Context::background();
    EXPECT_EQ(code(rpc.request(ctx, "die", protocol::Object{}).error()), "host_disconnected");
    EXPECT_EQ(code(rpc.request(ctx, "echo", protocol::Object{}).error()), "host_disconnected");
    // Pending requests hear of the failure before onDisconnect runs.
    for (int i = 0; i < 200 && disconnects == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(disconnects, 1);
    EXPECT_TRUE(rpc.close(ctx));
    EXPECT_EQ(disconnects, 1);
}

TEST_F(WatchRPCTest, AMissingProgramLeavesTheClientIdle) {
    auto o = options("{}");
    o.command = dir_ / "bin/codex";
    WatchRPC rpc(o);
    auto ctx = Context::background();
    EXPECT_EQ(code(rpc.request(ctx, "echo", protocol::Object{}).error()), "host_process_failed");
    std::filesystem::create_directories(dir_ / "bin");
    std::filesystem::copy_file(kFake, dir_ / "bin/codex");
    auto echoed = rpc.request(ctx, "echo", protocol::Object{{"a", 1}});
    ASSERT_TRUE(echoed) << echoed.error().text();
    EXPECT_EQ(*protocol::Encode(*echoed), R"({"a":1})");
}

TEST_F(WatchRPCTest, TimeOutsAndCancellation) {
    auto o = options(R"({"script": {"silent": []}})");
    o.requestTimeout = 1500ms;
    WatchRPC rpc(o);
    auto ctx = Context::background();
    EXPECT_EQ(code(rpc.request(ctx, "silent", protocol::Object{}).error()), "host_rpc_unknown");
    auto cancelled = ctx.child();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        cancelled.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(code(rpc.request(cancelled, "silent", protocol::Object{}).error()), "host_rpc_unknown");
    // Before the request's own time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
    canceller.join();
    EXPECT_TRUE(rpc.request(ctx, "echo", protocol::Object{}));  // late replies were dropped
}

TEST_F(WatchRPCTest, CloseIsOnceAndBoundedAndTheDestructorReapsAStubbornChild) {
    {
        WatchRPC idle(options("{}"));
        EXPECT_TRUE(idle.close(Context::background()));
        EXPECT_TRUE(idle.close(Context::background()));
        EXPECT_EQ(code(idle.request(Context::background(), "echo", protocol::Object{}).error()), "host_disconnected");
    }
    pid_t pid;
    {
        WatchRPC rpc(options(R"({"ignoreTerm": true})"));
        ASSERT_TRUE(rpc.request(Context::background(), "echo", protocol::Object{}));
        pid = rpc.pid();
        auto impatient = Context::background();
        impatient.cancel();
        EXPECT_EQ(code(rpc.close(impatient).error()), "host_process_shutdown_unconfirmed");
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(code(rpc.close(Context::background()).error()), "host_process_shutdown_unconfirmed");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
        EXPECT_TRUE(alive(pid));  // nothing after SIGTERM
    }
    EXPECT_FALSE(alive(pid));
}

TEST_F(WatchRPCTest, AWriteToADeadChildIsAnErrorNotASignal) {
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &old);
    auto o = options("{}");
    o.command = "/bin/true";
    o.args = {};
    WatchRPC rpc(o);
    protocol::Object params;
    params["p"] = std::string(1000000, 'z');  // far more than a pipe holds
    auto result = rpc.request(Context::background(), "x", params);
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(code(result.error()), "host_disconnected");
}

}  // namespace
}  // namespace nimbra::native
