// What the OpenCode configuration costs on a configuration directory holding a
// 1 MiB commented opencode.jsonc: the preview alone, and preview plus install.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "native/host/host_configuration.h"
#include "native/installation/installation_opencode_configuration.h"
#include "protocol/json.h"

namespace {

using namespace nimbra;
namespace fs = std::filesystem;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-opencode-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// About 1 MiB of members, each behind a comment, with a trailing comma.
std::string commentedConfiguration() {
    std::string text = "// the person's OpenCode settings\n{\n";
    for (int i = 0; text.size() < (1u << 20); ++i) {
        text += "  // setting " + std::to_string(i) + " explained at some length so that comments weigh as much\n";
        text += "  \"setting" + std::to_string(i) + "\": {\"enabled\": true, \"values\": [1, 2, 3, \"four\"]},\n";
    }
    text += "}\n";
    return text;
}

struct Fixture {
    Directory dir;
    std::string text = commentedConfiguration();
    native::HostConfigurationInput input;
    std::string directory() const { return dir.path + "/opencode"; }

    explicit Fixture(const char* layout) {
        const std::string package = dir.path + "/pkg";
        write(package + "/nimbra", "#!/bin/sh\n");
        for (const char* name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
            write(package + "/" + name, "export default {};\n");
        protocol::Object manifest{
            {"kind", native::hostCandidateKind()},
            {"backend", std::string(native::kHostBackendWord)},
            {"mcp", protocol::Object{{"command", "nimbra"}, {"args", protocol::Array{"native"}}}},
        };
        write(package + "/" + std::string(native::kReleaseManifestFile), *protocol::Encode(protocol::Value(manifest)));
        input.openCodeLayout = layout;
        input.localOnly = true;
        input.packageDirectory = package;
        input.dataDirectory = dir.path + "/data";
    }
    void reset() const {
        fs::remove_all(directory());
        write(directory() + "/opencode.jsonc", text);
    }
};

void BM_OpenCodePreview(benchmark::State& state, const char* layout) {
    Fixture f(layout);
    f.reset();
    const Context ctx = Context::background();
    for (auto _ : state) {
        auto plan = native::PreviewOpenCodeConfiguration(ctx, f.directory(), f.input);
        if (!plan) state.SkipWithError(plan.error().text().c_str());
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

void BM_OpenCodePreviewAndInstall(benchmark::State& state, const char* layout) {
    Fixture f(layout);
    const Context ctx = Context::background();
    for (auto _ : state) {
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
        auto plan = native::PreviewOpenCodeConfiguration(ctx, f.directory(), f.input);
        if (!plan) {
            state.SkipWithError(plan.error().text().c_str());
            break;
        }
        auto done = native::InstallOpenCodeConfigurationReviewed(ctx, &*plan, true);
        if (!done) state.SkipWithError(done.error().text().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.text.size()));
}

BENCHMARK_CAPTURE(BM_OpenCodePreview, v1, "v1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenCodePreview, v2, "v2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenCodePreviewAndInstall, v1, "v1")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpenCodePreviewAndInstall, v2, "v2")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
