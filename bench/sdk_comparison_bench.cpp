// A host's start of nimbra against the same start of the official TypeScript
// MCP SDK's server serving the same tools (the tool list and the tool result
// nimbra served, from the SDK version the end-to-end tests pin): spawn,
// initialize, tools/list, one tools/call, exit. The two alternate in 21 pairs
// within one run, so both meet the same load; the ratios of the medians are
// the figures: through the exit (sdk_over_nimbra) and to the answer of the
// tools/call (sdk_over_nimbra_to_answer, the host's first call answered). Both of nimbra's starts are measured: the
// local server (integration-mcp) and a host bound to the service
// (native --config, the full tool list); for each, the service's processor
// time per start and the phases of a start are reported too.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "bench_process.h"

namespace {

using namespace nimbra::benchprocess;

struct Session {
    bool ok = false;
    double seconds = 0;
    // spawn → initialize answer, tools/list, tools/call, input closed → reaped
    double phases[4] = {};
    std::string list;  // the tools/list answer
    std::string call;  // the tools/call answer
};

// One host session from spawn to exit.
Session runSession(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Session out;
    auto start = Clock::now();
    auto mark = start;
    auto phase = [&](int i) {
        auto now = Clock::now();
        out.phases[i] = std::chrono::duration<double>(now - mark).count();
        mark = now;
    };
    Child host(args, env, true);
    if (!host.started()) return out;
    host.write(kInitialize);
    if (!answers(host.readLine(), "1")) return out;
    phase(0);
    host.write(kListTools);
    out.list = host.readLine();
    if (!answers(out.list, "2")) return out;
    phase(1);
    host.write(kCallTool);
    out.call = host.readLine();
    if (!answers(out.call, "3")) return out;
    phase(2);
    host.closeInput();
    if (host.wait().code != 0) return out;
    phase(3);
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

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The service's pid, from the status its own command prints.
long servicePid(const PrivateHome& home) {
    Child status({binary(), "service", "status", "--json"}, home.env(), true);
    status.closeInput();
    std::string line = status.readLine();
    (void)status.wait();
    auto at = line.find("\"pid\":");
    return at == std::string::npos ? 0 : std::atol(line.c_str() + at + 6);
}

// The processor time the process has used so far (user and system).
double cpuSeconds(long pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i < 14 && fields >> field; ++i) {
    }
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The service bound host's configuration: an endpoint nobody serves, which a
// start never reaches.
std::string writeConfiguration(const PrivateHome& home) {
    const std::string path = home.root() + "/nimbra.json";
    writeFile(path, R"({"version":2,"endpoint":"https://service.test","website":"https://www.service.test",)"
                    R"("dataDirectory":")" +
                        home.root() +
                        R"(/configured","trustedKeys":{"k1":{"kid":"k1","publicKeyPem":)"
                        R"("-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAmL7/HRlVZ9uOzkCo8r/8o8an0DChSu+fDiplAz78TOo=)"
                        R"(\n-----END PUBLIC KEY-----\n","notBefore":0,"notAfter":4102444800,"revoked":false}}})");
    return path;
}

constexpr int kCpuStarts = 50;

void compare(benchmark::State& state, bool configured) {
    PrivateHome home;
    RunningService service(home);
    if (!service.ok) return state.SkipWithError("the service did not start");
    const long pid = servicePid(home);
    if (pid <= 0) return state.SkipWithError("the service's pid is unknown");
    const std::vector<std::string> nimbra =
        configured ? std::vector<std::string>{binary(), "native", "--config", writeConfiguration(home)}
                   : std::vector<std::string>{binary(), "integration-mcp", "--data-dir", home.root() + "/work"};
    // The first start creates the profile in the service; its answers are
    // what the SDK server serves.
    Session first = runSession(nimbra, home.env());
    if (!first.ok) return state.SkipWithError("nimbra did not answer");
    const std::string list = home.root() + "/tools-list.json";
    const std::string call = home.root() + "/tools-call.json";
    if (!writeFile(list, first.list) || !writeFile(call, first.call))
        return state.SkipWithError("cannot write the served answers");
    const std::vector<std::string> sdk = {NIMBRA_NODE, NIMBRA_SOURCE_DIR "/bench/sdk_server.mjs",
                                          NIMBRA_SOURCE_DIR "/tests/e2e/node_modules", list, call};
    // The private home's environment holds no NODE_EXTRA_CA_CERTS, which some
    // shells set and which slows every node start.
    if (!runSession(sdk, home.env()).ok)
        return state.SkipWithError("the SDK server did not answer (run scripts/install-deps)");

    std::vector<double> ours;
    std::vector<double> theirs;
    // Spawn to the answer of the tools/call, the first call's answer.
    std::vector<double> oursToAnswer;
    std::vector<double> theirsToAnswer;
    std::vector<double> phases[4];
    std::vector<double> sdkList;
    bool sdkFirst = false;
    for (auto _ : state) {
        // Each pair alternates which goes first.
        for (int side = 0; side < 2; ++side) {
            const bool isSdk = (side == 0) == sdkFirst;
            Session s = runSession(isSdk ? sdk : nimbra, home.env());
            if (!s.ok) return state.SkipWithError(isSdk ? "the SDK server failed" : "nimbra failed");
            if (isSdk)
                sdkList.push_back(s.phases[1]);
            else
                for (int i = 0; i < 4; ++i) phases[i].push_back(s.phases[i]);
            (isSdk ? theirsToAnswer : oursToAnswer).push_back(s.phases[0] + s.phases[1] + s.phases[2]);
            (isSdk ? theirs : ours).push_back(s.seconds);
        }
        sdkFirst = !sdkFirst;
        state.SetIterationTime(ours.back());
    }
    state.counters["nimbra_median_ms"] = median(ours) * 1000;
    state.counters["sdk_median_ms"] = median(theirs) * 1000;
    state.counters["sdk_over_nimbra"] = median(theirs) / median(ours);
    state.counters["nimbra_answer_ms"] = median(oursToAnswer) * 1000;
    state.counters["sdk_answer_ms"] = median(theirsToAnswer) * 1000;
    state.counters["sdk_over_nimbra_to_answer"] = median(theirsToAnswer) / median(oursToAnswer);
    state.counters["tools"] = static_cast<double>(countOf(first.list, "\"inputSchema\""));
    state.counters["list_bytes"] = static_cast<double>(first.list.size());
    // The service's processor time is counted in 10 ms ticks: its figure is
    // the mean over a series of starts after the pairs.
    const double cpuBefore = cpuSeconds(pid);
    for (int i = 0; i < kCpuStarts; ++i)
        if (!runSession(nimbra, home.env()).ok) return state.SkipWithError("nimbra failed");
    state.counters["service_cpu_ms"] = (cpuSeconds(pid) - cpuBefore) * 1000 / kCpuStarts;
    const char* names[4] = {"initialize_ms", "list_ms", "call_ms", "reap_ms"};
    for (int i = 0; i < 4; ++i) state.counters[names[i]] = median(phases[i]) * 1000;
    // The same list from the SDK server, which writes it straight to its pipe.
    state.counters["sdk_list_ms"] = median(sdkList) * 1000;
}

void BM_AgainstSdkServer(benchmark::State& state) { compare(state, false); }
BENCHMARK(BM_AgainstSdkServer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

void BM_NativeAgainstSdkServer(benchmark::State& state) { compare(state, true); }
BENCHMARK(BM_NativeAgainstSdkServer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace

BENCHMARK_MAIN();
