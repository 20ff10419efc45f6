// The desktop opener: xdg-open started with the URL as its only argument, in
// a session of its own, never waited for by the caller and never killed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "native/config/child_environment.h"
#include "native/navigation/navigation.h"
#include "native/store/store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value launchOutcome(std::string_view state, bool launched) {
    protocol::OrderedObject out;
    out.set("state", Value(state));
    out.set("launched", Value(launched));
    return Value(std::move(out));
}

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<Value> navigationPlatformOpen(const Context& ctx, const std::string& url) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    SpawnSetup setup;
    // The child leads a new session, with the default signal mask and its
    // three streams on the null device.
    sigset_t none;
    sigemptyset(&none);
    bool ready = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK) == 0 &&
                 posix_spawnattr_setsigmask(&setup.attributes, &none) == 0;
    for (int fd : {0, 1, 2})
        ready = ready && posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                                          0) == 0;
    if (!ready) return launchOutcome("launch-failed", false);
    // The URL is one argument of the program itself; no shell ever reads it.
    std::string program = "xdg-open";
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    EnvironmentBlock environment;
    if (posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv, environment.envp()) != 0)
        return launchOutcome("launch-failed", false);
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return launchOutcome("launch-requested", true);
}

}  // namespace nimbra::native
