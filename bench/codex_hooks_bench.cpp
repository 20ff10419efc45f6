// The JSON-RPC client's request round trip with an echoing child, and the
// whole Codex hook adoption dialogue (start, handshake, config read, two
// listings, one batch write, close) against the fake app server.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "native/installation/installation_codex_hooks.h"
#include "native/watch/watch_driver_rpc.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

const std::string kFake = std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex";

struct Scratch {
    std::string dir;
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
        for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
            ::setenv(name, dir.c_str(), 1);
        ::setenv("CODEX_HOME", (dir + "/codex").c_str(), 1);
    }
    ~Scratch() { std::filesystem::remove_all(dir); }
};

void BM_WatchRPCRoundTrip(benchmark::State& state) {
    Scratch scratch;
    WatchRPC::Options options;
    options.command = kFake;
    options.args = {"app-server"};
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    WatchRPC rpc(options);
    auto ctx = Context::background();
    protocol::Object params{{"text", std::string(200, 'x')}};
    for (auto _ : state) {
        auto reply = rpc.request(ctx, "echo", params);
        if (!reply) state.SkipWithError(reply.error().text().c_str());
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(BM_WatchRPCRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_CodexHookAdoption(benchmark::State& state) {
    Scratch scratch;
    const std::string home = scratch.dir + "/codex-home";
    std::filesystem::create_directories(home);
    const std::string hookPath = home + "/hooks.json";
    const char* events[][2] = {{"userPromptSubmit", "UserPromptSubmit"}, {"postToolUse", "PostToolUse"}, {"stop", "Stop"}};
    protocol::Object group;
    protocol::Array hooks;
    for (const auto& event : events) {
        std::string command = "'/n/node' '/r/hook.mjs' '" + std::string(event[1]) + "'";
        group[event[1]] = protocol::Object{
            {"hooks", protocol::Array{protocol::Object{{"type", "command"}, {"timeout", 30}, {"command", command}}}}};
        hooks.push_back(protocol::Object{{"eventName", event[0]}, {"source", "user"}, {"handlerType", "command"},
                                         {"isManaged", false}, {"sourcePath", hookPath}, {"command", command},
                                         {"key", std::string("k-") + event[0]}, {"currentHash", "h"},
                                         {"enabled", true}, {"trustStatus", "untrusted"}});
    }
    const std::string scenario = *protocol::Encode(protocol::Value(protocol::Object{{"hooks", hooks}}));
    const std::string scenarioPath = scratch.dir + "/scenario.json";
    ::setenv("FAKE_CODEX_SCENARIO", scenarioPath.c_str(), 1);
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(scenarioPath, std::ios::trunc) << scenario;
        state.ResumeTiming();
        std::vector<ManagedCodexHookTrust> tracked;
        auto outcome = adoptCodexHooks(Context::background(), kFake, hookPath, protocol::Value(group), {}, tracked);
        if (outcome.status != "trusted") state.SkipWithError(outcome.status.c_str());
    }
    ::unsetenv("FAKE_CODEX_SCENARIO");
}
BENCHMARK(BM_CodexHookAdoption)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
