// Starting, signalling and reaping a child with pipes, with fork and exec.
#include "native/watch/watch_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "native/config/child_environment.h"

namespace nimbra::native {

namespace {

fault::Error osFailure(std::string_view op, std::string_view what, int err) {
    std::string text(op);
    text.append(what);
    text.append(": ");
    text.append(std::strerror(err));
    return fault::Error::plain(std::move(text));
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::optional<std::string> findProgram(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        std::size_t colon = dirs.find(':', start);
        if (colon == std::string::npos) colon = dirs.size();
        std::string candidate = colon == start ? std::string(".") : dirs.substr(start, colon - start);
        candidate.push_back('/');
        candidate.append(command);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<WatchChild>> WatchChild::start(const WatchChildSpec& launch) {
    auto program = findProgram(launch.command);
    if (!program) return std::unexpected(osFailure("exec ", launch.command, ENOENT));

    // Everything the child needs is prepared before fork, so that it only
    // makes async-signal-safe calls.
    std::vector<std::string> argvText{launch.command};
    argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    EnvironmentBlock environment(launch.env ? *launch.env : childEnvironment());
    char** childEnv = environment.envp();

    int in[2], out[2], report[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(osFailure("pipe", "", errno));
    if (::pipe2(out, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]), ::close(in[1]);
        return std::unexpected(osFailure("pipe", "", e));
    }
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int e = errno;
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return std::unexpected(osFailure("pipe", "", e));
    }
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

    pid_t pid = ::fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &dfl, nullptr);
        int err = 0;
        if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || (devnull >= 0 && dup2(devnull, 2) < 0)) err = errno;
        if (err == 0 && !launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) err = errno;
        if (err == 0) {
            execve(program->c_str(), argv.data(), childEnv);
            err = errno;
        }
        [[maybe_unused]] ssize_t w = ::write(report[1], &err, sizeof err);
        _exit(127);
    }
    int forkErr = errno;
    ::close(in[0]), ::close(out[1]), ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    if (pid < 0) {
        ::close(in[1]), ::close(out[0]), ::close(report[0]);
        return std::unexpected(osFailure("fork", "", forkErr));
    }
    int childErr = 0;
    ssize_t n;
    do n = ::read(report[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof childErr)) {
        ::close(in[1]), ::close(out[0]);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(osFailure("exec ", *program, childErr));
    }
    std::unique_ptr<WatchChild> child(new WatchChild());
    child->pid_ = pid;
    child->stdin_ = in[1];
    child->stdout_ = out[0];
    return child;
}

WatchChild::~WatchChild() {
    signal(SIGKILL);
    bool reaped;
    {
        std::lock_guard lock(mu_);
        reaped = reaped_;
    }
    if (!reaped) waitExit();
    closeFd(stdin_);
    closeFd(stdout_);
}

void WatchChild::closeStdin() {
    std::lock_guard lock(mu_);
    closeFd(stdin_);
}

Result<void> WatchChild::write(std::string_view bytes) {
    // SIGPIPE is held back on this thread while writing; one raised by a
    // closed pipe is taken off again, whatever the process's own handler.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool alreadyPending = sigismember(&pendingBefore, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    int err = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (err == EPIPE && !alreadyPending) {
        timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err != 0) return std::unexpected(osFailure("write", "", err));
    return {};
}

void WatchChild::signal(int sig) {
    std::lock_guard lock(mu_);
    if (!reaped_ && pid_ > 0) ::kill(pid_, sig);
}

void WatchChild::waitExit() {
    // Wait without reaping first: until the lock is taken the pid stays a
    // zombie and cannot be reused, so signal() never hits another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (reaped_) return;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    reaped_ = true;
    reapedCv_.notify_all();
}

bool WatchChild::exitedCleanly() {
    std::lock_guard lock(mu_);
    return reaped_ && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

bool WatchChild::waitReaped(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return reapedCv_.wait_for(lock, timeout, [&] { return reaped_; });
}

}  // namespace nimbra::native
