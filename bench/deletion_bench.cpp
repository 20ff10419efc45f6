// Local deletion on generated files: deleteWork of a work of 10^4 observations
// in a history holding 10^5 delivery receipts, with a dozen queued deliveries
// and queued uploads, and local.deletion.observe on a record file of 128
// records (fsync included). Each reports its median and p99.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "native/deletion/deletion_records.h"
#include "native/history/history_capture.h"
#include "native/history/ingress_deletion.h"
#include "native/history/work_deletion.h"
#include "native/initialization/initialization_local.h"
#include "protocol/json.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

struct Fixture {
    std::string dir;
    std::string owner;
    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::unique_ptr<Fixture> identityDirectory() {
    auto f = std::make_unique<Fixture>();
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-deletion-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dir = pattern;
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    f->owner = *InitializeFromCommandLine(ctx, store).value().identity.findString("id");
    return f;
}

void exec(sqlite3* db, const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), message);
        std::abort();
    }
}

// Adds a work of `observations` observations in host session `session`, with
// twelve deliveries of that session still queued and twelve queued uploads.
void addWork(const Fixture& f, const std::string& workId, const std::string& session, int observations) {
    sqlite3* db = nullptr;
    sqlite3_open((f.dir + "/work-history/history.sqlite").c_str(), &db);
    exec(db, "BEGIN");
    exec(db, "INSERT INTO work_sessions (id, owner_id, host, session_id, started_at, updated_at) VALUES ('" + workId +
                 "','" + f.owner + "','codex','" + session + "','t','t')");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO work_observations (id, work_id, source_id, revision, kind, observed_at, "
                       "source_json, content_json, details_json) VALUES (?, ?, ?, 0, 'message', "
                       "'2026-01-01T00:00:00.000Z', '{\"kind\":\"host-event\"}', '{\"excerpt\":\"typical\"}', '{}')",
                       -1, &insert, nullptr);
    for (int o = 0; o < observations; ++o) {
        const std::string id = workId + "-o" + std::to_string(o), source = std::to_string(o);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, workId.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, source.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    for (int q = 0; q < 12; ++q)
        exec(db, "INSERT INTO host_observation_ingress VALUES ('" + f.owner + "','" + workId + "-q" +
                     std::to_string(q) + R"(','{"host":"codex","sessionId":")" + session + "\"}','[]','t')");
    exec(db, "COMMIT");
    sqlite3_close(db);
    sqlite3_open((f.dir + "/work-history/sync.sqlite").c_str(), &db);
    for (int q = 0; q < 12; ++q)
        exec(db, "INSERT INTO work_sync_jobs VALUES ('" + f.owner + "','','" + workId + "','queued','{}')");
    exec(db, "INSERT INTO work_sync_scopes VALUES ('" + f.owner + "','','" + workId + "',0)");
    sqlite3_close(db);
}

// A history whose receipts table holds `receipts` receipts of other deliveries.
std::unique_ptr<Fixture> historyWithReceipts(int receipts) {
    auto f = identityDirectory();
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    WorkObservationInput seed{.host = "codex", .sessionId = "seed", .sourceId = "seed", .kind = "message",
                              .source = {.kind = "host-event"}};
    (void)ObserveWork(ctx, store, seed).value();
    sqlite3* db = nullptr;
    sqlite3_open((f->dir + "/work-history/history.sqlite").c_str(), &db);
    exec(db, std::string(kHostIngressSchema));
    exec(db, "BEGIN");
    for (int r = 0; r < receipts; ++r)
        exec(db, "INSERT INTO host_observation_receipts VALUES ('" + f->owner + "','d" + std::to_string(r) +
                     "','digest','other-o" + std::to_string(r) + "','t')");
    exec(db, "COMMIT");
    sqlite3_close(db);
    sqlite3_open((f->dir + "/work-history/sync.sqlite").c_str(), &db);
    exec(db,
         "CREATE TABLE work_sync_jobs (owner_id TEXT, endpoint TEXT, work_id TEXT, state TEXT, data_json TEXT);"
         "CREATE TABLE work_sync_scopes (owner_id TEXT, endpoint TEXT, work_id TEXT, blocked INTEGER);");
    sqlite3_close(db);
    return f;
}

template <class F>
void timed(benchmark::State& state, F&& prepare, F&& operation) {
    std::vector<double> ms;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        prepare(n);
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        operation(n);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        ++n;
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

// The argument is the number of receipts in the file.
void BM_DeleteWorkOf10kObservations(benchmark::State& state) {
    auto f = historyWithReceipts(static_cast<int>(state.range(0)));
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    auto prepare = [&](int n) { addWork(*f, "work-" + std::to_string(n), "session-" + std::to_string(n), 10000); };
    auto remove = [&](int n) {
        auto done = deleteWork(ctx, store, std::nullopt, {.workId = "work-" + std::to_string(n)});
        if (!done) state.SkipWithError(done.error().text().c_str());
    };
    timed(state, std::function<void(int)>(prepare), std::function<void(int)>(remove));
}
BENCHMARK(BM_DeleteWorkOf10kObservations)->Arg(100000)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_DeletionObserveOnAFullFile(benchmark::State& state) {
    static auto f = identityDirectory();
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    protocol::Array records;
    char id[37];
    for (int i = 0; i < 128; ++i) {
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", i);
        records.emplace_back(protocol::Object{{"requestId", std::string(id)},
                                              {"subjectId", f->owner},
                                              {"endpoint", "https://service.example"},
                                              {"recordedAt", 1700000000},
                                              {"requestHash", std::string(64, 'a')},
                                              {"lastAction", "request"}});
    }
    (void)writeJSON(f->dir + "/nimbra-deletion-records.json",
                    protocol::Value(protocol::Object{{"version", 1}, {"records", records}}));
    const std::string params = R"({"endpoint":"https://service.example","result":{"state":"approved",)"
                               R"("id":"00000000-0000-4000-8000-000000000064"}})";
    auto nothing = [](int) {};
    auto observe = [&](int) {
        auto done = hostDeletionCall(ctx, store, "local.deletion.observe", params);
        if (!done) state.SkipWithError(done.error().text().c_str());
    };
    timed(state, std::function<void(int)>(nothing), std::function<void(int)>(observe));
}
BENCHMARK(BM_DeletionObserveOnAFullFile)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
