// The extended tools' local work: the choice snapshot check of a put at its
// largest (64 candidates, 64 selections, 16 results, 64 history-search
// witnesses), its whole normalisation (check, then schema), and the
// registration of the 47 tools on a server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "choicesnapshots/choicesnapshots.h"
#include "jstext/jstext.h"
#include "mcp/server.h"
#include "native/remote/remote_extended.h"

namespace {

using namespace nimbra;

std::string uuid(int i) {
    char text[40];
    std::snprintf(text, sizeof text, "123e4567-e89b-42d3-a456-%012d", i);
    return text;
}

std::string largestPut() {
    const std::string hash(64, 'a');
    std::string candidates, selected, results, witnesses;
    for (int i = 0; i < 64; ++i) {
        const std::string ref =
            R"({"type":"history","id":"result-)" + std::to_string(i) + R"(","version":")" + hash + "\"}";
        candidates += (i ? "," : "") + ref;
        selected += (i ? "," : "") + ref;
        witnesses +=
            std::string(i ? "," : "") +
            R"({"search":{"type":"history","query":{"query":"  flaky build cache  ","subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR",)"
            R"("timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00Z","before":"2026-02-01T00:00:00.5Z"},"limit":20}},)"
            R"("ref":{"id":"result-)" +
            std::to_string(i) + R"(","version":")" + hash + "\"}}";
    }
    for (int i = 0; i < 16; ++i)
        results += std::string(i ? "," : "") + R"({"caseId":")" + uuid(i) + R"(","id":")" + uuid(100 + i) +
                   R"(","version":1})";
    return R"({"snapshotId":")" + uuid(1) + R"(","versionId":")" + uuid(2) +
           R"(","baseRevision":0,"preferenceRevision":1,"content":{"localVersion":1,"localTaskRef":" task ",)"
           R"("visibleRationale":"the cache was stale","rationaleAuthor":"user-agent","candidateRefs":[)" +
           candidates + "],\"selectedRefs\":[" + selected + "],\"resultRefs\":[" + results + "]},\"witnesses\":[" +
           witnesses + "]}";
}

void BM_ChoicePutCheck(benchmark::State& state) {
    const protocol::Value request = *jstext::DecodeJSON(largestPut());
    for (auto _ : state) {
        auto checked = choicesnapshots::Parse("put", request);
        if (!checked) state.SkipWithError("refused");
        benchmark::DoNotOptimize(checked);
    }
}

void BM_ChoicePutNormalize(benchmark::State& state) {
    const protocol::Value request = *jstext::DecodeJSON(largestPut());
    (void)native::remoteExtendedContract();
    for (auto _ : state) {
        auto body = native::remoteExtendedNormalize("nimbra_choice_put", request);
        if (!body) state.SkipWithError(std::string(body.error().code()).c_str());
        benchmark::DoNotOptimize(body);
    }
}

void BM_RegisterExtendedTools(benchmark::State& state) {
    (void)native::remoteExtendedContract();
    for (auto _ : state) {
        mcp::Server server(mcp::Implementation{.name = "bench", .version = "1"});
        native::registerExtendedRemoteTools(server, nullptr, nullptr);
        benchmark::DoNotOptimize(server);
    }
}

void BM_ExtendedContractsCopy(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(native::remoteExtendedContracts());
}

BENCHMARK(BM_ChoicePutCheck)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChoicePutNormalize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RegisterExtendedTools)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtendedContractsCopy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
