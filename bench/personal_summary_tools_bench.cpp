// Personal summary tools: the normalisation of a maximal 65,536-byte summary
// content (schema defaults and check, then the content rules), the cost of
// decoding and compiling the contract document that the normalisation keeps
// decoded, and the local list of 1,000 summaries through the tool dispatcher.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "jsonschema/schema.h"
#include "jstext/jstext.h"
#include "native/personal/personal_summary_store.h"
#include "native/personal/personal_summary_tools.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"

namespace nimbra::embedded {
extern const std::string_view personalSummaryContractDocument;
}

namespace {

using namespace nimbra;
using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr const char* kRoom = "1b2c3d4e-5f60-4172-8394-a5b6c7d8e9f0";

std::string uuid(int n) {
    char out[37];
    std::snprintf(out, sizeof out, "%08x-0e1f-4a2b-9c3d-4e5f6a7b8c9d", n);
    return out;
}

// A content whose JSON encoding is as close to 65,536 bytes as whole
// characters allow: 100 fragments of one reference each, the texts filled up.
Value maximalContent() {
    auto build = [](std::size_t textSize) {
        Array fragments;
        for (int i = 0; i < 100; ++i) {
            Array refs{Value(Object{{"messageId", Value(uuid(i + 1000))}, {"revision", Value(1)}})};
            fragments.push_back(Value(Object{{"id", Value(uuid(i))},
                                             {"kind", Value("derived")},
                                             {"text", Value(std::string(textSize, 'x'))},
                                             {"sourceRefs", Value(std::move(refs))}}));
        }
        return Value(Object{
            {"generator", Value(Object{{"kind", Value("user-model")}, {"label", Value("model")}})},
            {"coverage",
             Value(
                 Object{{"fromSequence", Value("1")}, {"throughSequence", Value("99999")}, {"complete", Value(true)}})},
            {"fragments", Value(std::move(fragments))},
            {"keyMessageRefs", Value(Array{})},
        });
    };
    const std::size_t base = jstext::EncodeJSON(build(0))->size();
    const std::size_t text = (65536 - base) / 100;
    return build(text);
}

void BM_PsNormalizeMaximalContent(benchmark::State& state) {
    const Value input = Value(Object{{"roomId", Value(kRoom)}, {"content", maximalContent()}});
    state.counters["contentBytes"] = static_cast<double>(jstext::EncodeJSON(*input.find("content"))->size());
    if (!native::psNormalize("nimbra_summary_local_save", input)) state.SkipWithError("refused");
    for (auto _ : state) benchmark::DoNotOptimize(native::psNormalize("nimbra_summary_local_save", input));
}
BENCHMARK(BM_PsNormalizeMaximalContent)->Unit(benchmark::kMicrosecond);

// What a normalisation would add if it decoded the contract each time.
void BM_PsContractDecodeAndCompile(benchmark::State& state) {
    state.counters["contractBytes"] = static_cast<double>(embedded::personalSummaryContractDocument.size());
    for (auto _ : state) {
        auto document = protocol::Decode<Value>(embedded::personalSummaryContractDocument);
        const Value* entry = document->find("nimbra_summary_local_save");
        benchmark::DoNotOptimize(jsonschema::Compile(*entry->find("schema")));
    }
}
BENCHMARK(BM_PsContractDecodeAndCompile)->Unit(benchmark::kMicrosecond);

// nimbra_summary_local_list over a record of 1,000 summaries, offline.
void BM_PsLocalList1000(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-summary-tools-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return state.SkipWithError("no temporary directory");
    const std::string dir = pattern;
    std::ofstream(dir + "/nimbra-id.json") << R"({"id":"XQID10000000000000000000000000OWNER"})";
    auto connection = std::make_shared<native::test::FakeConnection>();
    auto runtime = *native::newRuntimeOn(*native::NewStore(dir, native::test::kEndpoint),
                                         native::test::configurationFor(dir), connection);
    const Context ctx = Context::background();
    {
        auto op = native::NativePersonalSummaries::of(*runtime).begin(ctx);
        const Value content = *native::psNormalize(
            "nimbra_summary_local_save",
            Value(Object{
                {"roomId", Value(kRoom)},
                {"content", *protocol::Decode<Value>(R"({"generator":{"kind":"manual"},"coverage":{"fromSequence":"1",)"
                                                     R"("throughSequence":"9","complete":true},"fragments":[{"id":")" +
                                                     uuid(1) +
                                                     R"(","kind":"personal-note","text":"a short note",)"
                                                     R"("sourceRefs":[]}],"keyMessageRefs":[]})")}}));
        auto written = op->lease.update(ctx, [&](Value& record) -> Result<void> {
            Value& summaries = *record.find("summaries");
            for (int i = 0; i < 1000; ++i)
                summaries.object().insert_or_assign(uuid(i), Value(Object{{"summaryId", Value(uuid(i))},
                                                                          {"roomId", Value(kRoom)},
                                                                          {"endpoint", Value(native::test::kEndpoint)},
                                                                          {"content", *content.find("content")},
                                                                          {"createdAt", Value(i)},
                                                                          {"updatedAt", Value(i % 97)},
                                                                          {"localRevision", Value(1)},
                                                                          {"cloudRevision", Value(0)},
                                                                          {"syncState", Value("local")},
                                                                          {"conflicts", Value(Array{})}}));
            return {};
        });
        if (!written) state.SkipWithError(written.error().text().c_str());
    }
    for (auto _ : state) {
        auto listed =
            native::psLocalCallTool(ctx, *runtime, "nimbra_summary_local_list", Value(Object{}), std::nullopt);
        if (!listed || listed->array().size() != 1000) {
            state.SkipWithError("list failed");
            break;
        }
    }
    runtime->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PsLocalList1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
