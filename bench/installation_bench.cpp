// The cost of a first release installation (copy, dependency capture and the
// two artifact checks) against taking a recorded copy of the same release
// again, for a package of 2,000 files and 20 MiB.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "identityformat/sign.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/installation/installation_release.h"
#include "native/installation/installation_release_reuse.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace {

using namespace nimbra;
namespace fs = std::filesystem;

constexpr int kDirectories = 40;
constexpr int kFilesPerDirectory = 50;  // 2,000 files
constexpr std::size_t kFileBytes = 10 * 1024 + 250;  // about 20 MiB in all

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-installation-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

void write(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

std::string packageJSON(const std::string& name, const std::string& version, const protocol::Object& deps) {
    protocol::Object object{{"name", name}, {"version", version}, {"type", "module"}};
    if (!deps.empty()) object["dependencies"] = deps;
    return *protocol::Encode(protocol::Value(object));
}

// A release package of version at root/pkg, its node dependencies above it
// in root/node_modules; every file is an artifact.
std::string makePackage(const std::string& root, const std::string& version) {
    std::string pkg = root + "/pkg";
    protocol::Object artifacts;
    auto add = [&](const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
        write(pkg + "/" + rel, bytes, mode);
        artifacts[rel] = identityformat::Digest(bytes);
    };
    add("nimbra", "#!/bin/sh\n# " + version + "\n" + std::string(kFileBytes, 'e'), 0755);
    for (int d = 0; d < kDirectories; ++d)
        for (int f = 0; f < kFilesPerDirectory - (d == 0 ? 1 : 0); ++f) {
            std::string rel = "skills/s" + std::to_string(d) + "/f" + std::to_string(f) + ".md";
            std::string bytes(kFileBytes, static_cast<char>('a' + (d + f) % 26));
            bytes += rel;
            add(rel, bytes);
        }
    write(pkg + "/package.json", packageJSON("nimbra-release", version, {{"bench-dep", "1.0.0"}}));
    write(root + "/node_modules/bench-dep/package.json", packageJSON("bench-dep", "1.0.0", {{"bench-sub", "1.0.0"}}));
    write(root + "/node_modules/bench-dep/index.js", "export default 1;\n");
    write(root + "/node_modules/bench-sub/package.json", packageJSON("bench-sub", "1.0.0", {}));
    write(root + "/node_modules/bench-sub/index.js", "export default 2;\n");
    for (const char* dir : {"", "/node_modules", "/node_modules/bench-dep", "/node_modules/bench-sub"})
        ::chmod((root + dir).c_str(), 0755);
    protocol::Object manifest{
        {"kind", native::hostCandidateKind()},
        {"backend", std::string(native::kHostBackendWord)},
        {"mcp", protocol::Object{{"command", "nimbra"}, {"args", protocol::Array{"native"}}}},
        {"releaseId", version},
        {"target", protocol::Object{{"os", "linux"}, {"arch", "amd64"}}},
        {"artifacts", std::move(artifacts)},
    };
    write(pkg + "/native-v2.json", *protocol::Encode(protocol::Value(manifest)));
    return pkg;
}

void recordRelease(const std::string& client, const std::string& host, const std::string& directory) {
    protocol::Object record{{"version", 1}, {"releaseDirectory", directory}};
    write(client + "/hosts/" + host + ".json", *protocol::Encode(protocol::Value(record)));
}

void BM_FirstInstall(benchmark::State& state) {
    Directory dir;
    std::string pkg = makePackage(dir.path + "/work", "1.2.3");
    auto ctx = Context::background();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(dir.path + "/client", ec);
        state.ResumeTiming();
        auto release = native::installNativeRelease(ctx, pkg, dir.path + "/client/releases", dir.path + "/data", "");
        if (!release || release->reused) state.SkipWithError("install failed");
    }
    state.SetBytesProcessed(state.iterations() * kDirectories * kFilesPerDirectory * kFileBytes);
}
BENCHMARK(BM_FirstInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

// One artifact check of the package: every file hashed.
void BM_ValidateArtifacts(benchmark::State& state) {
    Directory dir;
    std::string pkg = makePackage(dir.path + "/work", "1.2.3");
    native::ReleasePackageManifest manifest;
    (void)native::readJSON(pkg + "/native-v2.json", manifest);
    auto ctx = Context::background();
    for (auto _ : state)
        if (!native::installationValidateReleaseArtifacts(ctx, pkg, manifest.artifacts)) state.SkipWithError("invalid");
}
BENCHMARK(BM_ValidateArtifacts)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ten recorded candidates: nine copies of older releases and one of this one.
struct RecordedReleases {
    Directory dir;
    std::string pkg;
    std::string client;
    bool ready = false;

    RecordedReleases() {
        auto ctx = Context::background();
        client = dir.path + "/client";
        for (int i = 0; i < 9; ++i) {
            std::string old = makePackage(dir.path + "/old" + std::to_string(i), "1.1." + std::to_string(i));
            auto release = native::installNativeRelease(ctx, old, client + "/releases", dir.path + "/data", "");
            if (!release) return;
            recordRelease(client, "host" + std::to_string(i), release->directory);
        }
        pkg = makePackage(dir.path + "/work", "1.2.3");
        auto current = native::installNativeRelease(ctx, pkg, client + "/releases", dir.path + "/data", "");
        if (!current) return;
        recordRelease(client, "current", current->directory);
        ready = true;
    }
};

// The search alone: expected tree, ten candidates, the matching one compared
// file by file.
void BM_ReuseSearch(benchmark::State& state) {
    RecordedReleases recorded;
    if (!recorded.ready) return state.SkipWithError("set-up failed");
    auto ctx = Context::background();
    for (auto _ : state) {
        auto found = native::findReusableNativeRelease(ctx, recorded.pkg, recorded.client + "/releases", "");
        if (!found || !*found) state.SkipWithError("nothing found");
    }
}
BENCHMARK(BM_ReuseSearch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReuseInstall(benchmark::State& state) {
    RecordedReleases recorded;
    if (!recorded.ready) return state.SkipWithError("set-up failed");
    auto ctx = Context::background();
    for (auto _ : state) {
        auto release = native::installNativeRelease(ctx, recorded.pkg, recorded.client + "/releases",
                                                    recorded.dir.path + "/data", "");
        if (!release || !release->reused) state.SkipWithError("not reused");
    }
    state.SetBytesProcessed(state.iterations() * kDirectories * kFilesPerDirectory * kFileBytes);
}
BENCHMARK(BM_ReuseInstall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
