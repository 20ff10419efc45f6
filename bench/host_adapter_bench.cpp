// What a host pays for one run of the observation hook while the service
// runs: node starting the Claude Code hook of the source tree with the built
// executable, one PostToolUse event on standard input, exit. Beside it node's
// own start with an empty module, the floor the hook's cost is measured
// against, and a Stop whose transcript holds 10 MiB already read and 100 KiB
// appended since (the session selected for the archive), against the same
// 100 KiB appended to a transcript that is new: equal figures mean only the
// new part is read.
//
// Each benchmark reports the median of its iterations (median_ms) and the
// hook process's own processor time (cpu_ms); BM_HookOverNode alternates bare
// `node -e 0` and the hook and reports what the hook costs beyond node, and
// BM_HookOverRequire the hook against the same hook on node's own require.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench_process.h"

namespace {

using namespace nimbra::benchprocess;

// The hook of the source tree, unless NIMBRA_BENCH_HOOK names another copy
// (to compare two versions of the adapters in the same minutes).
std::string hookPath() {
    const char* other = std::getenv("NIMBRA_BENCH_HOOK");
    return other && *other ? other : std::string(NIMBRA_SOURCE_DIR) + "/release/host-adapters/claude-code/hook.mjs";
}

// A second copy of the hook that BM_HookOverNode runs beside the first in
// each round (NIMBRA_BENCH_HOOK_VS), so that the two are compared pair by
// pair under the same load; empty when not set.
std::string versusPath() {
    const char* other = std::getenv("NIMBRA_BENCH_HOOK_VS");
    return other && *other ? other : std::string();
}

// A private home with an identity in its data directory and the service
// running; session "bench-stop" selected for the archive.
class HookHome {
public:
    HookHome() : service_(home_) {
        data_ = home_.root() + "/work/data";
        ok = service_.ok && runToEnd({binary(), "init", "--data-dir", data_}, home_.env()) == 0 && select();
    }

    const std::vector<std::string>& env() const { return home_.env(); }
    const std::string& data() const { return data_; }
    const std::string& root() const { return home_.root(); }
    std::vector<std::string> hook(const std::string& path = hookPath()) const {
        return {NIMBRA_NODE, path, "--executable", binary(), "--data-dir", data_};
    }

    bool ok = false;

private:
    bool select() {
        Child host({binary(), "integration-host", "--data-dir", data_}, home_.env(), true);
        host.write(R"({"id":"1","method":"history.identity","params":{}})" "\n");
        std::string line = host.readLine();
        auto at = line.find("XQID");
        if (at == std::string::npos) return false;
        std::string id = line.substr(at, line.find('"', at) - at);
        host.write(R"({"id":"2","method":"archive.configure","params":{"nimbraId":")" + id +
                   R"(","enabled":true,"sessions":[{"host":"claude-code","sessionId":"bench-stop"}]}})" "\n");
        bool configured = host.readLine().find(R"("result")") != std::string::npos;
        host.closeInput();
        return host.wait().code == 0 && configured;
    }

    PrivateHome home_;
    RunningService service_;
    std::string data_;
};

// Runs args with input on standard input to its end, adding its wall and
// processor times to seconds and cpu; false when it failed. The caller sets
// the iteration's time: a round of several runs counts one of them.
bool runWith(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& input,
             std::vector<double>& seconds, std::vector<double>& cpu) {
    auto start = Clock::now();
    Child child(args, env, false);
    if (!child.started()) return false;
    child.write(input);
    child.closeInput();
    auto exit = child.wait();
    std::chrono::duration<double> took = Clock::now() - start;
    if (exit.code != 0) return false;
    seconds.push_back(took.count());
    cpu.push_back(exit.cpuSeconds);
    return true;
}

void report(benchmark::State& state, const std::vector<double>& seconds, const std::vector<double>& cpu) {
    state.counters["median_ms"] = median(seconds) * 1000;
    state.counters["cpu_ms"] = median(cpu) * 1000;
}

