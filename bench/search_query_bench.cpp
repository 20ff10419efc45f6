// The search v2 checks at their largest: a history query with every member
// at its limit (200 code points, eight words, a custom window with a long
// fraction, a context and a 4,096-character cursor), an opportunity query
// with an ephemeral context of 16 + 16 tags, and a reference around the
// history query.
#include <benchmark/benchmark.h>

#include <string>

#include "searchv2/searchv2.h"

namespace {

using namespace nimbra;

std::string historyQuery() {
    std::string words;
    for (int i = 0; i < 8; ++i) words += (i ? " " : "") + std::string(i < 7 ? 24 : 25, static_cast<char>('a' + i));
    return R"({"type":"history","query":{"limit":20,"after":")" + std::string(4096, 'c') +
           R"(","context":{"environment":"  linux x86_64  ","taskId":"123e4567-e89b-42d3-a456-426614174000"},)"
           R"("timeWindow":{"before":"2026-12-31T23:59:59.999999Z","from":"2025-01-01T00:00:00.000001Z","kind":"custom"},)"
           R"("capabilityId":"tool:build/linux.x86_64","query":"  )" +
           words + R"(  ","subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR"}})";
}

std::string opportunityQuery() {
    std::string tags;
    for (int i = 0; i < 16; ++i) tags += (i ? "," : "") + std::string("\"  tag ") + std::to_string(i) + "  \"";
    return R"({"type":"opportunity","query":{"purposes":["recruitment","conversation","reuse","collaboration"],)"
           R"("context":{"kind":"ephemeral","title":"  a functional goal  ","functions":[)" +
           tags + R"(],"technologies":[)" + tags + R"(]},"after":"cursor"}})";
}

void runQuery(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto query = searchv2::ParseQuery(text);
        if (!query) state.SkipWithError("refused");
        benchmark::DoNotOptimize(query);
    }
}

void BM_ParseQueryHistory(benchmark::State& state) {
    runQuery(state, historyQuery());
}
void BM_ParseQueryOpportunity(benchmark::State& state) {
    runQuery(state, opportunityQuery());
}

void BM_ParseReference(benchmark::State& state) {
    const std::string text =
        R"({"ref":{"id":"result-1","version":")" + std::string(64, 'f') + R"("},"search":)" + historyQuery() + "}";
    for (auto _ : state) {
        auto reference = searchv2::ParseReference(text);
        if (!reference) state.SkipWithError("refused");
        benchmark::DoNotOptimize(reference);
    }
}

BENCHMARK(BM_ParseQueryHistory);
BENCHMARK(BM_ParseQueryOpportunity);
BENCHMARK(BM_ParseReference);

}  // namespace

BENCHMARK_MAIN();
