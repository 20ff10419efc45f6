// A child process with pipes to its standard input and output and its
// standard error discarded. The handle owns the child: it signals it safely
// until it has been reaped, and its destructor kills and reaps a child still
// there, so no process and no zombie outlives the handle.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fault/fault.h"

namespace nimbra::native {

struct WatchChildSpec {
    std::string command;                            // a bare name is looked up in PATH
    std::string cwd;                                // empty: the current directory
    std::vector<std::string> args;                  // after the program name
    std::optional<std::vector<std::string>> env;    // "NAME=value"; absent: childEnvironment()
};

class WatchChild {
public:
    // Starts the child. Failures: a plain operating-system failure text (pipe,
    // fork, a program that cannot be found or executed).
    static Result<std::unique_ptr<WatchChild>> start(const WatchChildSpec& launch);
    ~WatchChild();
    WatchChild(const WatchChild&) = delete;
    WatchChild& operator=(const WatchChild&) = delete;

    int stdinFd() const { return stdin_; }
    int stdoutFd() const { return stdout_; }
    pid_t pid() const { return pid_; }

    // Closes the child's standard input (idempotent).
    void closeStdin();
    // Writes all bytes to the child's input. A closed input or a child gone
    // is an error, never a SIGPIPE for this process.
    Result<void> write(std::string_view bytes);
    // Sends sig unless the child has already been reaped.
    void signal(int sig);
    // Blocks until the child has ended, then reaps it. Safe beside signal().
    void waitExit();
    // Whether waitExit has reaped the child; waits up to the time given.
    bool waitReaped(std::chrono::milliseconds timeout);
    // Whether the reaped child exited normally with status 0.
    bool exitedCleanly();

private:
    WatchChild() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::mutex mu_;  // guards reaped_ and the closing of stdin_
    std::condition_variable reapedCv_;
    bool reaped_ = false;
    int status_ = -1;
};

}  // namespace nimbra::native
