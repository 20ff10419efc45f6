// The host session transport on an MCP session over an in-memory pipe, with
// a directory that has a real identity: which notices reach the worker, the
// diagnostics the host gets back, and the count of notices in flight.
#include "native/host/host_session.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <mutex>
#include <thread>

#include "mcp/server.h"
#include "native/history/history_test_support.h"

namespace nimbra::native {
namespace {

using protocol::Value;

class HostSession : public test::HistoryFixture {
protected:
    HostSession()
        : server_({"nimbra-test", std::nullopt, "0.0.1"}, mcp::ServerOptions{.log = [](std::string_view) {}}) {}

    ~HostSession() override { stop(); }

    // Starts the session; complete answers every notice the worker takes.
    void start(std::function<Result<Value>(const std::string& host, const std::string& session)> complete) {
        transport_ = std::make_unique<HostSessionTransport>(
            store_, notices_,
            [this, complete](const Context& call, const ChoiceScope& scope, const std::string& host,
                             const std::string& session) -> Result<Value> {
                EXPECT_EQ(scope.Owner, owner_);
                {
                    std::lock_guard lock(mu_);
                    calls_.push_back(host + "/" + session);
                    inFlightAtCall_ = notices_.load();
                }
                if (transportCall_) return transportCall_(call);
                return complete(host, session);
            },
            Context::background());
        auto [client, serverEnd] = mcp::memoryPipe();
        client_ = std::move(client);
        serverEnd_ = std::move(serverEnd);
        lines_ = std::make_unique<mcp::LineReader>(*client_);
        session_ = server_.connect(*serverEnd_, transport_->wrap({}));
    }
    void stop() {
        if (transport_) transport_->close();
        session_.reset();
        transport_.reset();
    }

    void send(const std::string& line) { ASSERT_TRUE(client_->write(line + "\n")); }
    void notice(const std::string& params) {
        send(R"({"jsonrpc":"2.0","method":"notifications/nimbra/host-session-complete","params":)" + params + "}");
    }
    std::string params(const std::string& id, const std::string& session = "s1") {
        return R"({"nimbraId":")" + id + R"(","host":"codex","sessionId":")" + session + "\"}";
    }
    std::string next() {
        auto line = lines_->next();
        return line && line->kind == mcp::LineReader::Line::Kind::Text ? line->text : std::string();
    }
    // A request answered after everything sent before it was read.
    std::string ping(int id) {
        send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping"})");
        return next();
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    static std::string diagnostic(std::string_view code) {
        return R"({"jsonrpc":"2.0","method":"notifications/nimbra/host-diagnostic","params":{"code":")" +
               std::string(code) + "\"}}";
    }

    mcp::Server server_;
    std::atomic<int64_t> notices_{0};
    std::unique_ptr<HostSessionTransport> transport_;
    std::unique_ptr<mcp::MemoryStream> client_;
    std::unique_ptr<mcp::MemoryStream> serverEnd_;
    std::unique_ptr<mcp::LineReader> lines_;
    std::unique_ptr<mcp::Session> session_;
    std::mutex mu_;
    std::vector<std::string> calls_;
    int64_t inFlightAtCall_ = -1;
    std::function<Result<Value>(const Context& call)> transportCall_;
};

TEST_F(HostSession, RejectedNoticesAreAnsweredWithADiagnosticOnly) {
    start([](const std::string&, const std::string&) -> Result<Value> { return Value(); });
    // 512 units of three bytes each in the host, the rest of the bytes in the session id.
    std::string host;
    for (int i = 0; i < 512; ++i) host += "\xE4\xB8\xAD";
    const std::string padded = R"({"nimbraId":")" + owner_ + R"(","host":")" + host + R"(","sessionId":")";
    const std::string fits = padded + std::string(2048 - padded.size() - 2, 's') + "\"}";
    const std::string over = padded + std::string(2049 - padded.size() - 2, 's') + "\"}";
    const struct {
        const char* name;
        std::string params;
        std::string code;
    } cases[] = {
        {"an unknown member", R"({"nimbraId":")" + owner_ + R"(","host":"codex","sessionId":"s1","x":1})",
         "native_host_request_invalid"},
        {"2,049 bytes", over, "native_host_request_invalid"},
        {"an empty host", R"({"nimbraId":")" + owner_ + R"(","host":"","sessionId":"s1"})",
         "native_host_request_invalid"},
        {"513 units", params(owner_, std::string(513, 's')), "native_host_request_invalid"},
        {"not an object", "[]", "native_host_request_invalid"},
        {"another identity", params("XQID10000000000000000000000000"), "native_connection_selection_changed"},
    };
    for (const auto& c : cases) {
        notice(c.params);
        EXPECT_EQ(next(), diagnostic(c.code)) << c.name;
        EXPECT_EQ(notices_.load(), 0) << c.name;
    }
    // 2,048 bytes and 512 units pass.
    notice(fits);
    notice(params(owner_, std::string(512, 's')));
    EXPECT_EQ(ping(1), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    for (int i = 0; i < 200 && calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop();
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(notices_.load(), 0);
}

TEST_F(HostSession, ASessionWithoutNoticesStartsNoThreadOfTheTransport) {
    auto threads = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                             std::filesystem::directory_iterator());
    };
    const auto before = threads();
    start([](const std::string&, const std::string&) -> Result<Value> { return Value(); });
    EXPECT_EQ(ping(1), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // The session's own reader, and neither the worker nor the sender.
    EXPECT_LE(threads(), before + 1);
    stop();
    EXPECT_EQ(notices_.load(), 0);
}

TEST_F(HostSession, AnAcceptedNoticeIsCountedUntilItsCallReturns) {
    start([](const std::string&, const std::string&) -> Result<Value> {
        return fail("native_private_sync_unavailable", 409);
    });
    // A request of that name is the server's to answer.
    send(R"({"jsonrpc":"2.0","id":7,"method":"notifications/nimbra/host-session-complete","params":{}})");
    EXPECT_NE(next().find(R"("id":7,"error")"), std::string::npos);
    notice(params(owner_));
    EXPECT_EQ(next(), diagnostic("native_private_sync_unavailable"));
    EXPECT_EQ(calls(), std::vector<std::string>{"codex/s1"});
    EXPECT_EQ(inFlightAtCall_, 1);
    // Settled right after the diagnostic, without closing the session.
    for (int i = 0; i < 200 && notices_.load() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(notices_.load(), 0);
}

TEST_F(HostSession, ClosingDropsQueuedNoticesAndKeepsTheCountExact) {
    // The first call runs until the transport closes; the others stay queued.
    transportCall_ = [](const Context& call) -> Result<Value> {
        while (!call.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return fail("native_runtime_closed", 409);
    };
    start([](const std::string&, const std::string&) -> Result<Value> { return Value(); });
    for (int i = 0; i < 5; ++i) notice(params(owner_, "s" + std::to_string(i)));
    EXPECT_EQ(ping(1), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    EXPECT_EQ(notices_.load(), 5);
    for (int i = 0; i < 200 && calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    transport_->close();
    EXPECT_EQ(calls(), std::vector<std::string>{"codex/s0"});
    EXPECT_EQ(notices_.load(), 0);
    // Nothing is reported for a call cut off by the close.
    EXPECT_EQ(ping(2), R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

}  // namespace
}  // namespace nimbra::native
