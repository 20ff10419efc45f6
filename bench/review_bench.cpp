// Reviews and the experience library on generated files: a search over 10^4
// experiences of one owner (a typical library, and the worst case where every
// experience matches), a prepare of a full batch of 100 observations
// with 8 experiences, a pending page and the export of a work of 10^4
// observations (the export also reports how much the process grew, since the
// document is never paged). Each reports its median and p99.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "native/history/history_capture.h"
#include "native/history/history_experience.h"
#include "native/history/history_learning.h"
#include "native/history/history_pending.h"
#include "native/history/history_review.h"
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
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-review-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
}

void run(sqlite3* db, const std::string& sql, const std::vector<std::string>& args) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
    for (std::size_t i = 0; i < args.size(); ++i)
        sqlite3_bind_text(stmt, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
    sqlite3_finalize(stmt);
}

// A narrow vocabulary: every experience shares most words, so a query
// matches nearly all of them (the worst case for ranking).
const char* const kNarrow[] = {"cache",    "invalidation", "restart",  "deploy",   "database", "migration",
                               "timeout",  "retry",        "queue",    "docker",   "kernel",   "network",
                               "缓存失效", "服务重启",     "数据迁移", "超时重试", "队列积压", "容器网络"};
constexpr int kNarrowCount = sizeof kNarrow / sizeof kNarrow[0];

// A wide vocabulary of 3,000 generated words (two thirds Latin, one third
// Han), so that a query matches a few percent of the library.
std::string wideWord(int i) {
    static const char32_t han[] =
        U"缓存失效服务重启数据迁移超时重试队列积压容器网络日志监控告警配置部署回滚索引查询事务锁";
    std::string out;
    unsigned x = static_cast<unsigned>(i % 3000) * 2654435761u;
    if (i % 3 == 2) {
        for (int k = 0; k < 4; ++k, x /= 40) protocol::appendUtf8(out, han[x % 40]);
        return out;
    }
    for (int k = 0; k < 7; ++k, x /= 26) out += static_cast<char>('a' + x % 26);
    return out;
}

bool narrowVocabulary = true;

std::string words(int seed, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        const int pick = seed * 7 + i * 13;
        out += std::string(i ? " " : "") + (narrowVocabulary ? std::string(kNarrow[pick % kNarrowCount])
                                                             : wideWord((seed * 7919 + i * 104729) % 3000));
    }
    return out;
}

// A directory with an identity, one work of `observations` observations and
// `experiences` experiences drawn from it, written in one transaction.
std::unique_ptr<Fixture> generate(int observations, int experiences) {
    auto f = std::make_unique<Fixture>();
    f->dir = tempDirectory();
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    f->owner = *InitializeFromCommandLine(ctx, store).value().identity.findString("id");
    WorkObservationInput first{
        .host = "codex", .sessionId = "s1", .sourceId = "seed", .kind = "message", .source = {.kind = "host-event"}};
    f->workId = *ObserveWork(ctx, store, first).value().findString("workId");
    (void)historyWrite(ctx, store, std::nullopt, "",
                       [&](const Database& db, const std::string&) { return ensureWorkLearning(ctx, db); });
    sqlite3* db = nullptr;
    sqlite3_open((f->dir + "/work-history/history.sqlite").c_str(), &db);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int o = 0; o < observations; ++o) {
        const std::string excerpt = "the agent worked on " + words(o, 6) + " and checked the result";
        run(db,
            "INSERT INTO work_observations (id, work_id, source_id, revision, kind, observed_at, source_json, "
            "content_json, details_json) VALUES (?, ?, ?, 0, 'message', '2026-01-01T00:00:00.000Z', "
            "'{\"kind\":\"host-event\"}', json_object('excerpt', ?, 'retained', 'excerpt', 'availableFromHost', "
            "json('true')), '{\"tool\":\"shell\",\"exitCode\":0}')",
            {f->workId + "-o" + std::to_string(o), f->workId, "s" + std::to_string(o), excerpt});
    }
    run(db, "UPDATE work_sessions SET last_sequence=(SELECT max(sequence) FROM work_observations) WHERE id=?",
        {f->workId});
    for (int e = 0; e < experiences; ++e) {
        const std::string id = "exp-" + std::to_string(e);
        const std::string title = "how to handle " + words(e, 3);
        const std::string conditions = "when " + words(e + 1, 4);
        const std::string method = "steps: " + words(e + 2, 40);
        run(db,
            "INSERT INTO work_experience (id, owner_id, revision, title, conditions, method, limitations, outcome, "
            "basis, source_work_id, through_sequence, updated_at) VALUES (?, ?, 1, ?, ?, ?, '', '', '', ?, 1, "
            "'2026-01-01T00:00:00.000Z')",
            {id, f->owner, title, conditions, method, f->workId});
        run(db, "INSERT INTO work_experience_sources (id, revision, owner_id, work_id) VALUES (?, 1, ?, ?)",
            {id, f->owner, f->workId});
        run(db,
            "INSERT INTO work_experience_search (id, owner_id, title, conditions, method, limitations) "
            "VALUES (?, ?, ?, ?, ?, '')",
            {id, f->owner, title, conditions, method});
    }
    char* error = nullptr;
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, &error) != SQLITE_OK) {
        fprintf(stderr, "commit: %s\n", error);
        std::abort();
    }
    sqlite3_close(db);
    return f;
}

