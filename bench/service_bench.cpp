// Round trips of a status request to a native service over its unix socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "nativebridge/client.h"
#include "nativebridge/service.h"

namespace {

using namespace nimbra;
using namespace nimbra::nativebridge;

// A service with no profiles, in a private cache directory, on a thread.
class BenchService {
public:
    BenchService() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        thread_ = std::thread([this] { (void)RunForeground(ctx_, ServiceHooks{}); });
        for (int i = 0; i < 500 && !Status(Context::background()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BenchService() {
        ctx_.cancel();
        thread_.join();
        std::filesystem::remove_all(root_);
    }

private:
    std::string root_;
    Context ctx_ = Context::background();
    std::thread thread_;
};

// What "nimbra service status" pays: directory checks, connect, request,
// response, and the release state read from the service directory.
void BM_StatusRoundTrip(benchmark::State& state) {
    BenchService service;
    Context ctx = Context::background();
    for (auto _ : state) {
        auto info = Status(ctx);
        if (!info) state.SkipWithError(info.error().text().c_str());
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_StatusRoundTrip)->Unit(benchmark::kMicrosecond);

// The exchange alone: connect, one request line, one response line.
void BM_StatusExchange(benchmark::State& state) {
    BenchService service;
    Context ctx = Context::background();
    Request request;
    request.action = "status";
    for (auto _ : state) {
        auto answer = exchange(ctx, request);
        if (!answer) state.SkipWithError(answer.error().text().c_str());
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
