// The cost of an initialization: the plan alone, a new identity end to end
// (key pair, journal publication, state write under the lock) and a module
// change on an existing identity.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_plan.h"

namespace {

using namespace nimbra;

// A fresh directory, removed afterwards.
struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-init-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

native::InitializationInput input(const char* json) {
    return protocol::Decode<native::InitializationInput>(json).value_or(native::InitializationInput{});
}

void BM_InitializationPlan(benchmark::State& state) {
    const auto empty = input("{}");
    for (auto _ : state) {
        auto plan = native::initializationPlan(false, empty);
        if (!plan) state.SkipWithError(plan.error().text().c_str());
        benchmark::DoNotOptimize(plan);
    }
}

// Each iteration initializes a new directory; making and removing it is not timed.
void BM_InitializeNewIdentity(benchmark::State& state) {
    Directory root;
    const auto empty = input("{}");
    auto ctx = Context::background();
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string dir = root.path + "/" + std::to_string(n++);
        auto store = native::NewStore(dir, "");
        state.ResumeTiming();
        auto made = native::Initialize(ctx, *store, true, std::nullopt, empty);
        if (!made) state.SkipWithError(made.error().text().c_str());
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        state.ResumeTiming();
    }
}

void BM_InitializeModuleChange(benchmark::State& state) {
    Directory dir;
    auto store = native::NewStore(dir.path, "");
    auto ctx = Context::background();
    if (!native::Initialize(ctx, *store, true, std::nullopt, input("{}"))) state.SkipWithError("no identity");
    const auto change = input(R"({"modules":["remote-sync"]})");
    for (auto _ : state) {
        auto changed = native::Initialize(ctx, *store, true, std::nullopt, change);
        if (!changed) state.SkipWithError(changed.error().text().c_str());
    }
}

}  // namespace

BENCHMARK(BM_InitializationPlan);
BENCHMARK(BM_InitializeNewIdentity)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_InitializeModuleChange)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK_MAIN();
