// Host configuration: one JSONC edit with its re-check on a large commented
// file, and the offline package of the nine default hosts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_configuration_package.h"

namespace {

using namespace nimbra;

// A pretty-printed settings file of about 1 MiB with line and block comments
// and trailing commas, holding a server map near its end.
std::string commentedConfiguration() {
    std::string text = "// settings of a host\n{\n";
    for (int i = 0; text.size() < 1024 * 1024; ++i) {
        text += "  // setting " + std::to_string(i) + "\n";
        text += "  \"setting." + std::to_string(i) + "\": {\"enabled\": true, \"url\": \"https://x.example/" +
                std::to_string(i) + "\", \"list\": [1, 2, 3,], /* note */ \"ratio\": 1.50},\n";
    }
    text += "  \"mcpServers\": {\n    \"other\": {\"command\": \"/usr/bin/other\"}, // theirs\n  },\n}\n";
    return text;
}

void BM_SetServerEntryAndRecheck(benchmark::State& state) {
    const std::string text = commentedConfiguration();
    const protocol::Value entry =
        *protocol::Parse(R"({"type":"stdio","command":"/opt/nimbra/nimbra","args":["native"],"env":{}})");
    for (auto _ : state) {
        auto edited = native::hostSetConfiguration(text, {"mcpServers", "nimbra"}, entry);
        if (!edited) state.SkipWithError("edit failed");
        auto object = native::hostConfigurationObject(*edited);
        if (!object) state.SkipWithError("re-check failed");
        benchmark::DoNotOptimize(object);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SetServerEntryAndRecheck)->Unit(benchmark::kMillisecond);

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void BM_PackageOfNineDefaultHosts(benchmark::State& state) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-host-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("no temporary directory");
        return;
    }
    const std::filesystem::path root = pattern;
    const std::filesystem::path package = root / "release";
    write(package / "native-v2.json", R"({"kind":")" + native::hostCandidateKind() + R"(","backend":")" +
                                          std::string(native::kHostBackendWord) +
                                          R"(","mcp":{"command":"nimbra","args":["native"]}})");
    write(package / "nimbra", std::string(4096, 'x'));
    write(package / "skills/nimbra/SKILL.md", std::string(2048, 's'));
    write(package / "host-capabilities.json", R"({"schemaVersion": 1, "ratio": 1.50})");
    write(package / "HOSTS.md", std::string(2048, 'h'));
    write(package / "host-templates/codex/nimbra-native-v2/.codex-plugin/plugin.json", "{}");
    write(root / "nimbra.json", "{}");
    native::HostConfigurationInput input;
    input.packageDirectory = package.string();
    input.configPath = (root / "nimbra.json").string();
    int n = 0;
    for (auto _ : state) {
        input.destination = (root / ("out-" + std::to_string(n++))).string();
        auto manifest = native::GenerateHostConfigurations(Context::background(), input);
        if (!manifest) state.SkipWithError("generation failed");
        benchmark::DoNotOptimize(manifest);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_PackageOfNineDefaultHosts)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
