// Reviewed A2A sends, their local cost: prepare (peer binding, two reads of a
// Task source from the service double over loopback TLS, the journal scan)
// and execute (the source read once more, the write-ahead and the final
// journal record) with an instant peer, each beside as many bare reads of the
// same Task as it made, in alternating turns so that both see the same load;
// and list over a journal of 1,000 associations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;
using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

[[noreturn]] void fatal(const std::string& why) {
    std::fprintf(stderr, "a2a_sends_bench: %s\n", why.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result) {
    if (!result) fatal(result.error().text());
    return std::move(*result);
}
void must(Result<void> result) {
    if (!result) fatal(result.error().text());
}

test::ServiceDouble& service() {
    static test::ServiceDouble double_;
    return double_;
}

const std::string kTask = "3f2b8c1e-5d4a-4b6c-9e8f-1a2b3c4d5e6f";

std::string section() {
    const std::string card =
        R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
    const std::string hash = a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card)));
    return R"({"peers":[{"id":"peer","endpoint":"https://peer.example","peerPrincipal":"Peer Inc","agentCard":)" + card +
           R"(,"cardHash":")" + hash + R"(","trustExpiresAt":9007199254740991}]})";
}

struct Fixture {
    test::TempDir dir;
    Store store = *NewStore(dir.path(), service().endpoint());
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<NativeA2a> host;
    Context ctx = Context::background();
    int sent = 0;

    Fixture() {
        if (!service().running()) fatal("the service double did not start: " + service().error());
        service().reset();
        service().seed(dir.path());
        service().control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + kTask +
                                                 R"(","status":200,"json":{"taskId":")" + kTask +
                                                 R"(","schemaVersion":2,"version":3}})");
        Configuration c;
        c.version = 2;
        c.endpoint = service().endpoint();
        c.website = "https://www.service.test";
        c.dataDirectory = dir.path();
        c.trustedKeys = service().pins();
        runtime = must(NewRuntime(store, c, ConnectionOptions{.HTTPClient = service().client(10s)}));
        A2aOptions options;
        options.Post = [this](const Context&, const std::string&, const std::string&,
                              const std::string&) -> Result<std::string> {
            return R"({"jsonrpc":"2.0","id":1,"result":{"task":{"id":"t)" + std::to_string(++sent) +
                   R"(","contextId":"c1","status":{"state":"TASK_STATE_WORKING"}}}})";
        };
        host = must(NewNativeA2a(runtime, *protocol::DecodeOrdered(section()), options));
    }
    ~Fixture() {
        host->Close();
        runtime->Close();
    }
    std::shared_ptr<A2aPreview> prepare(int n) {
        return must(host->Prepare(ctx, *protocol::Parse(R"({"peerId":"peer","action":"send","text":"text )" +
                                                        std::to_string(n) + R"(","source":{"kind":"task","taskId":")" +
                                                        kTask + R"("}})")));
    }
};

std::size_t logged() { return service().log().array().size(); }

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The requests the double logged since before, made again bare on the same
// connection: the Task reads, without the host's checks around them. Their
// time in microseconds.
double bareReads(Fixture& f, std::size_t before, double& requests) {
    const std::size_t made = logged() - before;
    requests = static_cast<double>(made);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < made; ++i)
        must(f.runtime->connection().Call(f.ctx, "/v2/tasks/" + kTask, std::nullopt, {}));
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& state, const char* name, std::vector<double>& measured, std::vector<double>& bare,
            double requests) {
    const double measuredUs = median(measured), bareUs = median(bare);
    state.counters[name] = measuredUs;
    state.counters["bareUs"] = bareUs;
    state.counters["requests"] = requests;
    state.counters["localUs"] = measuredUs - bareUs;
}

void BM_A2aPrepareOverBareReads(benchmark::State& state) {
    Fixture f;
    int n = 0;
    std::vector<double> prepared, bare;
    double requests = 0;
    using clock = std::chrono::steady_clock;
    // At most 128 previews are held at once: 100 iterations stay below.
    for (auto _ : state) {
        const std::size_t before = logged();
        const auto t0 = clock::now();
        benchmark::DoNotOptimize(f.prepare(++n));
        prepared.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        bare.push_back(bareReads(f, before, requests));
    }
    report(state, "prepareUs", prepared, bare, requests);
}
BENCHMARK(BM_A2aPrepareOverBareReads)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_A2aExecuteOverBareReads(benchmark::State& state) {
    Fixture f;
    int n = 0;
    std::vector<double> executed, bare;
    double requests = 0;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        state.PauseTiming();
        auto preview = f.prepare(++n);
        state.ResumeTiming();
        const std::size_t before = logged();
        const auto t0 = clock::now();
        must(f.host->ExecuteReviewed(f.ctx, preview, preview->lease.scope));
        executed.push_back(std::chrono::duration<double, std::micro>(clock::now() - t0).count());
        bare.push_back(bareReads(f, before, requests));
    }
    report(state, "executeUs", executed, bare, requests);
}
BENCHMARK(BM_A2aExecuteOverBareReads)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_A2aListThousand(benchmark::State& state) {
    Fixture f;
    const a2aPeer peer = *f.host->peer("peer");
    const auto scope = must(choiceScope(f.ctx, f.store));
    const a2aJournal journal = must(a2aJournal::open(f.store, peer.scope(scope.Owner, service().endpoint())));
    protocol::Array links;
    for (int i = 0; i < 1000; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", i);
        links.push_back(Value(Object{{"id", Value(id)}, {"revision", Value(2)}, {"status", Value("observed")},
                                     {"caseId", Value()}, {"attemptId", Value()},
                                     {"operations", Value(protocol::Array{Value(Object{
                                                        {"id", Value(id)}, {"kind", Value("send")},
                                                        {"requestHash", Value(std::string(64, 'a'))},
                                                        {"outcome", Value("observed")}})})}}));
    }
    must(f.store.With(f.ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        Value stored = TRY(journal.load(directory));
        stored.object()["links"] = Value(std::move(links));
        return journal.save(directory, stored);
    }));
    const Value input = *protocol::Parse(R"({"peerId":"peer","action":"list"})");
    for (auto _ : state) {
        auto listed = must(f.host->Read(f.ctx, input));
        if (listed.array().size() != 1000) fatal("list lost associations");
    }
}
BENCHMARK(BM_A2aListThousand)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
