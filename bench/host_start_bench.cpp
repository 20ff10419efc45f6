// What a host pays to start the built nimbra executable as its MCP server while
// the service runs: spawn, initialize, tools/list, one tools/call, exit. Also
// "nimbra help" alone and a bare process start as the floor of this machine.
//
// Each benchmark reports the median of its iterations (median_ms) beside the
// mean; the host start also reports the peak resident memory of the relaying
// process (peak_rss_kib) and the median of its processor time (relay_cpu_ms),
// both from its own rusage.
#include <benchmark/benchmark.h>

#include "bench_process.h"

namespace {

using namespace nimbra::benchprocess;

void reportMedian(benchmark::State& state, const std::vector<double>& seconds) {
    state.counters["median_ms"] = median(seconds) * 1000;
}


// One host session from spawn to exit.
void BM_HostStart(benchmark::State& state) {
    PrivateHome home;
    RunningService service(home);
    if (!service.ok) return state.SkipWithError("the service did not start");
    const std::vector<std::string> args = {binary(), "integration-mcp", "--data-dir", home.root() + "/work"};
    // The first start creates the data directory's profile in the service.
    {
        Child warm(args, home.env(), true);
        warm.write(kInitialize);
        if (!answers(warm.readLine(), "1")) return state.SkipWithError("no answer to initialize");
    }
    std::vector<double> seconds;
    std::vector<double> cpu;
    long peakRss = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        Child host(args, home.env(), true);
        if (!host.started()) return state.SkipWithError("spawn failed");
        host.write(kInitialize);
        if (!answers(host.readLine(), "1")) return state.SkipWithError("no answer to initialize");
        host.write(kListTools);
        if (!answers(host.readLine(), "2")) return state.SkipWithError("no answer to tools/list");
        host.write(kCallTool);
        if (!answers(host.readLine(), "3")) return state.SkipWithError("no answer to tools/call");
        host.closeInput();
        auto exit = host.wait();
        if (exit.code != 0) return state.SkipWithError("the relay failed");
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds.push_back(took.count());
        peakRss = std::max(peakRss, exit.peakRssKib);
        cpu.push_back(exit.cpuSeconds);
    }
    reportMedian(state, seconds);
    state.counters["peak_rss_kib"] = static_cast<double>(peakRss);
    // The relay's own processor time: less disturbed by a busy machine than
    // the elapsed time, which also counts the service and the scheduler.
    state.counters["relay_cpu_ms"] = median(cpu) * 1000;
}
BENCHMARK(BM_HostStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// "nimbra help": process start and one write, no service involved.
void BM_Help(benchmark::State& state) {
    PrivateHome home;
    std::vector<double> seconds;
    for (auto _ : state) {
        auto start = Clock::now();
        if (runToEnd({binary(), "help"}, home.env()) != 0) return state.SkipWithError("help failed");
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds.push_back(took.count());
    }
    reportMedian(state, seconds);
}
BENCHMARK(BM_Help)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// The floor: spawning a program that does nothing.
void BM_SpawnTrue(benchmark::State& state) {
    PrivateHome home;
    std::vector<double> seconds;
    for (auto _ : state) {
        auto start = Clock::now();
        if (runToEnd({"/bin/true"}, home.env()) != 0) return state.SkipWithError("true failed");
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds.push_back(took.count());
    }
    reportMedian(state, seconds);
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
