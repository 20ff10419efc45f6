// The work history on generated files: recording one observation with 10^5
// stored (fsync included), a prompt in a work of 10^4, the first list page at
// 10^4 works and a page of 100 observations in a work of 10^4. Each reports its
// median and p99.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "native/history/history_capture.h"
#include "native/history/history_read.h"
#include "native/initialization/initialization_local.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

struct Fixture {
    std::string dir;
    std::string owner;
    std::string workId;

    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::string tempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-history-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A directory with an identity and a history of `works` sessions holding
// `perWork` observations each, written in one transaction.
std::unique_ptr<Fixture> generate(int works, int perWork) {
    auto f = std::make_unique<Fixture>();
    f->dir = tempDirectory();
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    f->owner = *InitializeFromCommandLine(ctx, store).value().identity.findString("id");
    WorkObservationInput first{.host = "codex", .sessionId = "seed", .sourceId = "seed", .kind = "message",
                               .source = {.kind = "host-event"}};
    f->workId = *ObserveWork(ctx, store, first).value().findString("workId");
    sqlite3* db = nullptr;
    sqlite3_open((f->dir + "/work-history/history.sqlite").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* observation = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO work_sessions (id, owner_id, host, session_id, started_at, updated_at, "
                       "last_sequence) VALUES (?, ?, 'codex', ?, '2026-01-01T00:00:00.000Z', "
                       "'2026-01-01T00:00:00.000Z', 0)",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO work_observations (id, work_id, source_id, revision, kind, observed_at, "
                       "source_json, content_json, details_json) VALUES (?, ?, ?, 0, 'message', "
                       "'2026-01-01T00:00:00.000Z', '{\"kind\":\"host-event\",\"messageId\":\"m\"}', "
                       "'{\"excerpt\":\"a typical excerpt of some length to make rows realistic\",\"retained\":"
                       "\"excerpt\",\"availableFromHost\":true}', '{\"tool\":\"shell\",\"exitCode\":0}')",
                       -1, &observation, nullptr);
    for (int w = 0; w < works; ++w) {
        std::string id = w == 0 ? f->workId : "work-" + std::to_string(w);
        if (w > 0) {
            std::string sessionId = "session-" + std::to_string(w);
            sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(session, 2, f->owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(session, 3, sessionId.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(session);
            sqlite3_reset(session);
        }
        for (int o = 0; o < perWork; ++o) {
            std::string oid = id + "-o" + std::to_string(o);
            std::string source = "s" + std::to_string(o);
            sqlite3_bind_text(observation, 1, oid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(observation, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(observation, 3, source.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(observation);
            sqlite3_reset(observation);
        }
        std::string last = "UPDATE work_sessions SET last_sequence=(SELECT max(sequence) FROM work_observations "
                           "WHERE work_id='" + id + "') WHERE id='" + id + "'";
        sqlite3_exec(db, last.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_finalize(session);
    sqlite3_finalize(observation);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return f;
}

// Runs one operation per iteration and reports its median and p99 in ms.
template <class F>
void timed(benchmark::State& state, F&& operation) {
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        operation();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ObserveWorkWith100kStored(benchmark::State& state) {
    static auto f = generate(1000, 100);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    // The fixture outlives a repetition, so the count does too: every
    // observation of every repetition is a new one, never a stored source seen
    // again (which the history answers without writing).
    static int n = 0;
    timed(state, [&] {
        WorkObservationInput in{.host = "codex", .sessionId = "session-7", .sourceId = "new-" + std::to_string(n++),
                                .kind = "tool", .source = {.kind = "tool-report"},
                                .content = WorkContent{.excerpt = "ran the tests", .retained = "excerpt"},
                                .details = *protocol::DecodeOrdered(R"({"tool":"shell","exitCode":0})")};
        if (!ObserveWork(ctx, store, in)) state.SkipWithError("ObserveWork failed");
    });
}
BENCHMARK(BM_ObserveWorkWith100kStored)->Iterations(300)->Unit(benchmark::kMillisecond);

// A prompt in a long work whose title is set: what the title rule costs a
// prompt beside a tool report (BM_ObserveWorkWith100kStored).
void BM_PromptInAWorkOf10kObservations(benchmark::State& state) {
    static auto f = generate(1, 10000);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    static int n = 0;
    timed(state, [&] {
        WorkObservationInput in{.host = "codex", .sessionId = "seed", .sourceId = "prompt-" + std::to_string(n++),
                                .kind = "message", .source = {.kind = "user-statement"},
                                .content = WorkContent{.excerpt = "Fix the flaky build on the second run",
                                                       .retained = "full"},
                                .details = *protocol::DecodeOrdered(R"({"event":"UserPromptSubmit"})")};
        if (!ObserveWork(ctx, store, in)) state.SkipWithError("ObserveWork failed");
    });
}
BENCHMARK(BM_PromptInAWorkOf10kObservations)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_WorkListFirstPageOf10kWorks(benchmark::State& state) {
    static auto f = generate(10000, 1);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    timed(state, [&] {
        auto page = WorkList(ctx, store, {});
        if (!page || page->find("items")->array().size() != 20) state.SkipWithError("WorkList failed");
    });
}
BENCHMARK(BM_WorkListFirstPageOf10kWorks)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_WorkGetPageOf100In10kObservations(benchmark::State& state) {
    static auto f = generate(1, 10000);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    timed(state, [&] {
        auto page = WorkGet(ctx, store, {.workId = f->workId, .afterSequence = 5000});
        if (!page || page->find("observations")->array().size() != 100) state.SkipWithError("WorkGet failed");
    });
}
BENCHMARK(BM_WorkGetPageOf100In10kObservations)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