void BM_NodeStart(benchmark::State& state) {
    PrivateHome home;
    const std::string empty = home.root() + "/work/empty.mjs";
    std::ofstream(empty) << "\n";
    std::vector<double> seconds, cpu;
    for (auto _ : state) {
        if (!runWith({NIMBRA_NODE, empty}, home.env(), "", seconds, cpu)) return state.SkipWithError("node failed");
        state.SetIterationTime(seconds.back());
    }
    report(state, seconds, cpu);
}
BENCHMARK(BM_NodeStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

void BM_HookRun(benchmark::State& state) {
    HookHome home;
    if (!home.ok) return state.SkipWithError("the home could not be prepared");
    std::vector<double> seconds, cpu;
    int n = 0;
    for (auto _ : state) {
        const std::string event =
            R"({"session_id":"bench-run","transcript_path":"/nonexistent","cwd":"/","hook_event_name":"PostToolUse",)"
            R"("tool_name":"Bash","tool_input":{"command":"make test"},"tool_response":{"stdout":"ok"},)"
            R"("tool_use_id":"toolu_)" + std::to_string(++n) + R"("})";
        if (!runWith(home.hook(), home.env(), event, seconds, cpu)) return state.SkipWithError("the hook failed");
        state.SetIterationTime(seconds.back());
    }
    report(state, seconds, cpu);
}
BENCHMARK(BM_HookRun)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);

// One transcript line of about size bytes, an assistant answer.
std::string transcriptLine(int n, std::size_t size) {
    std::string text(size, 'x');
    return R"({"type":"assistant","uuid":"line-)" + std::to_string(n) +
           R"(","message":{"role":"assistant","content":[{"type":"text","text":")" + text + R"("}]}})" "\n";
}

// The aim's own comparison: bare `node -e 0` and one hook run in turn, so
// that both see the same load, for each event the hook takes (argument: 0
// PostToolUse as in BM_HookRun, 1 UserPromptSubmit in a git checkout with a
// transcript of one turn whose Stop ran, 2 Stop of that turn, its answer already read from
// the second run on, 3 the PostToolUse of 0 with the code the hook keeps of
// its modules removed before each run, as after an update: it compiles them
// and writes that code again). Reports both medians (node_ms, hook_ms) and
// over_ms, the median of each pair's difference: what the hook costs beyond
// node's start (aims: BM_HookFloorOverNode's floor + 5 ms for a PostToolUse,
// + 10 ms for a prompt and a Stop). With NIMBRA_BENCH_HOOK_VS, each
// round also runs that copy, in turn first and second, and reports its
// over_ms (vs_over_ms) and the median of the rounds' differences, the copy
// against the hook (vs_minus_hook_ms).
void BM_HookOverNode(benchmark::State& state) {
    HookHome home;
    if (!home.ok) return state.SkipWithError("the home could not be prepared");
    const std::string project = home.root() + "/work/project";
    std::filesystem::create_directories(project + "/.git");
    std::ofstream(project + "/.git/HEAD") << "ref: refs/heads/main\n";
    const std::string transcript = home.root() + "/work/turn.jsonl";
    std::ofstream(transcript) << R"({"type":"user","uuid":"u1","message":{"role":"user","content":"make the tests pass"}})" "\n"
                              << transcriptLine(1, 200);
    std::vector<double> node, hook, cpu, over, versus, versusOver, apart;
    const std::string other = versusPath();
    int n = 0;
    auto event = [&](const std::string& id) {
        if (state.range(0) == 0 || state.range(0) == 3)
            return R"({"session_id":"bench-over","transcript_path":"/nonexistent","cwd":"/","hook_event_name":"PostToolUse",)"
                   R"("tool_name":"Bash","tool_input":{"command":"make test"},"tool_response":{"stdout":"ok"},)"
                   R"("tool_use_id":"toolu_)" + id + R"("})";
        if (state.range(0) == 1)
            return R"({"session_id":"bench-prompt","transcript_path":")" + transcript + R"(","cwd":")" + project +
                   R"(","hook_event_name":"UserPromptSubmit","prompt":"make the tests pass )" + id + R"("})";
        return R"({"session_id":"bench-prompt","transcript_path":")" + transcript + R"(","cwd":")" + project +
               R"(","hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"done )" + id + R"("})";
    };
    // The prompt comes after a turn whose Stop ran, as a session's next
    // prompt does: that Stop's pass kept its position, and the prompt sends
    // none of the turn's answers again (a Stop that was lost leaves them to
    // the next prompt, one write each, once).
    if (state.range(0) == 1) {
        std::vector<double> ran, ranCpu;
        const std::string stop = R"({"session_id":"bench-prompt","transcript_path":")" + transcript + R"(","cwd":")" +
                                 project + R"(","hook_event_name":"Stop","stop_hook_active":false})";
        if (!runWith(home.hook(), home.env(), stop, ran, ranCpu)) return state.SkipWithError("the turn's Stop failed");
    }
    for (auto _ : state) {
        if (!runWith({NIMBRA_NODE, "-e", "0"}, home.env(), "", node, cpu))
            return state.SkipWithError("node failed");
        const std::string id = std::to_string(++n);
        const bool versusFirst = !other.empty() && n % 2 == 0;
        if (versusFirst && !runWith(home.hook(other), home.env(), event(id + "v"), versus, cpu))
            return state.SkipWithError("the other hook failed");
        if (state.range(0) == 3) std::filesystem::remove_all(home.data() + "/host-adapters/code-cache");
        if (!runWith(home.hook(), home.env(), event(id), hook, cpu)) return state.SkipWithError("the hook failed");
        if (!other.empty() && !versusFirst &&
            !runWith(home.hook(other), home.env(), event(id + "v"), versus, cpu))
            return state.SkipWithError("the other hook failed");
        state.SetIterationTime(hook.back());
        over.push_back(hook.back() - node.back());
        if (!other.empty()) {
            versusOver.push_back(versus.back() - node.back());
            apart.push_back(versus.back() - hook.back());
        }
    }
    state.counters["node_ms"] = median(node) * 1000;
    state.counters["hook_ms"] = median(hook) * 1000;
    state.counters["over_ms"] = median(over) * 1000;
    if (!other.empty()) {
        state.counters["vs_over_ms"] = median(versusOver) * 1000;
        state.counters["vs_minus_hook_ms"] = median(apart) * 1000;
    }
}

