// The Hermes install edit of a 1 MiB config.yaml with about 4,000 comment
// lines: read, parse, look up, splice, re-check and the flushed write.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <yaml.h>

#include "native/host/host_configuration_yaml.h"
#include "yaml/yaml.h"

namespace {

using namespace nimbra;

std::string largeConfiguration() {
    std::string text = "# Hermes settings\nmodel: gpt\nmcp_servers:\n  other: {command: /usr/bin/other}\n";
    text += "plugins:\n  enabled:\n    - a # first\n  entries:\n    a: {k: 1}\nsettings:\n";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        if (i % 2 == 0) text += "  # 设置 " + std::to_string(i) + " of the host, explained at some length here\n";
        text += "  setting_" + std::to_string(i) + ":\n    enabled: true\n    url: \"https://x.example/" +
                std::to_string(i) + "\"\n    list: [1, 2, 3]\n    ratio: 1.50\n";
    }
    return text;
}

void BM_HermesInstallEdit(benchmark::State& state) {
    const std::string text = largeConfiguration();
    char pattern[] = "/tmp/nimbra-yaml-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    const std::string path = dir + "/config.yaml";
    const protocol::Value hermesEntry = *protocol::Parse(
        R"({"mcp":{"args":["native"],"command":"/opt/nimbra/nimbra","env":{"NIMBRA_NATIVE_CONFIG":"/c.json"}},)"
        R"("settings":{"config":"/c.json","executable":"/opt/nimbra/nimbra"}})");
    std::size_t comments = 0;
    for (std::size_t i = 0; (i = text.find('#', i)) != std::string::npos; ++i) ++comments;
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        state.ResumeTiming();
        auto done = native::hermesConfiguration(path, hermesEntry, std::nullopt, false);
        if (!done) state.SkipWithError(done.error().text().c_str());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["comment_lines"] = static_cast<double>(comments);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HermesInstallEdit)->Unit(benchmark::kMillisecond);

// The same edit without the file system: parse, add the server entry, splice
// and re-read the result.
void BM_YamlEditInMemory(benchmark::State& state) {
    const std::string text = largeConfiguration();
    const protocol::Value entry = *protocol::Parse(R"({"args":["native"],"command":"/opt/nimbra/nimbra"})");
    for (auto _ : state) {
        auto document = yaml::parse(text);
        if (!document) state.SkipWithError("parse failed");
        auto servers = yaml::member(*document, document->root, "mcp_servers", true);
        if (!servers) state.SkipWithError("lookup failed");
        (*servers)->content.push_back(yaml::freshString(*document, "nimbra"));
        (*servers)->content.push_back(yaml::fromValue(*document, entry));
        auto out = yaml::write(*document);
        if (!out) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_YamlEditInMemory)->Unit(benchmark::kMillisecond);

// The floor of both: one pass of the YAML library's own event parser over the
// same text, building nothing. The edit makes two such passes (reading the
// file, then re-reading the spliced text to check it holds the edited tree).
void BM_YamlLibraryEventsOnly(benchmark::State& state) {
    const std::string text = largeConfiguration();
    for (auto _ : state) {
        yaml_parser_t parser;
        yaml_parser_initialize(&parser);
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        for (bool end = false; !end;) {
            yaml_event_t event;
            if (!yaml_parser_parse(&parser, &event)) {
                state.SkipWithError("parse failed");
                break;
            }
            end = event.type == YAML_STREAM_END_EVENT;
            yaml_event_delete(&event);
        }
        yaml_parser_delete(&parser);
    }
}
BENCHMARK(BM_YamlLibraryEventsOnly)->Unit(benchmark::kMillisecond);

// Parsing files of items nested to the deepest level allowed, by file size:
// the time should grow with the size alone. The last argument is one
// collection nested 70,000 deep, refused as soon as the limit is passed.
void BM_YamlParseDeepNesting(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    std::string text;
    if (bytes == 0) {
        text = "a: " + std::string(70'000, '[') + std::string(70'000, ']') + "\n";
    } else {
        const std::size_t depth = protocol::kMaxNestingDepth - 1;
        const std::string item = "- " + std::string(depth, '[') + std::string(depth, ']') + "\n";
        while (text.size() < bytes) text += item;
    }
    for (auto _ : state) {
        auto document = yaml::parse(text);
        if (static_cast<bool>(document) != (bytes != 0)) state.SkipWithError("unexpected parse result");
        benchmark::DoNotOptimize(document);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_YamlParseDeepNesting)->Arg(256 << 10)->Arg(1 << 20)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
