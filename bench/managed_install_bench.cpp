// The managed installation commands of a packaged build as a person runs them:
// "install --host cursor --local-only" on a fresh home (the release is
// copied), the same install again (the release is reused), "uninstall", and
// the first-run "setup --local-only --host cursor" on a fresh home.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs path with args in env, output discarded; its exit status.
int run(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One packaged build for every benchmark, and a fresh private home per call.
class Package {
public:
    Package() {
        std::string pattern = (fs::temp_directory_path() / "nimbra-install-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        const std::string build = fs::path(NIMBRA_BINARY).parent_path().parent_path().parent_path().string();
        ok_ = run("/bin/bash",
                  {std::string(NIMBRA_SOURCE_DIR) + "/scripts/release-package", root_ + "/release", "--version", "1.2.3",
                   "--build", build},
                  {"PATH=/usr/bin:/bin", "HOME=" + root_}) == 0;
    }
    ~Package() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    bool ok() const { return ok_; }
    std::string binary() const { return root_ + "/release/nimbra"; }
    // Every variable of a host pointed into home.
    std::vector<std::string> environment(const std::string& home) const {
        return {"HOME=" + home + "/home",
                "XDG_CONFIG_HOME=" + home + "/xdg/config",
                "XDG_DATA_HOME=" + home + "/xdg/data",
                "XDG_CACHE_HOME=" + home + "/xdg/cache",
                "XDG_STATE_HOME=" + home + "/xdg/state",
                "XDG_RUNTIME_DIR=" + home + "/xdg/runtime",
                "CODEX_HOME=" + home + "/hosts/codex",
                "COPILOT_HOME=" + home + "/hosts/copilot",
                "HERMES_HOME=" + home + "/hosts/hermes",
                "DSH_HOME=" + home + "/hosts/dsh",
                "NIMBRA_VSCODE_PROFILE_DIR=" + home + "/hosts/vscode",
                "OPENCODE_CONFIG_DIR=" + home + "/hosts/opencode",
                "PATH=" + home + "/bin",
                "LANG=C.UTF-8"};
    }
    std::string freshHome(int n) const {
        std::string home = root_ + "/home-" + std::to_string(n);
        fs::create_directories(home + "/home");
        return home;
    }

private:
    std::string root_;
    bool ok_ = false;
};

Package& package() {
    static Package p;
    return p;
}

const std::vector<std::string> kInstall = {"install", "--host", "cursor", "--local-only"};
const std::vector<std::string> kUninstall = {"uninstall", "--host", "cursor"};

void BM_InstallCursorOnAFreshHome(benchmark::State& state) {
    if (!package().ok()) return state.SkipWithError("packaging failed");
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto env = package().environment(package().freshHome(n++));
        state.ResumeTiming();
        if (run(package().binary(), kInstall, env) != 0) state.SkipWithError("install failed");
    }
}
BENCHMARK(BM_InstallCursorOnAFreshHome)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_InstallCursorAgain(benchmark::State& state) {
    if (!package().ok()) return state.SkipWithError("packaging failed");
    auto env = package().environment(package().freshHome(1000));
    if (run(package().binary(), kInstall, env) != 0) return state.SkipWithError("install failed");
    for (auto _ : state)
        if (run(package().binary(), kInstall, env) != 0) state.SkipWithError("install failed");
}
BENCHMARK(BM_InstallCursorAgain)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_UninstallCursor(benchmark::State& state) {
    if (!package().ok()) return state.SkipWithError("packaging failed");
    auto env = package().environment(package().freshHome(2000));
    for (auto _ : state) {
        state.PauseTiming();
        if (run(package().binary(), kInstall, env) != 0) state.SkipWithError("install failed");
        state.ResumeTiming();
        if (run(package().binary(), kUninstall, env) != 0) state.SkipWithError("uninstall failed");
    }
}
BENCHMARK(BM_UninstallCursor)->Unit(benchmark::kMillisecond)->Iterations(10);

const std::vector<std::string> kSetup = {"setup", "--local-only", "--host", "cursor"};

void BM_SetupCursorLocalOnlyOnAFreshHome(benchmark::State& state) {
    if (!package().ok()) return state.SkipWithError("packaging failed");
    int n = 3000;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string home = package().freshHome(n++);
        auto env = package().environment(home);
        state.ResumeTiming();
        if (run(package().binary(), kSetup, env) != 0) state.SkipWithError("setup failed");
        state.PauseTiming();
        std::error_code ec;
        fs::remove_all(home, ec);  // each home holds a copy of the release
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SetupCursorLocalOnlyOnAFreshHome)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
