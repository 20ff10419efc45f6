// What planning a managed installation costs: "nimbra install --dry-run" as a
// whole process from a packaged build for a new user, and the baseline
// (fingerprints) of a record whose skill tree holds 5 MiB.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "native/installation/installation_state.h"

namespace {

using namespace nimbra;
namespace fs = std::filesystem;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-plan-bench-XXXXXX").string();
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

// Runs a program with env and its output discarded; the exit code.
int run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argv = args, envs;
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One packaged build and a new user's private home for every iteration.
void BM_InstallDryRun(benchmark::State& state, const char* host) {
    Directory dir;
    std::string build = fs::path(NIMBRA_BINARY).parent_path().parent_path().parent_path().string();
    if (run({"/bin/bash", std::string(NIMBRA_SOURCE_DIR) + "/scripts/release-package", dir.path + "/release",
             "--version", "1.2.3", "--build", build},
            {{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path}}) != 0) {
        state.SkipWithError("release-package failed");
        return;
    }
    fs::create_directories(dir.path + "/home");
    fs::create_directories(dir.path + "/bin");
    write(dir.path + "/bin/node", "#!/bin/sh\n");
    fs::permissions(dir.path + "/bin/node", fs::perms::owner_all);
    const std::map<std::string, std::string> env = {
        {"HOME", dir.path + "/home"},          {"XDG_CONFIG_HOME", dir.path + "/config"},
        {"XDG_DATA_HOME", dir.path + "/data"}, {"CODEX_HOME", dir.path + "/codex"},
        {"PATH", dir.path + "/bin"},           {"LANG", "C.UTF-8"}};
    const std::vector<std::string> args = {dir.path + "/release/nimbra", "install", "--host", host, "--dry-run", "--json"};
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int rc = run(args, env);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (rc != 0) {
            state.SkipWithError("install --dry-run failed");
            return;
        }
    }
}
BENCHMARK_CAPTURE(BM_InstallDryRun, cursor, "cursor")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);
BENCHMARK_CAPTURE(BM_InstallDryRun, codex, "codex")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(200);

// The baseline of a Cursor record whose skill tree holds 160 files of 32 KiB
// in 16 directories (5 MiB) and whose configuration file is small.
void BM_Baseline5MiBSkill(benchmark::State& state) {
    Directory dir;
    native::ManagedNativeRecord record;
    record.host = "cursor";
    record.hostConfigPath = dir.path + "/mcp.json";
    record.skillPath = dir.path + "/skills/nimbra";
    write(record.hostConfigPath, R"({"mcpServers":{}})");
    const std::string block(32 * 1024, 'x');
    for (int d = 0; d < 16; ++d)
        for (int f = 0; f < 10; ++f)
            write(record.skillPath + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".md", block);
    const Context ctx = Context::background();
    for (auto _ : state) {
        auto baseline = native::managedNativeBaseline(ctx, record);
        if (!baseline) {
            state.SkipWithError("baseline failed");
            return;
        }
        benchmark::DoNotOptimize(baseline);
    }
    state.SetBytesProcessed(state.iterations() * 160 * static_cast<int64_t>(block.size()));
}
BENCHMARK(BM_Baseline5MiBSkill)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
