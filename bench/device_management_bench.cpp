// Device management against the service double on loopback: the device list
// of an identity with a long control chain (the control read and the chain's
// verification), and one revocation prepared and confirmed.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "native/device/device_management.h"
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
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-device-bench-XXXXXX").string();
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

// A seeded identity with events control events in all (the bootstrap and
// events - 1 added devices), and its runtime.
struct Identity {
    Directory dir;
    native::test::SeededIdentity seeded;
    std::shared_ptr<native::Runtime> runtime;
    std::string lastDevice;
    std::size_t documentBytes = 0;

    explicit Identity(int events) {
        service().reset();
        seeded = service().seed(dir.path);
        service().control("/control/serve-devices", R"({"subjectId":")" + seeded.subject + R"("})");
        const std::string signer = *protocol::Encode(Value(seeded.genesisKey));
        for (int i = 1; i < events; ++i) {
            auto made = service().control("/control/authorize-device", R"({"subjectId":")" + seeded.subject +
                                                                           R"(","signerPrivateKeyPem":)" + signer +
                                                                           R"(,"scopes":["manage-identity"]})");
            lastDevice = made.find("deviceId")->string();
        }
        const Value state = service().controlGet("/control/state");
        documentBytes = protocol::Encode(*state.find("controls")->find(seeded.subject))->size();
        native::Configuration config;
        config.version = 2;
        config.endpoint = service().endpoint();
        config.website = "https://www.service.test";
        config.dataDirectory = dir.path;
        config.trustedKeys = service().pins();
        auto made = native::NewRuntime(*native::NewStore(dir.path, config.endpoint), config,
                                       native::ConnectionOptions{.HTTPClient = service().client()});
        if (made) runtime = *made;
    }
    ~Identity() {
        if (runtime) runtime->Close();
    }
};

void BM_DeviceList(benchmark::State& state) {
    if (!ready(state)) return;
    Identity identity(static_cast<int>(state.range(0)));
    native::NativeDeviceManagement devices(identity.runtime.get());
    const Context ctx = Context::background();
    state.counters["documentBytes"] = static_cast<double>(identity.documentBytes);
    for (auto _ : state) {
        auto list = devices.Read(ctx, "current", "");
        if (!list) {
            state.SkipWithError(list.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(list);
    }
}
// Each added device's event and list entry take about 3.5 KB of the control
// document, so about 290 events fill the 1 MiB a service answer may have; 280
// is the longest chain here that still fits.
BENCHMARK(BM_DeviceList)->Arg(10)->Arg(100)->Arg(250)->Arg(280)->Unit(benchmark::kMillisecond)->UseRealTime();

// A longer chain (1,000 events, about 3.5 MB) is refused as too large while
// its answer is read, before anything is verified: what that refusal costs.
void BM_DeviceListTooLarge(benchmark::State& state) {
    if (!ready(state)) return;
    Identity identity(static_cast<int>(state.range(0)));
    native::NativeDeviceManagement devices(identity.runtime.get());
    const Context ctx = Context::background();
    state.counters["documentBytes"] = static_cast<double>(identity.documentBytes);
    for (auto _ : state) {
        auto list = devices.Read(ctx, "current", "");
        if (list || list.error().code() != "native_api_response_too_large") {
            state.SkipWithError(list ? "a list above the answer limit was accepted" : list.error().text().c_str());
            break;
        }
    }
}
BENCHMARK(BM_DeviceListTooLarge)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PrepareAndConfirm(benchmark::State& state) {
    if (!ready(state)) return;
    const Context ctx = Context::background();
    for (auto _ : state) {
        state.PauseTiming();
        auto identity = std::make_unique<Identity>(2);
        native::NativeDeviceManagement devices(identity->runtime.get());
        const auto scope = native::choiceScope(ctx, identity->runtime->store()).value();
        state.ResumeTiming();
        auto prepared = devices.PrepareRevoke(ctx, identity->lastDevice);
        if (!prepared) {
            state.SkipWithError(prepared.error().text().c_str());
            break;
        }
        auto confirmed = devices.ConfirmReviewed(ctx, *prepared->findString("previewId"), &scope);
        if (!confirmed) {
            state.SkipWithError(confirmed.error().text().c_str());
            break;
        }
        state.PauseTiming();
        identity.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PrepareAndConfirm)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
