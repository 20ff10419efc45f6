// The work reading tools: reading a maximal continuation link, the local
// cost of nimbra_work_sources over the bare history query on the same live
// connection to the service double (seven cases of fifty attempt versions),
// and the readings and text of nine large continuation sources.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/connected_server.h"
#include "identity/sign.h"
#include "native/work/work_continuation.h"
#include "native/work/work_continuation_link.h"
#include "native/work/work_continuation_projection.h"

namespace {

using namespace nimbra;
using protocol::Value;

constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// A link of a 14,000-character payload: eight materials, a purpose of 800
// characters, a return path of 2,000 characters, padded with spaces.
std::string maximalLink() {
    std::string materials = "[";
    for (int i = 0; i < 8; ++i) materials += std::string(i ? "," : "") + R"({"kind":"context","id":")" + kTask + "\"}";
    materials += "]";
    std::string request = std::string(R"({"version":1,"endpoint":"https://service.test",)") +
                          R"("subjectId":"XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA","object":{"kind":"task","id":")" + kTask +
                          R"("},"purpose":")" + std::string(800, 'p') + R"(","selectedMaterials":)" + materials +
                          R"(,"returnTo":"/app/)" + std::string(1995, 'r') + "\"}";
    request.resize(10500, ' ');
    return std::string("https://www.service.test/app/tasks/") + kTask + "#nimbra-work=" + identity::Base64URL(request);
}

void BM_ReadContinuationLinkMaximal(benchmark::State& state) {
    const std::string link = maximalLink();
    if (!native::readContinuationLink(link)) {
        state.SkipWithError("the link was refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(native::readContinuationLink(link));
}
BENCHMARK(BM_ReadContinuationLinkMaximal)->Unit(benchmark::kMicrosecond);

// Seven cases, each with fifty versions of this identity's attempts.
std::string historyAnswer(const std::string& subject) {
    std::string items = "[";
    for (int c = 0; c < 7; ++c) {
        std::string attempts = "[";
        for (int v = 1; v <= 50; ++v)
            attempts += std::string(v > 1 ? "," : "") + R"({"id":"attempt-)" + std::to_string(c % 3) +
                        R"(","version":)" + std::to_string(v) + R"(,"provenance":"native-v2","actorId":")" + subject +
                        R"(","strategy":"step by step","taskId":null,"scopeVersion":2})";
        attempts += "]";
        items += std::string(c ? "," : "") + R"({"kind":"case-history","caseId":"case-)" + std::to_string(c) +
                 R"(","title":"Review","summary":"Two rounds","scopeVersion":2,"attempts":)" + attempts + "}";
    }
    return R"({"path":"/v2/history/query","json":{"nextCursor":"n","items":)" + items + "]}}";
}

void BM_WorkSourcesOverBareCall(benchmark::State& state) {
    const Value body(protocol::Object{{"subjectId", Value("XQID1AAAAAAAAAAAAAAAAAAAAAAAAAAA")}, {"limit", Value(7)}});
    bench::measureCallOverBareSend(state, "nimbra_work_sources", "{}", "/v2/history/query", body,
                                   [](bench::Connected& c) {
                                       c.service.control("/control/answer", historyAnswer(c.seeded.subject));
                                   });
}
BENCHMARK(BM_WorkSourcesOverBareCall)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Nine project answers of 256 KiB each: their readings, kept data and the
// result text over them.
void BM_ContinuationTextOfNineLargeSources(benchmark::State& state) {
    std::vector<std::pair<Value, Value>> sources;
    for (int i = 0; i < 9; ++i) {
        const std::string id = "5f607182-93a4-45b6-a7c8-d9e0f1a2b3c" + std::to_string(i);
        std::string summary;
        while (summary.size() < 256 * 1024) summary += "每周发布一次，先看日志再修复。 ";
        Value object(protocol::Object{{"kind", Value("project")}, {"id", Value(id)}});
        Value answer(protocol::Object{
            {"projectId", Value(id)},
            {"document", Value(protocol::Object{{"title", Value("发布")}, {"summary", Value(summary)},
                                                {"functions", Value(protocol::Array{Value("build")})}})}});
        sources.emplace_back(std::move(object), std::move(answer));
    }
    for (auto _ : state) {
        protocol::Array items;
        for (const auto& [object, answer] : sources) {
            auto reading = native::sourceContinuationReading(object, answer);
            auto data = native::continuationSourceData(object, answer);
            protocol::Array notes;
            for (const auto& note : (*reading)->notes) notes.emplace_back(note);
            items.emplace_back(protocol::Object{{"role", Value("selected")}, {"state", Value("available")},
                                                {"title", Value((*reading)->title)},
                                                {"content", Value((*reading)->content)}, {"notes", Value(notes)},
                                                {"url", Value("https://www.service.test" + native::continuationPath(object))},
                                                {"data", data ? *data : Value()}});
        }
        const Value result(protocol::Object{{"purpose", Value("整理下一步")}, {"sources", Value(std::move(items))},
                                            {"returnUrl", Value("https://www.service.test/app/tasks")}});
        benchmark::DoNotOptimize(native::WorkContinuationResultText(result));
    }
}
BENCHMARK(BM_ContinuationTextOfNineLargeSources)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