void report(benchmark::State& state, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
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
    report(state, std::move(ms));
}

// The growth of the peak resident set over the timed rounds, in each repetition.
void BM_ExportOfAWorkOf10kObservations(benchmark::State& state) {
    static auto f = generate(10000, 0);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    const long before = benchmemory::resetPeak();
    Result<protocol::Value> doc;
    timed(state, [&] {
        doc = WorkExport(ctx, store, {.workId = f->workId});
        if (!doc || doc->find("observations")->array().size() != 10001) state.SkipWithError("WorkExport failed");
    });
    state.counters["peak_growth_mb"] = static_cast<double>(benchmemory::statusKiB("VmHWM") - before) / 1024.0;
    auto start = std::chrono::steady_clock::now();
    const std::size_t bytes = doc ? protocol::Encode(*doc)->size() : 0;
    state.counters["encode_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["document_mb"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExportOfAWorkOf10kObservations)->Iterations(30)->Unit(benchmark::kMillisecond);

// Queries of three words of the library, with two condition words.
void searchOver10k(benchmark::State& state, bool narrow) {
    narrowVocabulary = narrow;
    static auto wide = (narrowVocabulary = false, generate(1, 10000));
    static auto all = (narrowVocabulary = true, generate(1, 10000));
    narrowVocabulary = narrow;
    const auto& f = narrow ? all : wide;
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    int n = 0;
    std::size_t found = 0;
    timed(state, [&] {
        WorkExperienceQuery q{.query = words(n, 3), .conditions = words(n + 1, 2), .limit = 10};
        ++n;
        auto answer = SearchWorkExperience(ctx, store, q);
        if (!answer || answer->find("items")->array().empty()) state.SkipWithError("search failed");
        found += answer->find("items")->array().size();
    });
    state.counters["items"] = static_cast<double>(found) / static_cast<double>(n);
}

void BM_SearchOver10kExperiences(benchmark::State& state) {
    searchOver10k(state, false);
}
BENCHMARK(BM_SearchOver10kExperiences)->Iterations(300)->Unit(benchmark::kMillisecond);

// The worst case: every experience matches and is ranked.
void BM_SearchOver10kExperiencesAllMatching(benchmark::State& state) {
    searchOver10k(state, true);
}
BENCHMARK(BM_SearchOver10kExperiencesAllMatching)->Iterations(100)->Unit(benchmark::kMillisecond);

// The search's terms of generated words: each word, except that the trigram
// index takes a Han word as its runs of three characters.
std::vector<std::string> termsOf(const std::string& text) {
    std::vector<std::string> out;
    auto keep = [&](std::string term) {
        if (std::find(out.begin(), out.end(), term) == out.end()) out.push_back(std::move(term));
    };
    for (std::size_t from = 0; from <= text.size();) {
        const std::size_t to = std::min(text.find(' ', from), text.size());
        const std::string word = text.substr(from, to - from);
        if (!word.empty() && static_cast<unsigned char>(word[0]) >= 0x80) {
            for (std::size_t k = 0; k + 9 <= word.size(); k += 3) keep(word.substr(k, 9));
        } else {
            keep(word);
        }
        from = to + 1;
    }
    return out;
}

// What SQLite itself takes for the worst case's queries, with the terms the
// search makes of them, straight on the history database: the full-text match
// ranked by bm25 alone, returning row ids (0); with the join to the
// experiences and the conditions' ranking, returning ids (1); and the
// search's own statement (2).
void BM_BareRankOver10kAllMatching(benchmark::State& state) {
    narrowVocabulary = true;
    static auto f = generate(1, 10000);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((f->dir + "/work-history/history.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK)
        std::abort();
    const std::string rank = "bm25(work_experience_search,0,0,6,4,2,1)";
    const std::string join =
        " FROM work_experience_search JOIN work_experience e ON e.id=work_experience_search.id AND "
        "e.owner_id=work_experience_search.owner_id WHERE e.owner_id=? AND work_experience_search MATCH ? ORDER BY ";
    const int variant = static_cast<int>(state.range(0));
    int n = 0;
    std::size_t found = 0;
    timed(state, [&] {
        std::string match;
        for (const auto& term : termsOf(words(n, 3))) match += (match.empty() ? "\"" : " OR \"") + term + "\"";
        const std::vector<std::string> wanted = termsOf(words(n + 1, 2));
        ++n;
        std::string conditions = "(";
        for (std::size_t k = 0; k < wanted.size(); ++k)
            conditions += std::string(k ? " + " : "") + "CASE WHEN instr(lower(e.conditions), ?) > 0 THEN 1 ELSE 0 END";
        conditions += ") DESC,";
        const std::string sql[] = {
            "SELECT rowid FROM work_experience_search WHERE work_experience_search MATCH ? ORDER BY " + rank +
                " LIMIT 10",
            "SELECT e.id" + join + conditions + rank + ",e.updated_at DESC LIMIT 10",
            "SELECT e.*" + join + conditions + rank + ",e.updated_at DESC LIMIT 10"};
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql[variant].c_str(), -1, &stmt, nullptr) != SQLITE_OK) std::abort();
        int i = 1;
        if (variant > 0) sqlite3_bind_text(stmt, i++, f->owner.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, i++, match.c_str(), -1, SQLITE_TRANSIENT);
        if (variant > 0)
            for (const auto& term : wanted) sqlite3_bind_text(stmt, i++, term.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(stmt) == SQLITE_ROW) ++found;
        sqlite3_finalize(stmt);
    });
    state.counters["items"] = static_cast<double>(found) / static_cast<double>(n);
    sqlite3_close(db);
}
BENCHMARK(BM_BareRankOver10kAllMatching)->Arg(0)->Arg(1)->Arg(2)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_PrepareAFullBatchWith8Experiences(benchmark::State& state) {
    narrowVocabulary = false;
    static auto f = generate(10000, 10000);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    std::vector<double> ms;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto batch = PrepareWorkReview(ctx, store, {.host = "codex", .sessionId = "s1"});
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        if (!batch || batch->find("observations")->array().size() != 100 ||
            batch->find("existingExperiences")->array().size() != 8) {
            state.SkipWithError("prepare failed");
            break;
        }
        state.PauseTiming();
        (void)ReleaseWorkReview(ctx, store,
                                {.host = "codex", .sessionId = "s1", .reviewId = *batch->findString("reviewId")});
        state.ResumeTiming();
    }
    report(state, std::move(ms));
}
BENCHMARK(BM_PrepareAFullBatchWith8Experiences)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_PendingPageInAWorkOf10kObservations(benchmark::State& state) {
    static auto f = generate(10000, 0);
    auto ctx = Context::background();
    auto store = *NewStore(f->dir, "");
    timed(state, [&] {
        auto page = WorkPending(ctx, store, {.workId = f->workId});
        if (!page || page->find("observations")->array().size() != 100) state.SkipWithError("WorkPending failed");
    });
}
BENCHMARK(BM_PendingPageInAWorkOf10kObservations)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
