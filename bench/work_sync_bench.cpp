// The work upload queue on a generated data directory: preparing the job of a
// 2,000-observation work whose bounded document is about 512 KiB (so the
// observation search runs), with the number of encodes the bounding makes,
// and reading the work sync settings view with 100 queued jobs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "localdata/redaction.h"
#include "native/history/history_capture.h"
#include "native/history/history_pending.h"
#include "native/initialization/initialization_local.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/sync/sync_work_store.h"
#include "native/upload/upload_settings.h"
#include "native/upload/upload_work_projection.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

constexpr std::string_view kEndpoint = "https://service.test";

struct Fixture {
    std::string dir;
    std::shared_ptr<Runtime> runtime;
    std::string workId;
    std::string owner;

    ~Fixture() {
        if (runtime) runtime->Close();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    void sql(const std::string& text) const {
        sqlite3* db = nullptr;
        sqlite3_open((dir + "/work-history/sync.sqlite").c_str(), &db);
        if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
        sqlite3_close(db);
    }
};

// An identity at level work-content, one work of `observations` notes of
// about 400 bytes each, and a work choice covering it as future work.
std::unique_ptr<Fixture> generate(int observations) {
    auto f = std::make_unique<Fixture>();
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-sync-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    auto ctx = Context::background();
    Store store = *NewStore(f->dir, kEndpoint);
    f->owner = *InitializeFromCommandLine(ctx, store).value().identity.findString("id");
    Configuration c;
    c.version = 2;
    c.endpoint = std::string(kEndpoint);
    c.website = "https://www.service.test";
    c.dataDirectory = f->dir;
    c.trustedKeys = std::map<std::string, Pin>{{"k1", Pin{.kid = "k1", .publicKeyPem = "pem", .notAfter = 1}}};
    f->runtime = *NewRuntime(store, c);
    for (int i = 0; i < observations; ++i) {
        WorkObservationInput input{
            .host = "codex",
            .sessionId = "s1",
            .sourceId = "o" + std::to_string(i),
            .kind = "message",
            .occurredAt = "2030-01-01T00:00:00.000Z",
            .source = WorkSource{.kind = "host-event", .messageId = "m" + std::to_string(i)},
            .content =
                WorkContent{
                    .excerpt = std::string(120, 'a' + i % 26), .retained = "excerpt", .availableFromHost = true},
        };
        auto done = ObserveWork(ctx, store, input);
        if (!done) std::abort();
        f->workId = *done->findString("workId");
    }
    auto scope = *choiceScope(ctx, store);
    if (!SetUploadPrivacyReviewed(ctx, store, UploadPrivacySelection{.level = "work-content"}, scope)) std::abort();
    auto made =
        WorkUpload(*f->runtime)
            .access(
                ctx, std::nullopt, "", Access::Write, true,
                [&](const Database* db, const std::string& owner) -> Result<void> {
                    TRY(rowsMaps(ctx, *db, "INSERT INTO work_sync_choices VALUES(?,?,?)",
                                 {owner, std::string(kEndpoint),
                                  std::string(R"({"choiceId":"c1","enabled":true,"targetAccountId":"t1","workIds":[],)"
                                              R"("includeExisting":false,"includeFutureWork":true,"restoreWorkIds":[],)"
                                              R"("excludedWorkIds":[],"selectedAt":"2000-01-01T00:00:00.000Z"})")}));
                    return {};
                });
    if (!made) std::abort();
    return f;
}

void BM_PrepareLargeWork(benchmark::State& state) {
    auto f = generate(2000);
    auto ctx = Context::background();
    WorkUpload engine(*f->runtime);
    std::size_t stored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        f->sql("DELETE FROM work_sync_jobs");  // a pending job would be handed back at once
        state.ResumeTiming();
        auto job = engine.Prepare(ctx, {}, f->workId);
        if (!job || *job->findString("state") != "prepared") std::abort();
    }
    // The same bounding outside Prepare, counting its encodes.
    auto record = *WorkExport(ctx, f->runtime->store(), WorkQuery{.nimbraId = f->owner, .workId = f->workId});
    UploadPrivacySettings settings;
    settings.level = "work-content";
    auto document = *ProjectWorkForUpload(settings, record);
    int encodes = 0;
    stored = boundWorkDocument(*document.find("data"), &encodes)->size();
    state.counters["encodes"] = encodes;
    state.counters["documentBytes"] = static_cast<double>(stored);
    state.counters["sourceBytes"] = static_cast<double>(localdata::Encode(*document.find("data"))->size());
}
BENCHMARK(BM_PrepareLargeWork)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Pieces(benchmark::State& state) {
    static auto f = generate(2000);
    auto ctx = Context::background();
    UploadPrivacySettings settings;
    settings.level = "work-content";
    auto record = *WorkExport(ctx, f->runtime->store(), WorkQuery{.nimbraId = f->owner, .workId = f->workId});
    auto document = *ProjectWorkForUpload(settings, record);
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(
                WorkExport(ctx, f->runtime->store(), WorkQuery{.nimbraId = f->owner, .workId = f->workId}));
        if (state.range(0) == 1) benchmark::DoNotOptimize(ProjectWorkForUpload(settings, record));
        if (state.range(0) == 2) benchmark::DoNotOptimize(boundWorkDocument(*document.find("data")));
        if (state.range(0) == 3) benchmark::DoNotOptimize(localdata::Encode(*document.find("data")));
    }
}
BENCHMARK(BM_Pieces)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_SettingsWithAHundredJobs(benchmark::State& state) {
    auto f = generate(1);
    std::string insert;
    for (int i = 0; i < 150; ++i)
        insert += "INSERT INTO work_sync_jobs VALUES('j" + std::to_string(i) + "','" + f->owner + "','" +
                  std::string(kEndpoint) +
                  "','t1','w1','c1','s1','window-v1:1:0:0:1','{}',NULL,NULL,'prepared',NULL,"
                  "'2030-01-01T00:00:" +
                  std::to_string(10 + i % 50) + ".000Z');";
    f->sql("BEGIN;" + insert + "COMMIT;");
    auto ctx = Context::background();
    WorkUpload engine(*f->runtime);
    for (auto _ : state) {
        auto view = engine.Settings(ctx);
        if (!view || view->find("queue")->array().size() != 100) std::abort();
    }
}
BENCHMARK(BM_SettingsWithAHundredJobs)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
