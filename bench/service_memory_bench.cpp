// The service's resident memory under many hosts: fifty raw JSON-RPC hosts
// ("nimbra integration-mcp", one data directory, a session each) on one
// service, each calling nimbra_local_work_note, _experience_upsert,
// _work_pending, _work_list, _work_get and nimbra_connection_status in turn,
// as fast as the answers come. After NIMBRA_BENCH_WARM_SECONDS (5 unless
// set) of that mix the service's RSS is the start; the same mix then runs
// for NIMBRA_BENCH_SECONDS (30 unless set; 60 for the long run), RSS read
// every second; then the hosts stay connected and idle for 6 s.
//
// Counters: rss_start/rss_peak/rss_idle_MiB (the peak is the highest of the
// samples taken once a second); rss_hwm_MiB, the kernel's high-water mark of
// the service's resident set (VmHWM), from its start to the end of the load,
// which also holds the moments between the samples; idle_over_start (idle RSS over
// the start, aim <= 1.25); growth_first/growth_second_MiB (the highest RSS of
// each half of the load over the highest before it: a growth that levels off
// adds less in the second half than in the first); calls, and the service's
// processor time per call (less disturbed by a busy machine than the count).
// Any failed call aborts the program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "bench_process.h"

namespace {

using namespace nimbra::benchprocess;

constexpr int kHosts = 50;
constexpr auto kIdle = std::chrono::seconds(6);

int setting(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

[[noreturn]] void abortWith(const std::string& why) {
    std::fprintf(stderr, "service_memory_bench: %s\n", why.c_str());
    std::abort();
}

// The running service's pid, from its status answer.
long servicePid(const PrivateHome& home) {
    Child status({binary(), "service", "status", "--json"}, home.env(), true);
    status.closeInput();
    const std::string line = status.readLine();
    (void)status.wait();
    const auto at = line.find(R"("pid":)");
    return at == std::string::npos ? -1 : std::atol(line.c_str() + at + 6);
}

// A memory figure of the process's status file (VmRSS: resident now; VmHWM:
// the highest resident set since it started), in MiB.
double statusMiB(long pid, std::string_view field = "VmRSS:") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field)) return std::atof(line.c_str() + field.size()) / 1024.0;
    return 0;
}

double rssMiB(long pid) { return statusMiB(pid); }

// The processor time the process has used, user and system, in seconds.
double cpuSeconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime
    // are the 14th and 15th of the whole line.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The text member of an answer line, empty when absent.
std::string member(const std::string& line, std::string_view name) {
    const std::string key = "\"" + std::string(name) + "\":\"";
    const auto at = line.find(key);
    if (at == std::string::npos) return "";
    const auto end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

// One host: its relay, its session and its work.
class Host {
public:
    Host(const PrivateHome& home, const std::string& data, int index)
        : child_({binary(), "integration-mcp", "--data-dir", data}, home.env(), true),
          session_("bench-session-" + std::to_string(index)) {
        if (!child_.started()) abortWith("a host did not start");
        child_.write(kInitialize);
        if (!answers(child_.readLine(), "1")) abortWith("no answer to initialize");
        child_.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                     "\n");
        const std::string first = call("nimbra_local_work_note", note("the work begins"));
        work_ = member(first, "workId");
        if (work_.empty()) abortWith("the first note gave no work: " + first);
    }

    // One round of the mix, the k-th.
    void round(int k) {
        const std::string work = R"("workId":")" + work_ + R"(")";
        switch (k % 6) {
            case 0: call("nimbra_local_work_note", note("note " + std::to_string(k) + " of a moderate length")); break;
            case 1:
                call("nimbra_local_experience_upsert", "{" + work + R"(,"title":"method )" + std::to_string(k) +
                                                           R"(","conditions":"when it applies","method":"what was done"})");
                break;
            case 2: call("nimbra_local_work_pending", "{" + work + "}"); break;
            case 3: call("nimbra_local_work_list", "{}"); break;
            case 4: call("nimbra_local_work_get", "{" + work + "}"); break;
            default: call("nimbra_connection_status", "{}"); break;
        }
    }

