// Starting the native service so that it outlives the command process: as a
// transient systemd unit when the user's manager answers, else as a detached
// child in a session of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"

namespace nimbra::nativebridge {

// The search path handed to the systemd tools.
inline constexpr std::string_view kFixedSearchPath =
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// What a start depends on; startDaemon fills it from the running process.
struct StartEnvironment {
    uid_t uid = 0;                                  // effective user id
    std::string runtimeRoot = "/run/user";          // per-user runtime directories
    std::vector<std::string> environment;           // the starter's environment, in order
    std::string searchPath;                         // where "systemd-run" and "systemctl" are looked for
    std::chrono::milliseconds probeTimeout{3000};   // "systemctl ... show-environment" time-out
    std::chrono::milliseconds stdinTimeout{12000};  // longest wait to hand over the bootstrap
};

// Starts the service from exe ("<exe> native-service"). Returns once the
// process was launched, with the id of the process that lives as long as the
// starting service: the detached service itself, or "systemd-run", which waits
// for its unit. The caller polls the status.
Result<pid_t> startDaemon(const std::string& exe);
Result<pid_t> startDaemonWith(const std::string& exe, const StartEnvironment& env);

// The environment under which the user's systemd manager can be reached: the
// fixed search path, XDG_RUNTIME_DIR and the session bus, when the runtime
// directory and its bus socket exist and belong to uid.
std::optional<std::vector<std::string>> userManagerEnvironment(uid_t uid, const std::string& runtimeRoot = "/run/user");

// The entries a transient service may inherit: drops entries without "=", the
// systemd and socket-activation variables, the session and bus variables and
// NIMBRA_NATIVE_BOOTSTRAP.
std::vector<std::string> bootstrapEnvironment(const std::vector<std::string>& entries);

}  // namespace nimbra::nativebridge
