// The information family's local work on a query of eight sources (three
// searches, three references, two honor requests): the package check alone,
// and all three passes one call makes (the handler's selected input check,
// the call's own, and the package check of the body that is sent).
#include <benchmark/benchmark.h>

#include <string>

#include "information/information.h"
#include "jstext/jstext.h"
#include "native/remote/remote_information.h"
#include "native/remote/remote_selected.h"

namespace {

using namespace nimbra;

std::string eightSources() {
    const std::string hash(64, 'a');
    const std::string history =
        R"({"type":"history","query":{"query":"  flaky build cache  ","subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR",)"
        R"("timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-02-01T00:00:00.5Z"},"limit":20}})";
    const std::string task = R"({"type":"task","query":{"view":"requested","query":" release notes ","limit":12}})";
    std::string sources;
    for (int i = 0; i < 3; ++i) {
        sources += std::string(i ? "," : "") + R"({"key":"search_)" + std::to_string(i) +
                   R"(","source":{"kind":"search","request":)" + (i % 2 ? task : history) + "}}";
        sources += R"(,{"key":"ref_)" + std::to_string(i) + R"(","source":{"kind":"reference","request":{"search":)" +
                   (i % 2 ? history : task) + R"(,"ref":{"id":"result-)" + std::to_string(i) + R"(","version":")" +
                   hash + R"("}}}})";
    }
    for (int i = 0; i < 2; ++i)
        sources += R"(,{"key":"honor_)" + std::to_string(i) +
                   R"(","source":{"kind":"honor","request":{"ruleId":"core.v2","ruleVersion":"1.2.3",)"
                   R"("subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR","after":")" +
                   hash + R"(","limit":2e1,"includeSimulation":true}}})";
    return R"({"purpose":"  what changed in the release pipeline this week  ","queryId":")" + hash +
           R"(","sources":[)" + sources + "]}";
}

void BM_InformationQueryCheckEightSources(benchmark::State& state) {
    const std::string text = eightSources();
    for (auto _ : state) {
        auto checked = information::ParseQuery(text);
        if (!checked) state.SkipWithError("refused");
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(BM_InformationQueryCheckEightSources)->Unit(benchmark::kMicrosecond);

// Everything one nimbra_information_query call does locally before sending.
void BM_InformationQueryThreePassesEightSources(benchmark::State& state) {
    const auto input = *jstext::DecodeJSON(eightSources());
    const auto& contract = native::remoteInformationContract();
    for (auto _ : state) {
        auto first = native::remoteSelectedInput(contract, "nimbra_information_query", input);
        if (!first) state.SkipWithError("refused");
        auto second = native::remoteSelectedInput(contract, "nimbra_information_query", *first);
        if (!second) state.SkipWithError("refused");
        auto body = native::remoteSelectedPackageCheck("nimbra_information_query", *jstext::EncodeJSON(*second));
        if (!body || !*body) state.SkipWithError("refused");
        benchmark::DoNotOptimize(body);
    }
}
BENCHMARK(BM_InformationQueryThreePassesEightSources)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
