// Service start through a systemd transient unit or a detached child.
#include "nativebridge/start_linux.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "nativebridge/conn.h"
#include "nativebridge/process.h"
#include "nativebridge/sysutil.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

namespace {

constexpr std::string_view kBootstrapVariable = "NIMBRA_NATIVE_BOOTSTRAP";

bool ownedBy(const std::string& path, uid_t uid, bool (*kind)(mode_t)) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && kind(st.st_mode) && st.st_uid == uid;
}

bool isDirectory(mode_t m) {
    return S_ISDIR(m);
}
bool isSocket(mode_t m) {
    return S_ISSOCK(m);
}

// Whether "systemctl <mode> show-environment" succeeds within the time-out.
bool managerAnswers(const std::string& systemctl, const std::string& mode, const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout) {
    SpawnSpec launch{systemctl, {systemctl, mode, "show-environment"}, env};
    auto child = spawnOwned(launch);
    if (!child) return false;
    auto status = child->waitFor(timeout);
    if (!status) return false;  // the child is killed and reaped by its destructor
    return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

// Hands the bootstrap array to the started process. A process that does not
// take it is not waited for beyond the time-out; it then fails to answer the
// status polls, which is what the caller reports.
void sendBootstrap(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

Result<pid_t> startTransient(const std::string& exe, const std::string& systemdRun, const std::string& mode,
                             const std::vector<std::string>& managerEnv, const StartEnvironment& env) {
    auto unit = TRY(randomHex(16));
    auto array = TRY(protocol::Encode(bootstrapEnvironment(env.environment)));
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(sysError("socketpair", errno));
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    SpawnSpec launch{systemdRun,
                     {systemdRun, mode, "--quiet", "--collect", "--pipe", "--service-type=exec",
                      "--unit=nimbra-native-" + unit + ".service", "--property=Restart=no",
                      "--setenv=NIMBRA_NATIVE_BOOTSTRAP=1", exe, "native-service"},
                     managerEnv,
                     theirs.get()};
    // With --pipe, systemd-run lives as long as the service; the detached start
    // leaves its collection to the process it is reparented to.
    pid_t started = TRY(spawnDetached(launch));
    theirs.reset();
    sendBootstrap(ours.get(), array, env.stdinTimeout);
    ::shutdown(ours.get(), SHUT_WR);
    return started;
}

Result<pid_t> startDetachedChild(const std::string& exe, const StartEnvironment& env) {
    SpawnSpec launch{exe, {exe, "native-service"}, {}};
    std::string prefix = std::string(kBootstrapVariable) + "=";
    for (const auto& entry : env.environment)
        if (!entry.starts_with(prefix)) launch.env.push_back(entry);
    launch.newSession = true;
    return spawnDetached(launch);
}

}  // namespace

std::optional<std::vector<std::string>> userManagerEnvironment(uid_t uid, const std::string& runtimeRoot) {
    std::string runtime = runtimeRoot + "/" + std::to_string(uid);
    if (!ownedBy(runtime, uid, isDirectory)) return std::nullopt;
    std::string bus = runtime + "/bus";
    if (!ownedBy(bus, uid, isSocket)) return std::nullopt;
    return std::vector<std::string>{std::string(kFixedSearchPath), "XDG_RUNTIME_DIR=" + runtime,
                                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus};
}

std::vector<std::string> bootstrapEnvironment(const std::vector<std::string>& entries) {
    static constexpr std::array<std::string_view, 8> kDropped = {
        "INVOCATION_ID",   "NOTIFY_SOCKET",           "JOURNAL_STREAM",           "XDG_SESSION_ID",
        "XDG_RUNTIME_DIR", "DBUS_SYSTEM_BUS_ADDRESS", "DBUS_SESSION_BUS_ADDRESS", kBootstrapVariable,
    };
    std::vector<std::string> out;
    for (const auto& entry : entries) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string_view name = std::string_view(entry).substr(0, eq);
        if (name.starts_with("SYSTEMD_") || name.starts_with("LISTEN_")) continue;
        bool dropped = false;
        for (auto d : kDropped) dropped = dropped || name == d;
        if (!dropped) out.push_back(entry);
    }
    return out;
}

Result<pid_t> startDaemon(const std::string& exe) {
    StartEnvironment env;
    env.uid = ::geteuid();
    env.environment = currentEnvironment();
    const char* path = std::getenv("PATH");
    env.searchPath = path ? path : "";
    return startDaemonWith(exe, env);
}

Result<pid_t> startDaemonWith(const std::string& exe, const StartEnvironment& env) {
    auto systemdRun = lookPath("systemd-run", env.searchPath);
    auto systemctl = lookPath("systemctl", env.searchPath);
    if (systemdRun && systemctl) {
        std::string mode;
        std::optional<std::vector<std::string>> managerEnv;
        if (env.uid == 0) {
            mode = "--system";
            managerEnv = std::vector<std::string>{std::string(kFixedSearchPath)};
        } else {
            mode = "--user";
            managerEnv = userManagerEnvironment(env.uid, env.runtimeRoot);
        }
        if (managerEnv && managerAnswers(*systemctl, mode, *managerEnv, env.probeTimeout))
            return startTransient(exe, *systemdRun, mode, *managerEnv, env);
    }
    return startDetachedChild(exe, env);
}

}  // namespace nimbra::nativebridge
