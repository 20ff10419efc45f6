// The Worker host's local costs against the service double: a start's
// reviewed execution and a PackUse's reviewed execution, each beside the bare
// service calls it makes (the difference is the local share), and the list
// read over 1,000 stored associations.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sys/stat.h>

#include "bench/connected_server.h"
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/worker/worker_host.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

const std::string kHash(64, 'a');
const std::string kSource(64, 'b');
constexpr std::string_view kBuilder = "66666666-6666-4666-8666-666666666666";
constexpr std::string_view kManifest = "55555555-5555-4555-8555-555555555555";
constexpr std::string_view kCase = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kAttempt = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kEvent = "11111111-1111-4111-8111-111111111111";

Value ordered(std::string_view text) { return *protocol::DecodeOrdered(text); }

struct Worker {
    bench::Connected c;
    std::shared_ptr<native::NativeWorkerHost> host;
    std::optional<native::identityLeaseHandle> lease;

    std::string start() {
        if (auto why = c.start(); !why.empty()) return why;
        const std::string card =
            R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
        const std::string peers = R"({"peers":[{"id":"p1","endpoint":"https://peer.example/","peerPrincipal":"P","agentCard":)" +
                                  card + R"(,"cardHash":")" +
                                  native::a2aHash(*protocol::EncodeJSValue(ordered(card))) +
                                  R"(","trustExpiresAt":9999999999999}]})";
        const std::string workers = R"({"workers":[{"id":"w1","peerId":"p1","pack":{"builderId":")" + std::string(kBuilder) +
                                    R"(","manifestId":")" + std::string(kManifest) + R"(","manifestHash":")" + kHash +
                                    R"("},"sourceHash":")" + kSource + R"(","version":"1"}]})";
        native::WorkerPeerHooks hooks;
        hooks.prepare = [](const Context&, const Value&) -> Result<std::shared_ptr<native::workerInner>> {
            auto inner = std::make_shared<native::workerInner>();
            inner->value = Value(Object{{"associationId", *identityformat::RandomUUID()}, {"operationId", "op"},
                                        {"payloadJson", R"({"text":"x"})"}, {"endpoint", "https://peer.example/"},
                                        {"peerPrincipal", "P"}});
            return inner;
        };
        hooks.execute = [](const Context&, native::workerInner&, const native::ChoiceScope&) -> Result<Value> {
            return Value(Object{{"status", "observed"}});
        };
        hooks.read = [](const Context&, const Value&) -> Result<Value> {
            return Value(Object{{"resultImportV2", Object{{"state", "acknowledged"},
                                                          {"draft", Object{{"event", Object{{"eventId", kEvent}}}}}}}});
        };
        auto made = native::NewNativeWorkerHost(c.runtime, ordered(workers), ordered(peers), {}, hooks);
        if (!made) return made.error().text();
        host = *made;
        Object reply{{"builderId", kBuilder}, {"manifestId", kManifest}, {"manifestHash", kHash},
                     {"manifest", Object{{"sha256", kSource}, {"version", "1"}}}};
        c.service.control("/control/state",
                          *protocol::Encode(Object{{"workerPacks", Object{{"manifests", Object{{std::string(kManifest), Value(reply)}}},
                                                                            {"uses", Object{}}, {"events", Array{}},
                                                                            {"rejections", Array{}}, {"receipt", Object{}}}}}));
        Object answer{{"caseId", kCase},
                      {"attempts", Array{Value(Object{{"id", kAttempt}, {"version", 1}, {"actorId", c.seeded.subject},
                                                      {"configurationRef", Object{{"id", kAttempt}, {"version", 1}}}})}},
                      {"results", Array{Value(Object{{"id", kEvent}, {"version", 1},
                                                     {"origin", Object{{"kind", "attempt"}, {"id", kAttempt}, {"version", 1}}}})}}};
        c.service.control("/control/answer", *protocol::Encode(Object{{"method", "POST"},
                                                                       {"path", "/v2/cases/" + std::string(kCase) + "/read"},
                                                                       {"json", Value(answer)}}));
        auto held = c.runtime->identityLease(Context::background(), false);
        if (!held) return held.error().text();
        lease.emplace(std::move(*held));
        return "";
    }
    ~Worker() {
        if (host) host->Close();
    }
    Value startInput() const {
        return Value(Object{{"action", "start"}, {"workerId", "w1"}, {"caseId", kCase}, {"attemptId", kAttempt},
                            {"attemptVersion", 1}, {"purpose", "p"}, {"text", "t"}});
    }
};

double median(std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

using steady = std::chrono::steady_clock;
double since(steady::time_point t) { return std::chrono::duration<double, std::micro>(steady::now() - t).count(); }

void BM_WorkerStartExecute(benchmark::State& state) {
    Worker w;
    if (auto why = w.start(); !why.empty()) return state.SkipWithError(why.c_str());
    const Value pack = ordered(R"({"builderId":")" + std::string(kBuilder) + R"(","manifestId":")" +
                               std::string(kManifest) + R"(","manifestHash":")" + kHash + R"("})");
    std::vector<double> call, bare;
    for (auto _ : state) {
        state.PauseTiming();
        auto preview = w.host->Prepare(Context::background(), w.startInput());
        if (!preview) return state.SkipWithError(preview.error().text().c_str());
        state.ResumeTiming();
        auto t0 = steady::now();
        auto done = w.host->ExecuteReviewed(Context::background(), *preview, w.lease->lease.scope);
        call.push_back(since(t0));
        if (!done) return state.SkipWithError(done.error().text().c_str());
        auto t1 = steady::now();
        (void)w.c.runtime->connection().Call(Context::background(), "/v2/builders/pack/manifest", pack, {});
        bare.push_back(since(t1));
    }
    const double c = median(call), b = median(bare);
    state.counters["callUs"] = c;
    state.counters["bareUs"] = b;
    state.counters["localUs"] = c - b;
}
BENCHMARK(BM_WorkerStartExecute)->Unit(benchmark::kMillisecond)->Iterations(60);

