// The integration pack of the local-only server: the whole tools/list of that
// server, one /Nimbra open on an initialized directory, and the connection
// status of a saved profile with 32 targets and 128 scopes. Each menu and
// status call is a full tools/call round trip over the in-memory stream.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/server.h"
#include "native/initialization/initialization_flow.h"
#include "native/integration/integration_connection.h"
#include "native/integration/integration_menu.h"
#include "native/server/tool_server.h"

namespace {

using namespace nimbra;

// A fresh data directory, removed afterwards.
struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-pack-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// A session of the local-only tool server on dir.
class Rig {
public:
    explicit Rig(const std::string& dir) {
        auto server = native::newLocalToolServer(*native::NewStore(dir, ""));
        if (!server) std::abort();
        server_ = std::move(*server);
        auto [client, end] = mcp::memoryPipe();
        client_ = std::move(client);
        end_ = std::move(end);
        session_ = server_->server().connect(*end_);
        lines_ = std::make_unique<mcp::LineReader>(*client_);
        roundTrip(
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})");
        (void)client_->write("{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n");
    }
    ~Rig() {
        session_.reset();
        client_->close();
        server_->Close();
    }
    std::size_t roundTrip(std::string line) {
        line.push_back('\n');
        if (!client_->write(line)) std::abort();
        auto answer = lines_->next();
        if (!answer || answer->kind != mcp::LineReader::Line::Kind::Text) std::abort();
        if (answer->text.find("\"isError\":true") != std::string::npos) std::abort();
        return answer->text.size();
    }

private:
    std::unique_ptr<native::ToolServer> server_;
    std::unique_ptr<mcp::MemoryStream> client_;
    std::unique_ptr<mcp::MemoryStream> end_;
    std::unique_ptr<mcp::Session> session_;
    std::unique_ptr<mcp::LineReader> lines_;
};

void initialize(const std::string& dir) {
    auto made = native::Initialize(Context::background(), *native::NewStore(dir, ""), true, std::nullopt,
                                   native::InitializationInput{});
    if (!made) std::abort();
}

void BM_LocalToolsList(benchmark::State& state) {
    Directory dir;
    Rig rig(dir.path);
    std::size_t bytes = 0;
    for (auto _ : state) bytes = rig.roundTrip(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LocalToolsList)->Unit(benchmark::kMicrosecond);

void BM_CommandOpen(benchmark::State& state) {
    Directory dir;
    initialize(dir.path);
    Rig rig(dir.path);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = rig.roundTrip(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"nimbra_command","arguments":{"command":"open"}}})");
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CommandOpen)->Unit(benchmark::kMicrosecond);

// The menu's own work, without the MCP round trip.
void BM_IntegrationCommandOpen(benchmark::State& state) {
    Directory dir;
    initialize(dir.path);
    auto store = *native::NewStore(dir.path, "");
    for (auto _ : state) {
        auto surface = native::IntegrationCommand(Context::background(), store, "open", "", 0);
        if (!surface) state.SkipWithError(surface.error().text().c_str());
        benchmark::DoNotOptimize(surface);
    }
}
BENCHMARK(BM_IntegrationCommandOpen)->Unit(benchmark::kMicrosecond);

// The profile with the most targets and scopes its schema allows.
std::string fullProfile() {
    std::string targets, scopes;
    for (int i = 0; i < 32; ++i) {
        if (i) targets += ",";
        targets += R"({"id":"target-)" + std::to_string(i) + R"(","kind":")" + (i == 0 ? "official" : "hub") +
                   R"(","endpoint":"https://hub)" + std::to_string(i) + R"(.example/api"})";
    }
    for (int i = 0; i < 128; ++i) {
        if (i) scopes += ",";
        scopes +=
            R"({"id":"scope-)" + std::to_string(i) + R"(","targetId":"target-)" + std::to_string(i % 32) +
            R"(","action":"proof","recipient":"reviewer","purpose":"private review","visibleFields":["title","summary"],"expiresAt":"2099-01-01T00:00:00Z"})";
    }
    return R"({"version":1,"capabilityProfile":"l3-foundation","targets":[)" + targets + R"(],"scopes":[)" + scopes +
           R"(],"audit":[{"at":"2026-01-01T00:00:00Z","action":"profile-created"}]})";
}

void BM_ConnectionStatusFullProfile(benchmark::State& state) {
    Directory dir;
    initialize(dir.path);
    std::ofstream(dir.path + "/" + std::string(native::kConnectionProfileFile)) << fullProfile();
    auto store = *native::NewStore(dir.path, "");
    for (auto _ : state) {
        auto status = native::IntegrationConnectionStatus(Context::background(), store);
        if (!status) state.SkipWithError(status.error().text().c_str());
        benchmark::DoNotOptimize(status);
    }
}
BENCHMARK(BM_ConnectionStatusFullProfile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
