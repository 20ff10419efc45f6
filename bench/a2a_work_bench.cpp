// The A2A work tools' local cost: one page of nimbra_a2a_work_read over ten
// peers of 100 associations each (every row's Task source read from the
// service double over loopback TLS), and a Result import prepare of an
// association whose draft is already kept (journal read, Case re-read,
// preview held).
#include <benchmark/benchmark.h>

#include <string>

#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/mcp_client.h"
#include "native/testing/service_double.h"
#include "native/tool/tool_families.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;
using namespace std::chrono_literals;
using protocol::Array;
using protocol::Object;
using protocol::Value;

[[noreturn]] void fatal(const std::string& why) {
    std::fprintf(stderr, "a2a_work_bench: %s\n", why.c_str());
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
const std::string kCase = "6b1f0c2d-3e4a-4c5b-8d6e-7f8091a2b3c4";
const std::string kAttempt = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr int kPeers = 10;
constexpr int kPerPeer = 100;

std::string section() {
    std::string peers;
    for (int i = 0; i < kPeers; ++i) {
        const std::string host = "https://peer" + std::to_string(i) + ".example";
        const std::string card = R"({"supportedInterfaces":[{"url":")" + host +
                                 R"(/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
        const std::string hash = a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card)));
        if (i) peers += ",";
        peers += R"({"id":"peer)" + std::to_string(i) + R"(","endpoint":")" + host +
                 R"(","peerPrincipal":"Peer Inc","agentCard":)" + card + R"(,"cardHash":")" + hash +
                 R"(","trustExpiresAt":9007199254740991})";
    }
    return R"({"peers":[)" + peers + "]}";
}

struct Fixture {
    test::TempDir dir;
    Store store = *NewStore(dir.path(), service().endpoint());
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<NativeA2a> host;
    std::shared_ptr<toolRuntime> tools;
    mcp::Server server{mcp::Implementation{.name = "bench", .version = "1"}};
    std::function<void()> stop;
    std::unique_ptr<nimbra::native::testing::TestClient> client;
    Context ctx = Context::background();
    int sent = 0;

    explicit Fixture(const char* peerState) {
        if (!service().running()) fatal("the service double did not start: " + service().error());
        service().reset();
        const auto seeded = service().seed(dir.path());
        service().control("/control/answer", R"({"method":"GET","path":"/v2/tasks/)" + kTask +
                                                 R"(","status":200,"json":{"taskId":")" + kTask +
                                                 R"(","schemaVersion":2,"version":3,"request":{"title":"Translate"}}})");
        service().control("/control/answer", R"({"method":"POST","path":"/v2/cases/)" + kCase +
                                                 R"(/read","status":200,"json":{"caseId":")" + kCase +
                                                 R"(","version":4,"scopeVersion":7,"attempts":[{"id":")" + kAttempt +
                                                 R"(","version":2,"actorId":")" + seeded.subject +
                                                 R"(","provenance":"native-v2","scopeVersion":7}]}})");
        Configuration c;
        c.version = 2;
        c.endpoint = service().endpoint();
        c.website = "https://www.service.test";
        c.dataDirectory = dir.path();
        c.trustedKeys = service().pins();
        runtime = must(NewRuntime(store, c, ConnectionOptions{.HTTPClient = service().client(10s)}));
        A2aOptions options;
        const std::string state = peerState;
        options.Post = [this, state](const Context&, const std::string&, const std::string&,
                                     const std::string&) -> Result<std::string> {
            return R"({"jsonrpc":"2.0","id":1,"result":{"task":{"id":"t)" + std::to_string(++sent) +
                   R"(","contextId":"c1","status":{"state":")" + state + R"("}}}})";
        };
        host = must(NewNativeA2a(runtime, *protocol::DecodeOrdered(section()), options));
        tools = must(newToolRuntime(store));
        stop = registerNativeA2aWorkTools(server, tools, host, {});
        client = std::make_unique<nimbra::native::testing::TestClient>(server);
    }
    ~Fixture() {
        client.reset();
        stop();
        host->Close();
        runtime->Close();
    }
    void send(const std::string& peer, const std::string& input) {
        auto preview = must(host->Prepare(ctx, *protocol::Parse(input)));
        must(host->ExecuteReviewed(ctx, preview, preview->lease.scope));
        (void)peer;
    }
    // Fills every peer's journal with copies of one real association.
    void fill() {
        const auto scope = must(choiceScope(ctx, store));
        for (int p = 0; p < kPeers; ++p) {
            const std::string id = "peer" + std::to_string(p);
            send(id, R"({"peerId":")" + id + R"(","action":"send","text":"text","source":{"kind":"task","taskId":")" +
                         kTask + R"("}})");
            const a2aPeer peer = *host->peer(id);
            const a2aJournal journal = must(a2aJournal::open(store, peer.scope(scope.Owner, service().endpoint())));
            must(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
                Value stored = TRY(journal.load(directory));
                const Value model = stored.find("links")->array().front();
                Array links;
                for (int i = 0; i < kPerPeer; ++i) {
                    Value link = *a2aClone(model);
                    link.object()["id"] = TRY(identityformat::RandomUUID());
                    links.push_back(std::move(link));
                }
                stored.object()["links"] = Value(std::move(links));
                return journal.save(directory, stored);
            }));
        }
    }
};

