// The room watch's local share of one check: decoding a 50-message history
// page, filtering it to the owner's work and hashing the items; and the
// record round trip every change makes with 500 watches in it.
#include <benchmark/benchmark.h>

#include "native/connection/connection.h"
#include "native/watch/watch_local.h"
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

}  // namespace

BENCHMARK_MAIN();
