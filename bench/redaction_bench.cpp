// Redaction throughput on an 8 MiB mixed text: prose, code, URLs, JSON-like
// lines, non-ASCII text and a secret every few kilobytes.
#include <benchmark/benchmark.h>

#include <string>

#include "localdata/redaction.h"
#include "protocol/json.h"

namespace {

using namespace nimbra;

std::string makeText(std::size_t targetBytes) {
    const char* lines[] = {
        "The build finished in 42 seconds; three tests were skipped on this machine.\n",
        "    for (std::size_t i = 0; i < items.size(); ++i) total += items[i].weight * 0.5;\n",
        "See https://docs.example.com/guide/setup?lang=en&page=3#install for the steps.\n",
        "{\"id\":\"item-17\",\"title\":\"Refactor the parser\",\"tags\":[\"json\",\"speed\"],\"done\":false}\n",
        "会议记录：下周三讨论发布计划，请提前准备材料。Überprüfung der Änderungen folgt.\n",
        "2024-05-01T10:22:31Z INFO request served path=/api/v1/items status=200 bytes=5120\n",
        "git commit -m \"Fix the off-by-one in the pager\" && git push origin main\n",
    };
    const char* secrets[] = {
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N\n",
        "export OPENAI_API_KEY=sk-proj-abcdefghijklmnop1234567890\n",
        "DATABASE_URL=postgres://admin:s3cr3t@db.internal:5432/app\n",
        "curl https://api.example.com/v1?access_token=abc.def.ghi&x=1\n",
        "password: correct-horse-battery\n",
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n-----END "
        "PRIVATE KEY-----\n",
    };
    std::string text;
    text.reserve(targetBytes + 256);
    std::size_t n = 0;
    while (text.size() < targetBytes) {
        text += lines[n % std::size(lines)];
        if (++n % 40 == 0) text += secrets[(n / 40) % std::size(secrets)];
    }
    return text;
}

const std::string& text() {
    static const std::string t = makeText(8u << 20);
    return t;
}

// One 8 MiB text through every text pattern.
void BM_RedactText8MiB(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        bool replaced = false;
        auto out = localdata::redactText(t, replaced);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}
BENCHMARK(BM_RedactText8MiB)->Unit(benchmark::kMillisecond);

// The same text as JSON: one string per line, so parsing, the walk and
// per-text overhead count too.
void BM_RedactJSON8MiB(benchmark::State& state) {
    const std::string& t = text();
    protocol::Array lines;
    for (std::size_t at = 0; at < t.size();) {
        const std::size_t end = t.find('\n', at);
        lines.emplace_back(t.substr(at, end - at));
        at = end == std::string::npos ? t.size() : end + 1;
    }
    const std::string json = *protocol::Encode(protocol::Value(std::move(lines)));
    for (auto _ : state) {
        auto r = localdata::RedactJSON(json);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_RedactJSON8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
