// A host's start of nimbra against the same start of the official TypeScript
// MCP SDK's server serving the same tools (the tool list and the tool result
// nimbra served, from the SDK version the end-to-end tests pin): spawn,
// initialize, tools/list, one tools/call, exit. The two alternate in 11 pairs
// within one run, so both meet the same load; the ratio of the medians is
// the figure (sdk_over_nimbra).
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench_process.h"

namespace {

using namespace nimbra::benchprocess;


struct Session {
    bool ok = false;
    double seconds = 0;
    std::string list;  // the tools/list answer
    std::string call;  // the tools/call answer
};

// One host session from spawn to exit.
Session runSession(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Session out;
    auto start = Clock::now();
    Child host(args, env, true);
    if (!host.started()) return out;
    host.write(kInitialize);
    if (!answers(host.readLine(), "1")) return out;
    host.write(kListTools);
    out.list = host.readLine();
    if (!answers(out.list, "2")) return out;
    host.write(kCallTool);
    out.call = host.readLine();
    if (!answers(out.call, "3")) return out;
    host.closeInput();
    if (host.wait().code != 0) return out;
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.ok = true;
    return out;
}

std::size_t countOf(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    return static_cast<bool>(file.flush());
}

void BM_AgainstSdkServer(benchmark::State& state) {
    PrivateHome home;
    RunningService service(home);
    if (!service.ok) return state.SkipWithError("the service did not start");
    const std::vector<std::string> nimbra = {binary(), "integration-mcp", "--data-dir", home.root() + "/work"};
    // The first start creates the data directory's profile in the service;
    // its answers are what the SDK server serves.
    Session first = runSession(nimbra, home.env());
    if (!first.ok) return state.SkipWithError("nimbra did not answer");
    const std::string list = home.root() + "/tools-list.json";
    const std::string call = home.root() + "/tools-call.json";
    if (!writeFile(list, first.list) || !writeFile(call, first.call))
        return state.SkipWithError("cannot write the served answers");
    const std::vector<std::string> sdk = {NIMBRA_NODE, NIMBRA_SOURCE_DIR "/bench/sdk_server.mjs",
                                          NIMBRA_SOURCE_DIR "/tests/e2e/node_modules", list, call};
    if (!runSession(sdk, home.env()).ok)
        return state.SkipWithError("the SDK server did not answer (run scripts/install-deps)");

    std::vector<double> ours;
    std::vector<double> theirs;
    bool sdkFirst = false;
    for (auto _ : state) {
        // Each pair alternates which goes first.
        for (int side = 0; side < 2; ++side) {
            const bool isSdk = (side == 0) == sdkFirst;
            Session s = runSession(isSdk ? sdk : nimbra, home.env());
            if (!s.ok) return state.SkipWithError(isSdk ? "the SDK server failed" : "nimbra failed");
            (isSdk ? theirs : ours).push_back(s.seconds);
        }
        sdkFirst = !sdkFirst;
        state.SetIterationTime(ours.back());
    }
    state.counters["nimbra_median_ms"] = median(ours) * 1000;
    state.counters["sdk_median_ms"] = median(theirs) * 1000;
    state.counters["sdk_over_nimbra"] = median(theirs) / median(ours);
    state.counters["tools"] = static_cast<double>(countOf(first.list, "\"inputSchema\""));
}
BENCHMARK(BM_AgainstSdkServer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(11);

}  // namespace

BENCHMARK_MAIN();
