// The room watch's local share of one check: decoding a 50-message history
// page, filtering it to the owner's work and hashing the items; the record
// round trip every change makes with 500 watches in it; and arming 500
// watches in one runtime (the first watch tool call of an owner).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/testing/service_double.h"
#include "native/watch/watch_local.h"
#include "native/watch/watch_runtime.h"
#include "protocol/json.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using protocol::Value;

std::string page() {
    std::string out = R"({"messages":[)";
    for (int i = 1; i <= 50; ++i) {
        if (i > 1) out += ",";
        out += R"({"messageId":"m)" + std::to_string(i) + R"(","sequence":")" + std::to_string(i) +
               R"(","text":"A question about the launch plan, message )" + std::to_string(i) +
               R"(","state":")" + (i % 7 == 0 ? "pending" : "accepted") + R"(","subjectId":")" +
               (i % 5 == 0 ? "XQIDME" : "XQIDOTHER") + R"(","createdAt":"2026-01-02T03:04:05Z"})";
    }
    return out + R"(],"scannedThrough":"50","complete":true})";
}

void BM_WatchCheckLocalShare(benchmark::State& state) {
    const std::string raw = page();
    protocol::Object entry{{"agentGrantId", Value("g1")}};
    for (auto _ : state) {
        auto decoded = protocol::DecodeOrdered(raw);
        auto items = native::nativeWatchItems(decoded->find("messages")->array(), "XQIDME", entry, nullptr);
        benchmark::DoNotOptimize(native::nativeWatchHash(items));
    }
}
BENCHMARK(BM_WatchCheckLocalShare)->Unit(benchmark::kMicrosecond);

void BM_WatchRecordRoundTrip500(benchmark::State& state) {
    protocol::Object watches;
    for (int i = 0; i < 500; ++i) {
        char id[40];
        std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
        watches.insert_or_assign(id, *protocol::Parse(std::string(R"({"id":")") + id +
                                                      R"(","roomId":"11111111-1111-4111-8111-111111111111","agentGrantId":"22222222-2222-4222-8222-222222222222","purpose":"Track launch blockers","expiresAt":1900000000,"bindingLease":{"subjectId":"XQIDME","endpoint":"https://service.test","bindingId":"b1","generation":3},"state":"active","revision":4,"after":"120","pending":null,"failures":0,"nextCheckAt":1800000000,"lease":null})"));
    }
    const std::string text = *protocol::Encode(Value(protocol::Object{{"version", Value(1)}, {"watches", Value(watches)}}));
    for (auto _ : state) {
        auto record = native::connectionObject(text);
        auto ordered = protocol::DecodeOrdered(text);
        benchmark::DoNotOptimize(ordered->find("watches")->ordered().keys());
        benchmark::DoNotOptimize(protocol::Encode(*record));
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_WatchRecordRoundTrip500)->Unit(benchmark::kMillisecond);

// Timers that never fire: the arming itself is measured.
class idleTimers final : public native::SyncTimerSource {
    class idle final : public native::SyncTimer {
    public:
        void Stop() override {}
    };

public:
    std::unique_ptr<native::SyncTimer> After(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<idle>();
    }
};

void BM_WatchArm500(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    native::test::ServiceDouble service;
    std::string dir = (std::filesystem::temp_directory_path() / "nimbra-watch-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    service.seed(dir);
    native::Configuration config;
    config.version = 2;
    config.endpoint = service.endpoint();
    config.dataDirectory = dir;
    config.trustedKeys = service.pins();
    auto runtime = *native::NewRuntime(*native::NewStore(dir, config.endpoint), config,
                                       native::ConnectionOptions{.HTTPClient = service.client()});
    auto held = runtime->identityLease(Context::background(), false);
    const Context& ctx = held->operation.context();
    native::NativeWatch writer(runtime.get(), "00000000-0000-4000-8000-00000000beef");
    const int64_t future = writer.now() + 86400;
    (void)writer.state(ctx, held->lease, [&](native::watchRecord& record) {
        for (int i = 0; i < 500; ++i) {
            const std::string id = *identityformat::RandomUUID();
            record.watches().insert_or_assign(
                id, Value(protocol::Object{{"id", Value(id)},
                                           {"roomId", Value(*identityformat::RandomUUID())},
                                           {"agentGrantId", Value(*identityformat::RandomUUID())},
                                           {"purpose", Value("Track launch blockers")},
                                           {"expiresAt", Value(static_cast<long long>(future))},
                                           {"state", Value("active")},
                                           {"revision", Value(1)},
                                           {"after", Value("0")},
                                           {"pending", Value()},
                                           {"failures", Value(0)},
                                           {"nextCheckAt", Value(static_cast<long long>(future))},
                                           {"lease", Value()}}));
        }
        return Result<void>();
    });
    for (auto _ : state) {
        auto watch = std::make_shared<native::NativeWatchRuntime>(runtime.get());
        watch->setTimers(std::make_shared<idleTimers>());
        auto restored = watch->restore(ctx, held->lease, true);
        if (!restored) state.SkipWithError(std::string(restored.error().code()).c_str());
        watch->Close();
    }
    held->operation.release();
    runtime->Close();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WatchArm500)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
