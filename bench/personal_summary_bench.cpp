// Personal summaries: one update of a record near 2 MiB (about 1,000 short
// summaries), and a sync pass that sends 100 due versions to the service
// double over TLS on loopback.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "jstext/jstext.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"
#include "native/upload/upload_settings.h"
#include "protocol/number_of.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;
using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

[[noreturn]] void fatal(const std::string& why) {
    std::fprintf(stderr, "personal_summary_bench: %s\n", why.c_str());
    std::abort();
}

template <class T>
T must(Result<T> result) {
    if (!result) fatal(result.error().text());
    return std::move(*result);
}

test::ServiceDouble& service() {
    static test::ServiceDouble double_;
    return double_;
}

std::string uuid(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "3f2504e0-4f89-41d3-9a0c-%012d", n);
    return id;
}

// A short summary content of about `bytes` bytes of notes.
Value content(std::size_t bytes) {
    return must(jstext::DecodeJSON(
        R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1","throughSequence":"20","complete":true},"fragments":[{"id":")" +
        uuid(1) + R"(","kind":"personal-note","text":")" + std::string(bytes, 'n') +
        R"(","sourceRefs":[]}],"keyMessageRefs":[]})"));
}

// A seeded identity on the double whose connection clock stands still
// until advanced (the double's with it).
struct Fixture {
    test::TempDir dir;
    Store store = *NewStore(dir.path(), service().endpoint());
    std::shared_ptr<Runtime> runtime;
    Context ctx = Context::background();
    std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(0);
    int64_t offset = 0;

    Fixture() {
        if (!service().running()) fatal("the service double did not start: " + service().error());
        service().reset();
        *now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
        service().control("/control/clock", R"({"offset":0,"at":)" + std::to_string(now->load()) + "}");
        service().seed(dir.path());
        Configuration c;
        c.version = 2;
        c.endpoint = service().endpoint();
        c.website = "https://www.service.test";
        c.dataDirectory = dir.path();
        c.trustedKeys = service().pins();
        auto clock = now;
        runtime = must(NewRuntime(store, c, ConnectionOptions{.HTTPClient = service().client(10s), .Now = [clock] {
                                                                  return std::chrono::system_clock::time_point(
                                                                      std::chrono::seconds(clock->load()));
                                                              }}));
        must(SetUploadPrivacyReviewed(ctx, store, UploadPrivacySelection{.level = "work-content"},
                                      must(choiceScope(ctx, store))));
    }
    ~Fixture() { runtime->Close(); }

    void advance(int64_t seconds) {
        *now += seconds;
        offset += seconds;
        service().control("/control/clock", R"({"offset":)" + std::to_string(offset) + "}");
    }
    NativePersonalSummaries& summaries() { return NativePersonalSummaries::of(*runtime); }
};

void BM_UpdateNearTwoMiB(benchmark::State& state) {
    Fixture f;
    auto op = must(f.summaries().begin(f.ctx));
    // About 1,000 summaries of some 2 KiB each, written once.
    const Value note = content(1550);
    must(op.lease.update(op.context(), [&](Value& s) {
        for (int i = 0; i < 1000; ++i)
            s.find("summaries")
                ->object()
                .insert_or_assign(uuid(i), Value(Object{{"summaryId", uuid(i)},
                                                        {"roomId", uuid(5000)},
                                                        {"endpoint", service().endpoint()},
                                                        {"content", note},
                                                        {"createdAt", 1},
                                                        {"updatedAt", 1},
                                                        {"localRevision", 1},
                                                        {"cloudRevision", 0},
                                                        {"syncState", "local"},
                                                        {"conflicts", protocol::Array{}}}));
        return Result<void>();
    }));
    const auto size =
        std::filesystem::file_size(connectionRecordPath(f.dir.path(), "personal-summary:" + op.lease.scope.Owner));
    int64_t n = 0;
    for (auto _ : state) {
        must(op.lease.update(op.context(), [&](Value& s) {
            s.find("summaries")->find(uuid(500))->object().insert_or_assign("updatedAt", ++n);
            return Result<void>();
        }));
    }
    state.counters["recordBytes"] = static_cast<double>(size);
}
BENCHMARK(BM_UpdateNearTwoMiB)->Unit(benchmark::kMillisecond);

void BM_PassSendingHundredVersions(benchmark::State& state) {
    Fixture f;
    must(f.runtime->Restore(f.ctx));
    for (int i = 0; i < 100; ++i) {
        auto op = must(f.summaries().begin(f.ctx));
        must(f.summaries().save(
            op.context(), op.lease,
            Value(Object{{"roomId", uuid(5000)}, {"expectedLocalRevision", 0}, {"content", content(200)}})));
    }
    {
        auto op = must(f.summaries().begin(f.ctx));
        must(f.summaries().choose(op.context(), op.lease, Value(Object{{"enabled", true}}), op.lease.scope));
        must(f.summaries().synchronize(op.context(), op.lease));
    }
    for (auto _ : state) {
        state.PauseTiming();
        // Every summary due again as a new version.
        f.advance(10);
        must(f.runtime->Restore(f.ctx));
        auto op = must(f.summaries().begin(f.ctx));
        must(op.lease.update(op.context(), [&](Value& s) -> Result<void> {
            protocol::Array queue;
            for (const Value* record : psSummaryRecords(s, op.lease.order)) {
                Value entry = TRY(f.summaries().queueRecord(*record));
                entry.object().insert_or_assign("dueAt", f.now->load());
                queue.push_back(std::move(entry));
            }
            s.object().insert_or_assign("queue", std::move(queue));
            return {};
        }));
        state.ResumeTiming();
        std::lock_guard lock(f.summaries().syncMu);
        const Value result = must(f.summaries().synchronize(op.context(), op.lease));
        if (protocol::TruncatedInteger(result.find("completed")) != 100) fatal("pass sent " + must(jstext::EncodeJSON(result)));
    }
    state.counters["versions"] = 100;
}
BENCHMARK(BM_PassSendingHundredVersions)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
