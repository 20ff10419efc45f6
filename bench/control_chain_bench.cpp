// Verification of a 100-event control chain (bootstrap, devices added and
// revoked, recovery keys set, declared and used).
#include <benchmark/benchmark.h>

#include <string>

#include "identityformat/control_chain.h"
#include "identityformat/control_chain_test_support.h"

namespace {

using namespace nimbra::identityformat;
using namespace nimbra::identityformat::testing;

std::string makeChain(std::size_t events) {
    static const Key genesis = Key::make("bench-genesis");
    static const Key recovery1 = Key::make("bench-recovery-1");
    static const Key recovery2 = Key::make("bench-recovery-2");
    static const Key rescued = Key::make("bench-rescued");
    ChainBuilder chain(genesis);
    chain.bootstrap(TestUUID(1));
    chain.setRecovery(genesis, recovery1);
    chain.declareSaved(genesis);
    chain.recover(recovery1, rescued, TestUUID(2), recovery2);
    for (int n = 0; chain.events.size() < events; ++n) {
        const Key device = Key::make("bench-device-" + std::to_string(n));
        const std::string id = TestUUID(1000 + n);
        chain.authorize(rescued, device, id, {"chat"});
        if (chain.events.size() < events) chain.revoke(rescued, id);
    }
    return chain.text();
}

void BM_VerifyControlChain100(benchmark::State& state) {
    const std::string doc = makeChain(100);
    for (auto _ : state) {
        auto result = VerifyControlChain(doc);
        if (!result) state.SkipWithError("chain did not verify");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
    state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_VerifyControlChain100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
