// The trust host against the service double: a package of 20 copied sources
// prepared, signed after the choice, sealed and exported into the data
// directory (shared locally, nothing published). Each round asks the double
// for the sources twice (preparation and the check before signing). A host
// keeps at most 64 previews within their life, the executed ones included,
// so the rounds stay below that.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

#include "bench/connected_server.h"
#include "native/connection/connection_scope.h"
#include "native/trust/trust_host.h"

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

void BM_TrustPackageOfTwentyCopiedSources(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::NativeTrust host(c.runtime.get());
    const Context ctx = Context::background();
    Array selections;
    for (int i = 0; i < 20; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i + 1);
        selections.emplace_back(Object{{"ref", Value(Object{{"endpoint", c.service.endpoint()},
                                                            {"kind", "evidence"},
                                                            {"id", std::string(id)},
                                                            {"version", 1}})},
                                       {"mode", "copy"}});
    }
    const Value input(Object{{"action", "package"},
                             {"claims", Value(Array{Value(Object{{"id", "11111111-1111-4111-8111-111111111111"},
                                                                 {"text", "ok"},
                                                                 {"authority", "self-asserted"},
                                                                 {"capabilityVerified", false}})})},
                             {"selections", Value(std::move(selections))},
                             {"audience", Value(Object{{"kind", "public"}})},
                             {"expiresAt", host.now() + 86'400}});
    auto scope = native::choiceScope(ctx, c.runtime->store());
    if (!scope) return state.SkipWithError(scope.error().text().c_str());
    double preparing = 0, executing = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto prepared = host.Prepare(ctx, input);
        if (!prepared) return state.SkipWithError(("prepare failed: " + prepared.error().text()).c_str());
        if (!prepared->findString("operationId"))
            return state.SkipWithError(("prepare gave no operation: " + protocol::Encode(*prepared).value_or("?")).c_str());
        const auto middle = std::chrono::steady_clock::now();
        auto receipt = host.ExecuteReviewed(ctx, *prepared->findString("operationId"), *scope);
        if (!receipt) return state.SkipWithError(receipt.error().text().c_str());
        preparing += std::chrono::duration<double, std::milli>(middle - start).count();
        executing += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - middle).count();
    }
    // Wall-clock milliseconds of each half, per round.
    state.counters["prepare_ms"] = benchmark::Counter(preparing, benchmark::Counter::kAvgIterations);
    state.counters["execute_ms"] = benchmark::Counter(executing, benchmark::Counter::kAvgIterations);
    host.Close();
}
BENCHMARK(BM_TrustPackageOfTwentyCopiedSources)->Unit(benchmark::kMillisecond)->Iterations(48);

// One full check of a lease: scope, binding, signing material, cached
// snapshot and its control chain; every step of an execution runs it twice.
void BM_TrustLeaseCurrent(benchmark::State& state) {
    bench::Connected c;
    if (auto why = c.start(); !why.empty()) return state.SkipWithError(why.c_str());
    native::NativeTrust host(c.runtime.get());
    const Context ctx = Context::background();
    auto lease = host.capture(ctx);
    if (!lease) return state.SkipWithError(lease.error().text().c_str());
    for (auto _ : state)
        if (!(*lease)->current(ctx)) return state.SkipWithError("current failed");
    host.Close();
}
BENCHMARK(BM_TrustLeaseCurrent)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
