// Child processes: started with a clean signal state and chosen descriptors,
// either owned (waited for, killed if abandoned) or detached (double fork, so
// no zombie is ever left under a long-lived parent).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fault/fault.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

struct SpawnSpec {
    std::string path;               // executable to run
    std::vector<std::string> argv;  // argv[0] included
    std::vector<std::string> env;   // the whole environment, "NAME=value"
    int stdinFd = -1;               // -1: the null device
    bool newSession = false;        // the child leads a new session, without a terminal
};

// An owned child: the destructor kills and reaps it when it was not waited for.
class ChildProcess {
public:
    ChildProcess() = default;
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    ChildProcess& operator=(ChildProcess&& o) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Waits up to timeout; the exit status (as waitpid reports it), or nullopt
    // when the child is still running. A child that runs past the time-out is
    // killed and reaped by killAndReap.
    std::optional<int> waitFor(std::chrono::milliseconds timeout);
    void killAndReap();

private:
    pid_t pid_ = -1;
};

// Starts an owned child. Output and error go to the null device.
Result<ChildProcess> spawnOwned(const SpawnSpec& launch);
// Starts a child that outlives this process and is never waited for: an
// intermediate child forks it and exits at once, so it is reparented. Returns
// its process id once the program was executed (an exec failure is returned).
Result<pid_t> spawnDetached(const SpawnSpec& launch);

// Watches a process that need not be a child of this one (a detached service
// reparented elsewhere): alive() holds until it has ended. A process that
// cannot be watched (already gone, or no pidfd support) counts as ended.
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid);
    bool alive() const;

private:
    UniqueFd fd_;
};

// The full path of a program found on the search path (a name with a slash is
// taken as it is); nullopt when none is an executable regular file.
std::optional<std::string> lookPath(const std::string& name, const std::string& searchPath);

// The process's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

}  // namespace nimbra::nativebridge
