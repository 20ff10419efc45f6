// The capsule payload check on a maximal version event just under the size
// limit, and the refusal of a 10 MB text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "capsules/payload.h"
#include "protocol/ordered.h"

namespace {

std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "123e4567-e89b-42d3-a456-%012d", n);
    return text;
}

std::string source(int n) {
    return R"({"kind":"evidence","id":")" + uuid(n) + R"(","version":)" + std::to_string(n + 1) + R"(,"caseId":")" +
           uuid(n + 1000) + R"("})";
}

// A version event with 64 source references, 32 attributions and 16 external
// references, padded close to the 48,000-byte limit.
std::string maximalEvent() {
    std::string refs, attributions, external, tools;
    for (int i = 0; i < 64; ++i) refs += (i ? "," : "") + source(i);
    for (int i = 0; i < 32; ++i)
        attributions += std::string(i ? "," : "") + R"({"subjectId":"XQID0123456789ABCDEFGHIJKLMNOP)" +
                        std::to_string(10 + i) + R"(","source":)" + source(100 + i) + "}";
    for (int i = 0; i < 16; ++i)
        external += std::string(i ? "," : "") + R"({"url":"https://example.test/notes/)" + std::to_string(i) +
                    R"(?q=1#x","description":")" + std::string(1400, 'd') +
                    R"(","license":"CC-BY-4.0","inclusion":"reference-only; no-imported-body"})";
    for (int i = 0; i < 16; ++i) tools += std::string(i ? "," : "") + "\"tool " + std::to_string(i) + "\"";
    return R"({"id":")" + uuid(1) + R"(","capsuleId":")" + uuid(2) +
           R"(","kind":"version","expectedRevision":0,"version":1,"title":"  A maximal capsule  ",)"
           R"("problemPattern":")" + std::string(1200, 'p') + R"(","environment":{"name":"linux","version":"6"},)"
           R"("solutionStrategy":")" + std::string(4000, 's') + R"(","tools":[)" + tools + R"(],"skills":[)" + tools +
           R"(],"mcpRefs":[)" + tools + R"(],"verificationMethod":")" + std::string(1200, 'v') +
           R"(","limitations":["one","two"],"capabilityId":"ci/flaky","applicableScope":"all","license":"MIT",)"
           R"("contributors":[],"sourceResolution":{"caseId":")" + uuid(3) + R"(","resultId":")" + uuid(4) +
           R"(","resultVersion":1},"redactionConfirmed":true,"schemaVersion":2,)"
           R"("publicationClass":"formal-source-success","synthetic":false,"sourceRefs":[)" + refs +
           R"(],"permissionRefs":[],"attributionRefs":[)" + attributions + R"(],"externalReferences":[)" + external +
           "]}";
}

void BM_ParsePayloadV2MaximalEvent(benchmark::State& state) {
    const std::string event = maximalEvent();
    if (event.size() > nimbra::capsules::kPayloadLimit || !nimbra::capsules::ParsePayloadV2("event", event)) {
        state.SkipWithError("the fixture is not a valid event within the limit");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(nimbra::capsules::ParsePayloadV2("event", event));
    state.counters["bytes"] = static_cast<double>(event.size());
}
BENCHMARK(BM_ParsePayloadV2MaximalEvent)->Unit(benchmark::kMicrosecond);

// The decoding alone, for comparison with the whole check.
void BM_DecodeOrderedMaximalEvent(benchmark::State& state) {
    const std::string event = maximalEvent();
    for (auto _ : state) benchmark::DoNotOptimize(nimbra::protocol::DecodeOrdered(event));
}
BENCHMARK(BM_DecodeOrderedMaximalEvent)->Unit(benchmark::kMicrosecond);

void BM_ParsePayloadV2RefusesTenMegabytes(benchmark::State& state) {
    const std::string text(10'000'000, '[');
    for (auto _ : state) benchmark::DoNotOptimize(nimbra::capsules::ParsePayloadV2("event", text));
}
BENCHMARK(BM_ParsePayloadV2RefusesTenMegabytes)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
