// The cost of one /Nimbra menu call on the full server: open on an
// initialized directory (the templates decoded, snapshot and scope read,
// console filled, scope checked again) and the initialization dialogue alone.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "native/command/command_menu.h"
#include "native/command/command_templates.h"
#include "native/initialization/initialization_flow.h"
#include "native/server/runtime_assembly.h"

namespace {

using namespace nimbra;

// A fresh directory, removed afterwards.
struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-command-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

void BM_CommandOpenInitialized(benchmark::State& state) {
    Directory root;
    native::Configuration configuration;
    configuration.version = 2;
    configuration.endpoint = "https://service.test";
    configuration.website = "https://www.service.test";
    configuration.dataDirectory = root.path;
    configuration.trustedKeys = std::map<std::string, native::Pin>{{"k1", native::Pin{.publicKeyPem = "pem"}}};
    auto store = native::NewStore(root.path, configuration.endpoint);
    auto ctx = Context::background();
    auto made = native::Initialize(ctx, *store, true, std::nullopt, native::InitializationInput{});
    if (!made) {
        state.SkipWithError(made.error().text().c_str());
        return;
    }
    auto runtime = native::NewRuntime(*store, configuration);
    if (!runtime) {
        state.SkipWithError(runtime.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        auto surface = native::Command(ctx, **runtime, "open", "en-US", 1);
        if (!surface || *surface->findString("state") != "ready") state.SkipWithError("open did not answer the console");
        benchmark::DoNotOptimize(surface);
    }
    (*runtime)->Close();
}

void BM_CommandInitialization(benchmark::State& state) {
    for (auto _ : state) {
        auto dialogue = native::CommandInitialization("en-US", 3);
        benchmark::DoNotOptimize(dialogue);
    }
}

}  // namespace

BENCHMARK(BM_CommandOpenInitialized)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CommandInitialization)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
