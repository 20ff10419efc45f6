// The host channel on generated directories: a drain of 1,000 queued
// deliveries (three write-lock periods each) with the waits of a host asking
// for its identity every 20 ms meanwhile (median, p99, longest), and one
// history.observe round trip over a trusted host connection.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp/stream.h"
#include "native/history/history_ingress.h"
#include "native/host/host_protocol.h"
#include "native/initialization/initialization_local.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;
using Clock = std::chrono::steady_clock;

struct Directory {
    std::string path;
    Store store;
    std::string owner;

    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::unique_ptr<Directory> identityDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-host-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    auto store = *NewStore(pattern, "");
    auto made = InitializeFromCommandLine(Context::background(), store);
    if (!made) std::abort();
    return std::unique_ptr<Directory>(new Directory{pattern, store, *made->identity.findString("id")});
}

WorkObservationInput observation(int i) {
    return WorkObservationInput{
        .host = "codex",
        .sessionId = "s" + std::to_string(i % 10),
        .sourceId = "src-" + std::to_string(i),
        .kind = "message",
        .source = WorkSource{.kind = "host-event", .messageId = "m" + std::to_string(i)},
        .content = WorkContent{.excerpt = "an observation of moderate length " + std::to_string(i),
                               .retained = "excerpt",
                               .availableFromHost = true},
    };
}

void BM_DrainThousandDeliveries(benchmark::State& state) {
    auto ctx = Context::background();
    std::vector<double> waits;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = identityDirectory();
        for (int i = 0; i < 1000; ++i)
            if (!RecordHostIngress(ctx, dir->store, HostIngressInput{"d" + std::to_string(i), observation(i)}))
                std::abort();
        std::atomic<bool> done{false};
        // A host asking for its identity while the drain runs.
        std::thread host([&] {
            while (state.range(0) != 0 && !done.load()) {
                auto start = Clock::now();
                if (!hostCall(ctx, dir->store, "history.identity", "{}")) std::abort();
                waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        state.ResumeTiming();
        auto drained = DrainHostIngress(ctx, dir->store, "");
        state.PauseTiming();
        done = true;
        host.join();
        if (!drained || drained->find("delivered")->number().text != "1000") std::abort();
        state.ResumeTiming();
    }
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        state.counters["host_wait_p50_ms"] = waits[waits.size() / 2];
        state.counters["host_wait_p99_ms"] = waits[waits.size() * 99 / 100];
        state.counters["host_wait_max_ms"] = waits.back();
    }
}
// Argument 1: with a host asking meanwhile; 0: the drain alone.
BENCHMARK(BM_DrainThousandDeliveries)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_HistoryObserveRoundTrip(benchmark::State& state) {
    auto dir = identityDirectory();
    auto [client, server] = mcp::memoryPipe();
    std::thread serving([&, s = server.get()] { (void)ServeHost(Context::background(), dir->store, *s); });
    mcp::LineReader replies(*client);
    int i = 0;
    for (auto _ : state) {
        std::string line = R"({"id":"1","method":"history.observe","params":{"host":"codex","sessionId":"s1",)"
                           R"("sourceId":"src-)" +
                           std::to_string(i++) +
                           R"(","kind":"message","source":{"kind":"host-event"},"content":{"excerpt":"hello",)"
                           R"("retained":"excerpt","availableFromHost":true}}})"
                           "\n";
        if (!client->write(line)) std::abort();
        auto reply = replies.next();
        if (!reply || reply->text.find("\"result\"") == std::string::npos) std::abort();
    }
    client->closeWrite();
    serving.join();
}
BENCHMARK(BM_HistoryObserveRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
