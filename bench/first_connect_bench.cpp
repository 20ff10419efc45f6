// Connecting a new identity against the service double on loopback: the
// whole first use (challenge, commit, control read, activation) followed by
// the binding and session handshake; and the restore of a saved connection by
// a freshly started runtime (a service restart).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-first-connect-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

native::test::ServiceDouble& service() {
    static native::test::ServiceDouble double_;
    return double_;
}

// A fresh identity in dir, as local initialization leaves it.
void freshIdentity(const std::string& dir) {
    auto made = service().control("/control/identity", "{}");
    const Value document(
        protocol::Object{{"id", *made.find("subjectId")}, {"genesisProof", *made.find("genesisProof")}});
    native::test::writeFile(native::joinPath(dir, "nimbra-id.json"), *protocol::Encode(document));
    native::test::writeFile(native::joinPath(dir, "nimbra-id-private-key.pem"), made.find("privateKeyPem")->string());
}

std::shared_ptr<native::Runtime> runtimeIn(const std::string& dir) {
    native::Configuration config;
    config.version = 2;
    config.endpoint = service().endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = dir;
    config.trustedKeys = service().pins();
    auto made = native::NewRuntime(*native::NewStore(dir, config.endpoint), config,
                                   native::ConnectionOptions{.HTTPClient = service().client()});
    return made ? *made : nullptr;
}

bool ready(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return false;
    }
    if (!service().running()) {
        state.SkipWithError(service().error().c_str());
        return false;
    }
    return true;
}

void BM_FirstUseAndConnect(benchmark::State& state) {
    if (!ready(state)) return;
    const Context ctx = Context::background();
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<Directory>();
        freshIdentity(dir->path);
        auto runtime = runtimeIn(dir->path);
        state.ResumeTiming();
        auto connected = runtime->ConnectService(ctx);
        if (!connected) state.SkipWithError(connected.error().text().c_str());
        state.PauseTiming();
        runtime->Close();
        runtime.reset();
        dir.reset();
        service().reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstUseAndConnect)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_RestoreAfterRestart(benchmark::State& state) {
    if (!ready(state)) return;
    const Context ctx = Context::background();
    Directory dir;
    freshIdentity(dir.path);
    {
        auto first = runtimeIn(dir.path);
        if (auto connected = first->ConnectService(ctx); !connected) {
            state.SkipWithError(connected.error().text().c_str());
            return;
        }
        first->Close();
    }
    for (auto _ : state) {
        auto runtime = runtimeIn(dir.path);
        auto restored = runtime->Restore(ctx);
        if (!restored) state.SkipWithError(restored.error().text().c_str());
        state.PauseTiming();
        runtime->Close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RestoreAfterRestart)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
