// OpenCode's executable, its version run and the layout its files show.
#include "native/installation/installation_opencode.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "filepath/filepath.h"
#include "native/config/child_environment.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

using Clock = std::chrono::steady_clock;

// Output kept of the version run; the rest is read and dropped.
constexpr std::size_t kMaxVersionOutput = 64 * 1024;

// The standard output of executable --version when it exits with status 0
// within the limit; nothing for every other outcome.
std::optional<std::string> versionOutput(const Context& ctx, const std::string& executable) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = executable, flag = "--version";
    char* argv[] = {program.data(), flag.data(), nullptr};
    pid_t pid = -1;
    EnvironmentBlock environment;
    int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environment.envp());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return std::nullopt;
    }

    const auto deadline = Clock::now() + std::chrono::seconds(kOpenCodeVersionSeconds);
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    };
    std::string output;
    bool open = true, expired = false;
    while (open) {
        if (ctx.cancelled() || left() <= 0) {
            expired = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left(), 50)));
        if (ready <= 0) continue;
        char buffer[4096];
        ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
        } else if (output.size() < kMaxVersionOutput) {
            output.append(buffer, static_cast<std::size_t>(std::min<std::size_t>(n, kMaxVersionOutput - output.size())));
        }
    }
    ::close(out[0]);
    int status = 0;
    bool exited = false;
    while (!expired) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            exited = true;
            break;
        }
        if (done < 0 && errno != EINTR) break;
        if (ctx.cancelled() || left() <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

// "v1" or "v2" from the first version number of the output, or nothing.
std::optional<std::string> layoutOfVersion(const std::string& output) {
    static const RE2 pattern(R"((?i)(?:opencode\s+v?)?(\d+)\.(\d+)\.(\d+))");
    std::string major;
    if (!RE2::PartialMatch(output, pattern, &major)) return std::nullopt;
    if (major == "1") return std::string("v1");
    if (major == "2") return std::string("v2");
    return std::nullopt;
}

}  // namespace

Result<std::string> FindOpenCodeExecutable(const std::string& named, const std::string& searchPath) {
    std::vector<std::string> candidates;
    if (!named.empty()) {
        candidates.push_back(named);
    } else {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = searchPath.find(':', start);
            std::string element =
                searchPath.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!element.empty()) {
                candidates.push_back(filepath::Clean(joinPath(element, "opencode")));
                candidates.push_back(filepath::Clean(joinPath(element, "opencode2")));
            }
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (const auto& candidate : candidates) {
        if (candidate.empty() || candidate.front() != '/') continue;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) continue;
            return std::unexpected(hostOSError("stat", candidate, errno));
        }
        if (S_ISREG(st.st_mode)) return candidate;
    }
    if (!named.empty()) return std::unexpected(hostConfigurationFailure("setup_opencode_not_found"));
    return std::string();
}

Result<OpenCodeLayout> DetectOpenCodeLayout(const Context& ctx, const std::string& executable,
                                            const std::string& directory) {
    if (!executable.empty()) {
        if (auto output = versionOutput(ctx, executable)) {
            if (auto layout = layoutOfVersion(*output))
                return OpenCodeLayout{.layout = *layout, .version = std::string(protocol::TrimSpace(*output))};
        }
        if (ctx.cancelled()) return std::unexpected(contextError());
    }
    // Without a version the files of an earlier installation are no guide:
    // one that chose the second layout for want of a version left files that
    // OpenCode 1.x ignores. Every released OpenCode is 1.x, so its layout is
    // assumed; the configuration files must still read as objects.
    for (const auto& file : TRY(hostSelectedConfigurations(directory, "opencode")))
        if (!file.missing) TRY(hostConfigurationObject(file.text));
    return OpenCodeLayout{.layout = "v1", .version = "", .assumed = true};
}

}  // namespace nimbra::native
