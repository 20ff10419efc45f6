// The business tools' local checks: the verification record check of a
// record at the size limit (30 conditions, 50 references), and the
// normalisation of a history query (defaults, trims, the custom window and
// the word count, then the schema).
#include <benchmark/benchmark.h>

#include <string>

#include "native/remote/remote_facts.h"
#include "verificationrecords/verificationrecords.h"

namespace {

using namespace nimbra;
using protocol::Value;

// A verification record with 30 conditions of `pad` bytes each (the last
// taking extra), 50 references and a summary of 3,000 three-byte characters.
std::string record(std::size_t pad, std::size_t extra) {
    std::string conditions;
    for (int i = 0; i < 30; ++i)
        conditions += (i ? "," : "") + std::string("\"condition-") + std::to_string(i) + "\":\"" +
                      std::string(pad + (i == 29 ? extra : 0), 'v') + "\"";
    std::string refs;
    for (int i = 0; i < 50; ++i)
        refs += std::string(i ? "," : "") + R"({"id":"123e4567-e89b-42d3-a456-4266141740)" + (i < 10 ? "0" : "") +
                std::to_string(i) + R"(","version":)" + std::to_string(i + 1) + "}";
    std::string summary;
    for (int i = 0; i < 3000; ++i) summary += "\xE4\xB8\x80";  // U+4E00: three bytes, one UTF-16 unit
    return R"({"kind":"verification","id":"123e4567-e89b-42d3-a456-426614174000",)"
           R"("operationId":"123e4567-e89b-42d3-a456-426614174001","caseId":"123e4567-e89b-42d3-a456-426614174002",)"
           R"("expectedVersion":3,"reportedBy":"XQID0123456789ABCDEFGHIJKLMNOPQR","synthetic":false,)"
           R"("target":{"id":"123e4567-e89b-42d3-a456-426614174003","version":1,"type":"result"},"scopeVersion":2,)"
           R"("method":"integration-test","scope":"the whole service","conditions":{)" +
           conditions + R"(},"observation":"passed","evidenceRefs":[)" + refs +
           R"(],"relationship":"independent","observedAt":"2026-07-01T10:00:00.250Z","summary":")" + summary + "\"}";
}

// The same record padded to exactly 24,000 bytes.
std::string largestRecord() {
    const std::size_t bare = record(0, 0).size();
    const std::size_t room = 24000 - bare;
    return record(room / 30, room % 30);
}

void BM_ParseRecordAtTheLimit(benchmark::State& state) {
    const std::string record = largestRecord();
    if (record.size() != 24000 || !verificationrecords::parseRecord(record)) {
        state.SkipWithError("the record is not a valid 24,000-byte record");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(verificationrecords::parseRecord(record));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(record.size()));
}
BENCHMARK(BM_ParseRecordAtTheLimit)->Unit(benchmark::kMicrosecond);

void BM_HistoryQueryNormalisation(benchmark::State& state) {
    const Value input = *protocol::Parse(
        R"({"subjectId":"XQID0123456789ABCDEFGHIJKLMNOPQR","query":"  retry budget for the\u3000flaky integration tests  ",)"
        R"("capabilityId":"code:review/cpp","timeWindow":{"kind":"custom","from":"2026-01-01T00:00:00.000Z",)"
        R"("before":"2026-06-30T23:59:59.999Z"},"context":{"taskId":"123e4567-e89b-42d3-a456-426614174000",)"
        R"("environment":"  linux x86-64  "},"limit":50})");
    if (!native::remoteFactsNormalize("nimbra_history_v2_query", input)) {
        state.SkipWithError("the query is refused");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(native::remoteFactsNormalize("nimbra_history_v2_query", input));
}
BENCHMARK(BM_HistoryQueryNormalisation)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
