// The built nimbra executable as the benchmarks that drive it see it: a
// private home (HOME and every XDG directory), a started program with its
// standard input and output as pipes, the service of that home, and the
// median of a series. The program measured is NIMBRA_BINARY, the one built
// beside the benchmark, unless NIMBRA_BENCH_BINARY names another.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::benchprocess {

using Clock = std::chrono::steady_clock;

constexpr auto kAnswerLimit = std::chrono::seconds(10);

// The executable measured: the one built beside this program, or another one
// named by NIMBRA_BENCH_BINARY (to compare two builds on the same machine).
inline std::string binary() {
    const char* other = std::getenv("NIMBRA_BENCH_BINARY");
    return other != nullptr && *other != '\0' ? other : NIMBRA_BINARY;
}

// A private home: HOME, every XDG directory and an empty search path (so the
// service starts as a plain detached child, never through a system manager).
class PrivateHome {
public:
    PrivateHome() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-host-bench-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        for (const char* dir : {"home", "cache", "config", "data", "state", "runtime", "bin", "work"})
            std::filesystem::create_directories(root_ + "/" + dir);
        std::filesystem::permissions(root_ + "/runtime", std::filesystem::perms::owner_all);
        env_ = {"HOME=" + root_ + "/home",
                "XDG_CACHE_HOME=" + root_ + "/cache",
                "XDG_CONFIG_HOME=" + root_ + "/config",
                "XDG_DATA_HOME=" + root_ + "/data",
                "XDG_STATE_HOME=" + root_ + "/state",
                "XDG_RUNTIME_DIR=" + root_ + "/runtime",
                "PATH=" + root_ + "/bin",
                "TMPDIR=" + std::filesystem::temp_directory_path().string()};
    }
    ~PrivateHome() { std::filesystem::remove_all(root_); }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::string& root() const { return root_; }
    const std::vector<std::string>& env() const { return env_; }

private:
    std::string root_;
    std::vector<std::string> env_;
};

// One started program with its standard input and output as pipes (standard
// error goes to the null device).
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, bool keepOutput) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (keepOutput)
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        else
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        std::vector<std::string> argv = args;
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envs = env;
        std::vector<char*> cenv;
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = out[0];
    }
    ~Child() {
        closeInput();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) ::close(output_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }

    bool write(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(input_, text.data(), text.size());
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void closeInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next line of standard output, without its newline; empty when the
    // output ended or nothing came within the limit.
    std::string readLine() {
        auto deadline = Clock::now() + kAnswerLimit;
        // Only the bytes read since the last look are searched, so a long
        // answer costs its reader no more than its length.
        std::size_t searched = 0;
        for (;;) {
            auto newline = pending_.find('\n', searched);
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            searched = pending_.size();
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return "";
            pollfd p{output_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            // A pipe holds 64 KiB: one read takes what it holds.
            char buffer[65536];
            ssize_t n = ::read(output_, buffer, sizeof buffer);
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    struct Exit {
        int code = -1;          // -1 for a signal
        long peakRssKib = 0;    // the child's own peak resident memory
        double cpuSeconds = 0;  // its user and system time
    };
    Exit wait() {
        int status = 0;
        rusage usage{};
        pid_t got = ::wait4(pid_, &status, 0, &usage);
        pid_ = -1;
        if (got <= 0) return {};
        auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, usage.ru_maxrss,
                seconds(usage.ru_utime) + seconds(usage.ru_stime)};
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string pending_;
};

// Runs a program to its end with no input; its exit code.
inline int runToEnd(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    Child child(args, env, false);
    if (!child.started()) return -1;
    child.closeInput();
    return child.wait().code;
}

// The service of a private home, started by the built executable (detached
// and reparented to this program, which reaps it) and stopped at the end.
class RunningService {
public:
    explicit RunningService(const PrivateHome& home) : home_(home) {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        ok = runToEnd({binary(), "service", "start", "--json"}, home_.env()) == 0;
    }
    ~RunningService() {
        (void)runToEnd({binary(), "service", "stop", "--json"}, home_.env());
        // The stopped service was reparented here; it exits on its own.
        while (::waitpid(-1, nullptr, 0) > 0) {
        }
    }
    RunningService(const RunningService&) = delete;
    RunningService& operator=(const RunningService&) = delete;

    bool ok = false;

private:
    const PrivateHome& home_;
};

inline double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// The exchange a host makes with an MCP server it has just started: initialize,
// the initialized notification with tools/list, and one tools/call. The host
// declares that it carries the whole table, so that a connected start lists
// every tool, as the SDK peer it is compared with serves them.
inline constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
    R"("capabilities":{"experimental":{"nimbra/wholeToolTable":{}}},"clientInfo":{"name":"bench-host","version":"1.0.0"}}})"
    "\n";
inline constexpr std::string_view kListTools = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                               "\n"
                                               R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                                               "\n";
inline constexpr std::string_view kCallTool =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"nimbra_local_archive_settings",)"
    R"("arguments":{}}})"
    "\n";

// Whether line answers request id with a result (servers order the members
// differently).
inline bool answers(const std::string& line, std::string_view id) {
    const std::string member = std::string(R"("id":)") + std::string(id);
    return line.find(R"("result":)") != std::string::npos &&
           (line.find(member + ",") != std::string::npos || line.find(member + "}") != std::string::npos);
}

}  // namespace nimbra::benchprocess
