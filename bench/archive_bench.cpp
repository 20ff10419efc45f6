// The conversation archive on generated files: capturing a new message with
// the retention sweep at 10^5 stored messages (fsync included), the first list
// page at 10^3 archived conversations, an export window of 100 messages, and
// the peak memory of a snapshot window of large messages. Each timed case
// reports its median and p99.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "native/archive/archive_capture.h"
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/initialization/initialization_local.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra;
using namespace nimbra::native;

struct Fixture {
    std::string dir;
    std::string selected;  // archiveSessionId of the selected session "live"

    ~Fixture() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

std::string tempDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-archive-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

// A directory with an identity whose archive selects the session "live" with
// a retention of 30 days, and `sessions` further conversations holding
// `perSession` messages of `bodyBytes` each (captured now), written in one
// transaction.
std::unique_ptr<Fixture> generate(int sessions, int perSession, std::size_t bodyBytes = 200) {
    auto f = std::make_unique<Fixture>();
    f->dir = tempDirectory();
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    const std::string owner = *InitializeFromCommandLine(ctx, store).value().identity.findString("id");
    ArchiveInput input{
        .enabled = true, .sessions = std::vector<ArchiveSession>{{"codex", "live"}}, .autoCleanAfterDays = 30};
    if (!configureArchive(ctx, store, std::nullopt, input)) std::abort();
    sqlite3* db = nullptr;
    sqlite3_open((f->dir + "/conversation-archive/private.sqlite").c_str(), &db);
    sqlite3_stmt* row = nullptr;
    sqlite3_prepare_v2(db, "SELECT id FROM archive_sessions", -1, &row, nullptr);
    sqlite3_step(row);
    f->selected = reinterpret_cast<const char*>(sqlite3_column_text(row, 0));
    sqlite3_finalize(row);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* session = nullptr;
    sqlite3_stmt* message = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO archive_sessions (id, owner_id, host, session_id, created_at, updated_at) VALUES "
                       "(?, ?, 'codex', ?, strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?)",
                       -1, &session, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO archive_messages (session_id, message_id, captured_at, body_json) VALUES "
                       "(?, ?, strftime('%Y-%m-%dT%H:%M:%fZ','now'), ?)",
                       -1, &message, nullptr);
    const std::string body =
        R"({"message":{"role":"user","text":")" + std::string(bodyBytes, 'x') + R"("},"exclusions":[]})";
    for (int s = 0; s < sessions; ++s) {
        const std::string id = s == 0 ? f->selected : "00000000-0000-4000-8000-" + std::to_string(100000000000 + s);
        if (s > 0) {
            const std::string hostSession = "session-" + std::to_string(s);
            const std::string updated = "2026-01-01T00:00:" + std::to_string(10 + s % 50) + ".000Z";
            sqlite3_bind_text(session, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(session, 2, owner.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(session, 3, hostSession.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(session, 4, updated.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(session);
            sqlite3_reset(session);
        }
        for (int m = 0; m < perSession; ++m) {
            const std::string mid = "m" + std::to_string(m);
            sqlite3_bind_text(message, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(message, 2, mid.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(message, 3, body.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(message);
            sqlite3_reset(message);
        }
    }
    sqlite3_finalize(session);
    sqlite3_finalize(message);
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

void BM_CaptureWith100kStored(benchmark::State& state) {
    static auto f = generate(1000, 100);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    // Shared by the repetitions, which share the archive: each captures new messages.
    static int n = 0;
    timed(state, [&] {
        ArchiveCaptureInput in{.host = "codex",
                               .sessionId = "live",
                               .messageId = "new-" + std::to_string(n++),
                               .message = *protocol::DecodeOrdered(R"({"role":"assistant","text":"ran the tests"})")};
        auto done = CaptureArchiveMessage(ctx, store, in);
        if (!done || !done->find("captured")) state.SkipWithError("capture failed");
    });
}
BENCHMARK(BM_CaptureWith100kStored)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ArchiveListFirstPageOf1000(benchmark::State& state) {
    static auto f = generate(1000, 10);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    timed(state, [&] {
        auto page = ArchiveList(ctx, store, {});
        if (!page || page->find("items")->array().size() != 30) state.SkipWithError("ArchiveList failed");
    });
}
BENCHMARK(BM_ArchiveListFirstPageOf1000)->Iterations(300)->Unit(benchmark::kMillisecond);

void BM_ArchiveExportWindowOf100(benchmark::State& state) {
    static auto f = generate(100, 1000);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    timed(state, [&] {
        auto page = ArchiveExport(ctx, store, {.archiveSessionId = f->selected, .afterSequence = 500, .limit = 100});
        if (!page || page->find("messages")->array().size() != 100) state.SkipWithError("ArchiveExport failed");
    });
}
BENCHMARK(BM_ArchiveExportWindowOf100)->Iterations(300)->Unit(benchmark::kMillisecond);

// 48 messages of 1 MiB: one window holds the first 31; the peak resident set
// is what the window costs beyond the generated file's pages, measured from
// the resident set before the timed rounds, in each repetition.
void BM_ArchiveSnapshotWindowPeakMemory(benchmark::State& state) {
    static auto f = generate(1, 48, 1024 * 1024);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    const long before = benchmemory::resetPeak();
    std::size_t messages = 0;
    timed(state, [&] {
        auto window = ArchiveSnapshot(ctx, store, {.archiveSessionId = f->selected});
        if (!window)
            state.SkipWithError("ArchiveSnapshot failed");
        else
            messages = window->find("messages")->array().size();
    });
    const long peak = benchmemory::statusKiB("VmHWM");
    state.counters["window_messages"] = static_cast<double>(messages);
    state.counters["peak_rss_mib"] = static_cast<double>(peak) / 1024.0;
    state.counters["peak_growth_mib"] = static_cast<double>(peak - before) / 1024.0;
}
BENCHMARK(BM_ArchiveSnapshotWindowPeakMemory)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