private:
    std::string note(const std::string& text) const {
        return R"({"host":"codex","sessionId":")" + session_ + R"(","text":")" + text + R"("})";
    }

    std::string call(std::string_view tool, const std::string& arguments) {
        const std::string id = std::to_string(++id_);
        child_.write(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" +
                     std::string(tool) + R"(","arguments":)" + arguments + "}}\n");
        std::string line = child_.readLine();
        if (!answers(line, id) || line.find(R"("isError":true)") != std::string::npos)
            abortWith(std::string(tool) + " failed: " + line);
        return line;
    }

    Child child_;
    std::string session_;
    std::string work_;
    int id_ = 1;
};

void BM_FiftyHostsMixedLoad(benchmark::State& state) {
    const auto warm = std::chrono::seconds(setting("NIMBRA_BENCH_WARM_SECONDS", 5));
    const int seconds = setting("NIMBRA_BENCH_SECONDS", 30);
    for (auto _ : state) {
        PrivateHome home;
        const std::string data = home.root() + "/work";
        {
            std::ofstream id(data + "/nimbra-id.json");
            id << R"({"id":"XQID10000000000000000000000000000"})";
        }
        RunningService service(home);
        if (!service.ok) return state.SkipWithError("the service did not start");
        const long pid = servicePid(home);
        if (pid <= 0) return state.SkipWithError("no service pid");

        // Each host's first note makes its work, one after the other.
        std::vector<std::unique_ptr<Host>> hosts;
        for (int i = 0; i < kHosts; ++i) hosts.push_back(std::make_unique<Host>(home, data, i));

        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
        std::vector<std::thread> threads;
        for (auto& host : hosts)
            threads.emplace_back([&, h = host.get()] {
                for (int k = 0; !stop.load(); ++k) {
                    h->round(k);
                    ++calls;
                }
            });
        std::this_thread::sleep_for(warm);
        const double start = rssMiB(pid);
        const double cpuBefore = cpuSeconds(pid);
        const long callsBefore = calls.load();
        const auto began = Clock::now();
        std::vector<double> samples;
        for (int s = 0; s < seconds; ++s) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            samples.push_back(rssMiB(pid));
        }
        stop = true;
        for (auto& t : threads) t.join();
        // The kernel's own high-water mark: it sees every moment, where the
        // samples above see one a second.
        const double highWater = statusMiB(pid, "VmHWM:");
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        const long made = calls.load() - callsBefore;
        const double cpu = cpuSeconds(pid) - cpuBefore;
        std::this_thread::sleep_for(kIdle);
        const double idle = rssMiB(pid);
        hosts.clear();

        const auto half = samples.begin() + static_cast<long>(samples.size() / 2);
        const double firstPeak = *std::max_element(samples.begin(), half);
        const double secondPeak = *std::max_element(half, samples.end());
        std::string series;
        for (double s : samples) series += " " + std::to_string(static_cast<int>(s));
        std::fprintf(stderr, "service RSS each second (MiB):%s\n", series.c_str());
        state.counters["rss_start_MiB"] = start;
        state.counters["rss_peak_MiB"] = std::max(firstPeak, secondPeak);
        state.counters["rss_idle_MiB"] = idle;
        state.counters["rss_hwm_MiB"] = highWater;
        state.counters["idle_over_start"] = idle / start;
        state.counters["growth_first_MiB"] = firstPeak - start;
        state.counters["growth_second_MiB"] = std::max(0.0, secondPeak - std::max(start, firstPeak));
        state.counters["calls"] = static_cast<double>(made);
        state.counters["service_cpu_us_per_call"] = made > 0 ? cpu * 1e6 / static_cast<double>(made) : 0;
    }
}
BENCHMARK(BM_FiftyHostsMixedLoad)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
