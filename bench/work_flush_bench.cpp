// The work pass against the service double over TLS: a pass over 1,000
// selected works that are all current (requests sent, as a counter), and
// storing 100 small works, each a status and a store request.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "identityformat/sign.h"
#include "native/history/history_capture.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/sync/sync_work_store.h"
#include "native/testing/service_double.h"
#include "native/upload/upload_settings.h"

namespace {

using namespace nimbra;

[[noreturn]] void fatal(const std::string& why) {
    std::fprintf(stderr, "work_flush_bench: %s\n", why.c_str());
    std::abort();
}
using namespace nimbra::native;
using namespace std::chrono_literals;

constexpr const char* kAccount = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

test::ServiceDouble& service() {
    static test::ServiceDouble double_;
    return double_;
}

// A seeded identity at level work-content with `works` recorded works and
// its account on the double; with future, a choice of future work is made
// before the works start.
struct Fixture {
    test::TempDir dir;
    Store store = *NewStore(dir.path(), service().endpoint());
    std::shared_ptr<Runtime> runtime;
    std::vector<std::string> works;
    Context ctx = Context::background();

    Fixture(int count, bool future) {
        service().reset();
        const auto seeded = service().seed(dir.path());
        service().control("/control/state", R"({"accountWork":{"accounts":{")" + seeded.subject +
                                                R"(":[{"accountId":")" + kAccount + R"(","endpoint":")" +
                                                service().endpoint() + R"("}]}}})");
        Configuration c;
        c.version = 2;
        c.endpoint = service().endpoint();
        c.website = "https://www.service.test";
        c.dataDirectory = dir.path();
        c.trustedKeys = service().pins();
        runtime = *NewRuntime(store, c, ConnectionOptions{.HTTPClient = service().client(10s)});
        auto saved =
            SetUploadPrivacyReviewed(ctx, store, UploadPrivacySelection{.level = "work-content"}, *choiceScope(ctx, store));
        if (!saved) fatal(saved.error().text());
        if (future) choose(false, false);
        for (int i = 0; i < count; ++i) {
            WorkObservationInput input{
                .host = "codex",
                .sessionId = "s" + std::to_string(i),
                .sourceId = "o",
                .kind = "message",
                .source = WorkSource{.kind = "host-event", .messageId = "m"},
                .content = WorkContent{.excerpt = "a small step", .retained = "excerpt", .availableFromHost = true},
            };
            auto observed = ObserveWork(ctx, store, input);
            if (!observed) fatal(observed.error().text());
            works.push_back(*observed->findString("workId"));
        }
    }
    ~Fixture() { runtime->Close(); }

    // A new choice of every work; restore gives each a fresh scope.
    void choose(bool includeExisting, bool restore) {
        WorkUploadChoice input{.choiceId = *identityformat::RandomUUID(),
                               .enabled = true,
                               .targetAccountId = kAccount,
                               .workIds = works,
                               .includeExisting = includeExisting,
                               .includeFutureWork = works.empty()};
        if (restore) input.restoreWorkIds = works;
        auto done = WorkUpload(*runtime).ChooseReviewed(ctx, *choiceScope(ctx, store), input);
        if (!done) fatal(done.error().text());
    }
    std::size_t requests() const {
        const protocol::Value log = service().log();
        return log.array().size();
    }
};

void BM_PassOverCurrentWorks(benchmark::State& state) {
    // The first pass stores every work; the measured ones find them current.
    Fixture f(static_cast<int>(state.range(0)), true);
    if (!WorkUpload(*f.runtime).Flush(f.ctx, "")) fatal("first pass");
    service().control("/control/log/clear", "{}");
    for (auto _ : state) {
        auto pass = WorkUpload(*f.runtime).Flush(f.ctx, "");
        if (!pass) fatal(pass.error().text());
        if (!pass->find("items")->array().empty()) fatal(*protocol::Encode(*pass));
    }
    state.counters["requests"] = static_cast<double>(f.requests());
}
BENCHMARK(BM_PassOverCurrentWorks)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_StoreSmallWorks(benchmark::State& state) {
    Fixture f(static_cast<int>(state.range(0)), false);
    f.choose(true, false);
    std::size_t puts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f.choose(true, true);
        service().control("/control/log/clear", "{}");
        state.ResumeTiming();
        auto pass = WorkUpload(*f.runtime).Flush(f.ctx, "");
        if (!pass) fatal(pass.error().text());
        if (pass->find("items")->array().size() != f.works.size()) fatal(*protocol::Encode(*pass));
        state.PauseTiming();
        puts = f.requests();
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(puts);
}
BENCHMARK(BM_StoreSmallWorks)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (auto why = test::ServiceDouble::unavailable(); !why.empty()) {
        std::fprintf(stderr, "work_flush_bench: %s\n", why.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