void listPage(benchmark::State& state, const char* arguments, std::size_t rows) {
    Fixture f("TASK_STATE_WORKING");
    f.fill();
    service().control("/control/log/clear", "{}");
    for (auto _ : state) {
        const Value result = f.client->call("nimbra_a2a_work_read", arguments);
        const Value* content = result.find("structuredContent");
        const Value* listed = content ? content->find("associations") : nullptr;
        if (listed == nullptr || listed->array().size() != rows)
            fatal("unexpected list: " + protocol::Encode(result).value_or(""));
    }
    // Every row re-reads its source from the service: the page's requests.
    state.counters["serviceRequests"] = benchmark::Counter(static_cast<double>(service().log().array().size()),
                                                           benchmark::Counter::kAvgIterations);
}

// The default page: 32 rows out of 1,000 associations.
void BM_A2aWorkListDefaultPage(benchmark::State& state) {
    listPage(state, "{}", 32);
}
BENCHMARK(BM_A2aWorkListDefaultPage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The largest page: 100 rows.
void BM_A2aWorkListLargestPage(benchmark::State& state) {
    listPage(state, R"({"limit":100})", 100);
}
BENCHMARK(BM_A2aWorkListLargestPage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The page's 32 source reads made bare through one identity lease: what the
// default page costs beyond them is the tools' local work.
void BM_A2aWorkBareSourceReads(benchmark::State& state) {
    Fixture f("TASK_STATE_WORKING");
    auto handle = must(f.runtime->identityLease(f.ctx, true));
    for (auto _ : state)
        for (int i = 0; i < 32; ++i)
            benchmark::DoNotOptimize(must(handle.lease.call(handle.operation.context(), "/v2/tasks/" + kTask,
                                                           std::nullopt, false)));
}
BENCHMARK(BM_A2aWorkBareSourceReads)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A Result import prepare whose draft and consent request are already kept.
void BM_A2aResultPrepare(benchmark::State& state) {
    Fixture f("TASK_STATE_COMPLETED");
    f.send("peer0", R"({"peerId":"peer0","action":"send","caseId":")" + kCase + R"(","attemptId":")" + kAttempt +
                        R"(","attemptVersion":2,"text":"Do the work"})");
    const a2aPeer peer = *f.host->peer("peer0");
    const auto scope = must(choiceScope(f.ctx, f.store));
    const a2aJournal journal = must(a2aJournal::open(f.store, peer.scope(scope.Owner, service().endpoint())));
    const Array links = must(journal.list(f.ctx));
    const std::string association = *links.front().findString("id");
    const Value input = *protocol::Parse(R"({"peerId":"peer0","action":"result","associationId":")" + association +
                                         R"(","summary":"Done","reportedOutcome":"succeeded"})");
    must(f.host->Prepare(f.ctx, input));
    for (auto _ : state) benchmark::DoNotOptimize(must(f.host->Prepare(f.ctx, input)));
}
BENCHMARK(BM_A2aResultPrepare)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