BENCHMARK(BM_HookOverNode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// The least a hook run can do under the ES module entry the hosts' settings
// name (a `.mjs` file that node loads with its ES module loader): read the
// event, connect to the service's socket, send the connect request with one
// observation right behind it, exit once the observation is answered.
constexpr std::string_view kFloorHook = R"js(// The least a hook run can do under the hosts' ES module entry: read the
// event, connect to the service's socket, send the connect request with one
// observation right behind it, and exit once the observation is answered.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { readFileSync } = require('node:fs');
const { connect } = require('node:net');

const [socket, dataDirectory] = process.argv.slice(2);
const event = JSON.parse(readFileSync(0, 'utf8'));
const request = JSON.stringify({
    version: 1, action: 'connect', profile: { dataDirectory, localOnly: true }, channel: 'host', input: {}, relayControlVersion: 1,
}) + '\n';
const line = Buffer.from(JSON.stringify({
    id: '1', method: 'history.observe', params: {
        host: 'claude-code', sessionId: event.session_id, sourceId: `tool:${event.tool_use_id}`, kind: 'tool',
        source: { kind: 'tool-report', eventId: event.tool_use_id }, title: event.tool_name,
        details: { tool: event.tool_name, outcome: 'success', input: event.tool_input, response: event.tool_response },
    },
}) + '\n');
const header = Buffer.alloc(5);
header.writeUInt32BE(line.length + 1, 0);
header[4] = 1;
const link = connect(socket);
link.write(request);
link.write(Buffer.concat([header, line]));
let answer = '';
link.setEncoding('utf8');
link.on('data', (data) => {
    answer += data;
    if (answer.includes('"id":"1","result"')) process.exit(0);
    if (answer.includes('"id":"1","error"')) process.exit(1);
});
link.on('error', () => process.exit(1));
link.on('end', () => process.exit(1));
)js";

