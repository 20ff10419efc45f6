// Round trips of a status request to a native service over its unix socket,
// and handovers between service processes with a relayed session open.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "nativebridge/client.h"
#include "nativebridge/handover.h"
#include "nativebridge/service.h"
#include "nativebridge/sysutil.h"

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

#ifdef NIMBRA_ECHO_SERVICE
// A service process (the echo service program) in a private cache directory,
// started detached and reparented to this program, which reaps it.
class ServiceProcess {
public:
    ServiceProcess() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("XDG_CACHE_HOME", (root_ + "/cache").c_str(), 1);
        std::filesystem::create_directories(root_ + "/bin");
        ::setenv("PATH", (root_ + "/bin").c_str(), 1);  // no systemd tools: a detached child
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        started = Ensure(Context::background(), Options{NIMBRA_ECHO_SERVICE, true});
    }
    ~ServiceProcess() {
        (void)Stop(Context::background());
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
        std::filesystem::remove_all(root_);
    }
    void reap() {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    Result<Info> started;

private:
    std::string root_;
};

// "service restart" with no session open: drain, stop, start, ready.
void BM_Handover(benchmark::State& state) {
    ServiceProcess service;
    if (!service.started) return state.SkipWithError(service.started.error().text().c_str());
    for (auto _ : state) {
        auto handed = Handover(Context::background());
        if (handed.error) return state.SkipWithError(handed.error->text().c_str());
        state.PauseTiming();
        service.reap();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Handover)->Unit(benchmark::kMillisecond)->Iterations(20);

// The same with one relayed host session, until that session answers again
// from the new instance.
void BM_HandoverWithRelayedSession(benchmark::State& state) {
    ServiceProcess service;
    if (!service.started) return state.SkipWithError(service.started.error().text().c_str());
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return state.SkipWithError("pipe");
    Context ctx = Context::background();
    std::thread relay([&] {
        (void)Relay(ctx, Profile{"", "/nimbra-bench-data", true}, "host", in[0], out[1]);
        ::close(out[1]);
    });
    auto roundTrip = [&] {
        std::string line = "ping\n";
        if (!writeAllFd(in[1], line, "write")) return false;
        std::string got;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') got += c;
        return got == "host:ping";
    };
    if (!roundTrip()) state.SkipWithError("no answer before the handover");
    for (auto _ : state) {
        auto handed = Handover(Context::background());
        if (handed.error) {
            state.SkipWithError(handed.error->text().c_str());
            break;
        }
        if (!roundTrip()) {
            state.SkipWithError("no answer after the handover");
            break;
        }
        state.PauseTiming();
        service.reap();
        state.ResumeTiming();
    }
    ::close(in[1]);
    ctx.cancel();
    relay.join();
    ::close(in[0]);
    ::close(out[0]);
}
BENCHMARK(BM_HandoverWithRelayedSession)->Unit(benchmark::kMillisecond)->Iterations(20);
#endif

}  // namespace

BENCHMARK_MAIN();