void BM_WorkerPackUseExecute(benchmark::State& state) {
    Worker w;
    if (auto why = w.start(); !why.empty()) return state.SkipWithError(why.c_str());
    {
        const std::string path = w.c.dir.path + "/nimbra-upload-privacy.json";
        std::ofstream(path) << R"({"version":1,"identities":{")" << w.c.seeded.subject << R"(":{"level":"work-content"}}})";
        ::chmod(path.c_str(), 0600);
    }
    std::vector<double> call, bare;
    const Value receipt = ordered(R"({"operationId":"99999999-9999-4999-8999-999999999999","payloadHash":")" + kHash + R"("})");
    const Value consent = ordered(R"({"consentId":"99999999-9999-4999-8999-999999999999"})");
    for (auto _ : state) {
        state.PauseTiming();
        auto started = w.host->Prepare(Context::background(), w.startInput());
        if (!started || !w.host->ExecuteReviewed(Context::background(), *started, w.lease->lease.scope))
            return state.SkipWithError("start failed");
        const std::string association = *(*started)->row.findString("associationId");
        auto use = w.host->Prepare(Context::background(),
                                   Value(Object{{"action", "use"}, {"associationId", association}}));
        if (!use) return state.SkipWithError(use.error().text().c_str());
        state.ResumeTiming();
        auto t0 = steady::now();
        auto done = w.host->ExecuteReviewed(Context::background(), *use, w.lease->lease.scope);
        call.push_back(since(t0));
        if (!done) return state.SkipWithError(done.error().text().c_str());
        // Its four service calls, each made bare once: two receipts of a
        // consent and two PackUse receipts.
        auto t1 = steady::now();
        for (const Value* body : {&consent, &consent})
            (void)w.c.runtime->connection().Call(Context::background(), "/v2/consents/receipt", *body, {});
        for (const Value* body : {&receipt, &receipt})
            (void)w.c.runtime->connection().Call(Context::background(), "/v2/builders/pack-uses/receipt", *body, {});
        bare.push_back(since(t1));
    }
    const double c = median(call), b = median(bare);
    state.counters["callUs"] = c;
    state.counters["bareUs"] = b;
    state.counters["localUs"] = c - b;
}
BENCHMARK(BM_WorkerPackUseExecute)->Unit(benchmark::kMillisecond)->Iterations(40);

// One guarded journal write of the kind a PackUse execution makes six of.
void BM_WorkerJournalWrite(benchmark::State& state) {
    Worker w;
    if (auto why = w.start(); !why.empty()) return state.SkipWithError(why.c_str());
    const native::nativeIdentityLease& lease = w.lease->lease;
    int64_t n = 0;
    for (auto _ : state) {
        auto written = w.host->workerUpdate(Context::background(), lease, w.host->useKey(lease),
                                            [&](std::optional<Value>) -> Result<Value> {
                                                protocol::OrderedObject journal;
                                                journal.set("active", Value(static_cast<long long>(++n)));
                                                journal.set("stopped", Value(Array{}));
                                                return Value(std::move(journal));
                                            });
        if (!written) return state.SkipWithError(written.error().text().c_str());
    }
}
BENCHMARK(BM_WorkerJournalWrite)->Unit(benchmark::kMillisecond);

void BM_WorkerList1000(benchmark::State& state) {
    Worker w;
    if (auto why = w.start(); !why.empty()) return state.SkipWithError(why.c_str());
    const native::nativeIdentityLease& lease = w.lease->lease;
    auto filled = w.host->workerUpdate(
        Context::background(), lease, w.host->associationsKey(lease), [&](std::optional<Value>) -> Result<Value> {
            protocol::OrderedObject rows;
            for (int i = 0; i < 1000; ++i) {
                const std::string id = *identityformat::RandomUUID();
                rows.set(id, ordered(R"({"associationId":")" + id + R"(","workerId":"w1","peerId":"p1","pack":{"builderId":")" +
                                     std::string(kBuilder) + R"("},"purpose":"a purpose of some length","caseId":")" +
                                     std::string(kCase) + R"(","attempt":{"id":")" + std::string(kAttempt) +
                                     R"(","version":1},"configuration":{"id":"c","version":1},"owner":{"subjectId":")" +
                                     lease.scope.Owner + R"(","endpoint":")" + w.host->endpoint() +
                                     R"("},"state":"dispatching"})"));
            }
            protocol::OrderedObject state;
            state.set("associations", Value(std::move(rows)));
            return Value(std::move(state));
        });
    if (!filled) return state.SkipWithError(filled.error().text().c_str());
    const Value input = Value(Object{{"action", "list"}, {"limit", 100}});
    for (auto _ : state) {
        auto list = w.host->Read(Context::background(), input);
        if (!list) return state.SkipWithError(list.error().text().c_str());
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_WorkerList1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
