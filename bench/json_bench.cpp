// Throughput of the JSON reader and writer on a 1 MiB document.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/json.h"
#include "protocol/ordered.h"

namespace {

using namespace nimbra::protocol;

// A document shaped like tool traffic: objects of short members, texts with
// some escapes and non-ASCII, and numbers.
std::string makeDocument(std::size_t targetBytes) {
    std::string doc = "{\"items\":[";
    for (int i = 0; doc.size() < targetBytes; ++i) {
        if (i) doc += ',';
        doc += "{\"id\":\"item-" + std::to_string(i) +
               "\",\"title\":\"Refactor the parser \\\"fast path\\\" 第" + std::to_string(i) +
               "步\",\"score\":" + std::to_string(i * 37 % 1000) + ".25,\"tags\":[\"json\",\"speed\",\"ü\"],"
               "\"done\":" + (i % 2 ? "true" : "false") + ",\"note\":null,\"body\":\"Line one\\nLine two\\twith tab "
               "and a longer sentence that makes the text member carry most of the bytes.\"}";
    }
    doc += "]}";
    return doc;
}

const std::string& document() {
    static const std::string doc = makeDocument(1 << 20);
    return doc;
}

void BM_Decode(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = Parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Decode);

// The check of a stored JSON text, which builds nothing.
void BM_Valid(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) benchmark::DoNotOptimize(Valid(doc));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Valid);

// As a service answer is read: nothing replaced, numbers checked against the
// double range.
void BM_DecodeStrict(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = Parse(doc, ParseOptions{.keepUnpairedSurrogates = true, .strict = true});
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeStrict);

void BM_Encode(benchmark::State& state) {
    const std::string& doc = document();
    Value v = *Parse(doc);
    for (auto _ : state) {
        auto text = Encode(v);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Encode);

void BM_DecodeOrdered(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto v = DecodeOrdered(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeOrdered);

void BM_EncodeJS(benchmark::State& state) {
    const std::string& doc = document();
    Value v = *DecodeOrdered(doc);
    for (auto _ : state) {
        auto text = EncodeJS(v);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_EncodeJS);

}  // namespace

BENCHMARK_MAIN();