// The floor of every hook beside the hook itself: bare `node -e 0`, then
// the floor (kFloorHook) and the hook with the same PostToolUse, in turn
// first and second, in each round. Reports node_ms, what the floor and the
// hook cost beyond node (floor_over_ms, over_ms) and the median of the
// rounds' differences between the two (hook_minus_floor_ms): what of the
// hook's cost is its own, above what any hook under that entry pays; and the
// same in processor time (node_cpu_ms, floor_cpu_ms, hook_cpu_ms and
// hook_minus_floor_cpu_ms, each process's user and system time).
void BM_HookFloorOverNode(benchmark::State& state) {
    HookHome home;
    if (!home.ok) return state.SkipWithError("the home could not be prepared");
    const std::string floor = home.root() + "/work/floor.mjs";
    std::ofstream(floor) << kFloorHook;
    const std::vector<std::string> floorRun = {NIMBRA_NODE, floor, home.root() + "/cache/nimbra/native-service/service.sock",
                                               home.data()};
    std::vector<double> node, floors, hook, floorOver, over, apart;
    // Each process's own processor time (all its threads), beside the wall times.
    std::vector<double> nodeCpu, floorCpu, hookCpu, cpuApart;
    int n = 0;
    auto event = [](const std::string& id) {
        return R"({"session_id":"bench-floor","transcript_path":"/nonexistent","cwd":"/","hook_event_name":"PostToolUse",)"
               R"("tool_name":"Bash","tool_input":{"command":"make test"},"tool_response":{"stdout":"ok"},)"
               R"("tool_use_id":"toolu_)" + id + R"("})";
    };
    for (auto _ : state) {
        if (!runWith({NIMBRA_NODE, "-e", "0"}, home.env(), "", node, nodeCpu))
            return state.SkipWithError("node failed");
        const std::string id = std::to_string(++n);
        const bool floorFirst = n % 2 == 0;
        if (floorFirst && !runWith(floorRun, home.env(), event(id + "f"), floors, floorCpu))
            return state.SkipWithError("the floor failed");
        if (!runWith(home.hook(), home.env(), event(id), hook, hookCpu))
            return state.SkipWithError("the hook failed");
        if (!floorFirst && !runWith(floorRun, home.env(), event(id + "f"), floors, floorCpu))
            return state.SkipWithError("the floor failed");
        state.SetIterationTime(hook.back());
        floorOver.push_back(floors.back() - node.back());
        over.push_back(hook.back() - node.back());
        apart.push_back(hook.back() - floors.back());
        cpuApart.push_back(hookCpu.back() - floorCpu.back());
    }
    state.counters["node_ms"] = median(node) * 1000;
    state.counters["floor_over_ms"] = median(floorOver) * 1000;
    state.counters["over_ms"] = median(over) * 1000;
    state.counters["hook_minus_floor_ms"] = median(apart) * 1000;
    // The hook's part above the floor is processor time of its own (its
    // modules' loading and its work): it grows as the machine's processors
    // slow, as node's own start does.
    state.counters["node_cpu_ms"] = median(nodeCpu) * 1000;
    state.counters["floor_cpu_ms"] = median(floorCpu) * 1000;
    state.counters["hook_cpu_ms"] = median(hookCpu) * 1000;
    state.counters["hook_minus_floor_cpu_ms"] = median(cpuApart) * 1000;
}
BENCHMARK(BM_HookFloorOverNode)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

// The same hook with its modules loaded by node's own CommonJS loader (no
// code kept): the entry hook.mjs makes, on node's require of the release's
// shared folder (the placeholder @SHARED@).
constexpr std::string_view kRequireHook = R"js(// The Claude Code hook with its modules loaded by node's own require.
import { createRequire } from 'node:module';

const require = createRequire('@SHARED@/hook.cjs');
const argv = process.argv.slice(2);
const checked = require('./data-directory.cjs').checkedArguments(argv);
const started = require('./host-channel.cjs').startHookChannel('claude-code', argv, checked);
await started.ready;
await require('./hook.cjs').runHook('claude-code', started);
)js";

// Whether the code the hook keeps pays: bare `node -e 0`, then the hook
// (its modules from the code it keeps, each entry checked against its
// checksum) and the same hook on node's own require (kRequireHook), in turn
// first and second, in each round, each with a PostToolUse. Reports node_ms,
// what each costs beyond node (over_ms, require_over_ms) and the median of
// the rounds' differences, the hook against the same on require
// (kept_minus_require_ms: below zero, the kept code saves that much), and the
// same in processor time (hook_cpu_ms, require_cpu_ms,
// kept_minus_require_cpu_ms).
void BM_HookOverRequire(benchmark::State& state) {
    HookHome home;
    if (!home.ok) return state.SkipWithError("the home could not be prepared");
    std::string entry(kRequireHook);
    const std::string shared = std::filesystem::path(hookPath()).parent_path().parent_path().string() + "/shared";
    entry.replace(entry.find("@SHARED@"), 8, shared);
    const std::string requireHook = home.root() + "/work/require-hook.mjs";
    std::ofstream(requireHook) << entry;
    std::vector<std::string> requireRun = home.hook();
    requireRun[1] = requireHook;
    std::vector<double> node, hook, required, over, requireOver, apart;
    std::vector<double> nodeCpu, hookCpu, requireCpu, cpuApart;
    int n = 0;
    auto event = [](const std::string& id) {
        return R"({"session_id":"bench-require","transcript_path":"/nonexistent","cwd":"/","hook_event_name":"PostToolUse",)"
               R"("tool_name":"Bash","tool_input":{"command":"make test"},"tool_response":{"stdout":"ok"},)"
               R"("tool_use_id":"toolu_)" + id + R"("})";
    };
    for (auto _ : state) {
        if (!runWith({NIMBRA_NODE, "-e", "0"}, home.env(), "", node, nodeCpu)) return state.SkipWithError("node failed");
        const std::string id = std::to_string(++n);
        const bool requireFirst = n % 2 == 0;
        if (requireFirst && !runWith(requireRun, home.env(), event(id + "r"), required, requireCpu))
            return state.SkipWithError("the hook on require failed");
        if (!runWith(home.hook(), home.env(), event(id), hook, hookCpu)) return state.SkipWithError("the hook failed");
        if (!requireFirst && !runWith(requireRun, home.env(), event(id + "r"), required, requireCpu))
            return state.SkipWithError("the hook on require failed");
        state.SetIterationTime(hook.back());
        over.push_back(hook.back() - node.back());
        requireOver.push_back(required.back() - node.back());
        apart.push_back(hook.back() - required.back());
        cpuApart.push_back(hookCpu.back() - requireCpu.back());
    }
    state.counters["node_ms"] = median(node) * 1000;
    state.counters["over_ms"] = median(over) * 1000;
    state.counters["require_over_ms"] = median(requireOver) * 1000;
    state.counters["kept_minus_require_ms"] = median(apart) * 1000;
    state.counters["hook_cpu_ms"] = median(hookCpu) * 1000;
    state.counters["require_cpu_ms"] = median(requireCpu) * 1000;
    state.counters["kept_minus_require_cpu_ms"] = median(cpuApart) * 1000;
}
BENCHMARK(BM_HookOverRequire)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(60);

// How far the hook has read the one transcript of data (0 before it has).
std::uintmax_t readTo(const std::string& data) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(data + "/host-adapters/transcripts", error)) {
        std::ifstream in(entry.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto at = text.find("\"offset\":");
        if (at != std::string::npos) return std::stoull(text.substr(at + 9));
    }
    return 0;
}

// A Stop over a transcript of prefix bytes already read, 100 KiB appended
// before each run (50 answers of 2 KiB).
void stopOver(benchmark::State& state, std::size_t prefix) {
    HookHome home;
    if (!home.ok) return state.SkipWithError("the home could not be prepared");
    const std::string transcript = home.root() + "/work/transcript.jsonl";
    int n = 0;
    {
        std::ofstream out(transcript);
        for (std::size_t written = 0; written < prefix; written += 4096) out << transcriptLine(++n, 4000);
    }
    const std::string stop = R"({"session_id":"bench-stop","transcript_path":")" + transcript +
                             R"(","cwd":"/","hook_event_name":"Stop","stop_hook_active":false})";
    std::vector<double> seconds, cpu;
    // The Stops of the session's earlier turns read what is there, a pass of
    // about a megabyte each, until the remembered position is the file's end.
    for (int pass = 0; pass < 64 && readTo(home.data()) < std::filesystem::file_size(transcript); ++pass)
        if (!runWith(home.hook(), home.env(), stop, seconds, cpu)) return state.SkipWithError("the hook failed");
    if (readTo(home.data()) != std::filesystem::file_size(transcript)) return state.SkipWithError("never caught up");
    seconds.clear();
    cpu.clear();
    for (auto _ : state) {
        state.PauseTiming();
        {
            std::ofstream out(transcript, std::ios::app);
            for (int i = 0; i < 50; ++i) out << transcriptLine(++n, 2000);
        }
        state.ResumeTiming();
        if (!runWith(home.hook(), home.env(), stop, seconds, cpu)) return state.SkipWithError("the hook failed");
        state.SetIterationTime(seconds.back());
    }
    report(state, seconds, cpu);
}

void BM_StopAfter10MiB(benchmark::State& state) { stopOver(state, 10 * 1024 * 1024); }
BENCHMARK(BM_StopAfter10MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_StopOfANewTranscript(benchmark::State& state) { stopOver(state, 0); }
BENCHMARK(BM_StopOfANewTranscript)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
