// Starting child processes with fork and exec.
#include "nativebridge/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "nativebridge/sysutil.h"

extern char** environ;

namespace nimbra::nativebridge {

namespace {

// argv and envp as the C arrays exec wants, prepared before fork so the child
// only makes async-signal-safe calls.
struct ExecArrays {
    std::vector<char*> argv;
    std::vector<char*> envp;

    explicit ExecArrays(const SpawnSpec& launch) {
        for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
};

[[noreturn]] void execChild(const SpawnSpec& launch, ExecArrays& arrays, int nullFd, int errorFd) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if (launch.newSession) setsid();
    int in = launch.stdinFd >= 0 ? launch.stdinFd : nullFd;
    if (dup2(in, 0) < 0 || dup2(nullFd, 1) < 0 || dup2(nullFd, 2) < 0) {
        int e = errno;
        [[maybe_unused]] ssize_t w = write(errorFd, &e, sizeof e);
        _exit(127);
    }
    // Descriptors some library opened without close-on-exec stay out of the child.
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execve(launch.path.c_str(), arrays.argv.data(), arrays.envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = write(errorFd, &e, sizeof e);
    _exit(127);
}

struct ErrorPipe {
    UniqueFd read;
    UniqueFd write;
};

Result<ErrorPipe> errorPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(sysError("pipe", errno));
    return ErrorPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The errno the child reported before exec, or 0 once exec succeeded.
int readChildErrno(int fd) {
    int e = 0;
    for (;;) {
        ssize_t n = ::read(fd, &e, sizeof e);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof e) ? e : 0;
    }
}

Result<UniqueFd> openNull() {
    UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(sysError("open /dev/null", errno));
    return fd;
}

}  // namespace

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        killAndReap();
        pid_ = o.pid_;
        o.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    killAndReap();
}

std::optional<int> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
    if (pid_ < 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
            pid_ = -1;
            return r < 0 ? -1 : status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void ChildProcess::killAndReap() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

Result<ChildProcess> spawnOwned(const SpawnSpec& launch) {
    ExecArrays arrays(launch);
    auto null = TRY(openNull());
    auto pipe = TRY(errorPipe());
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(sysError("fork", errno));
    if (pid == 0) execChild(launch, arrays, null.get(), pipe.write.get());
    pipe.write.reset();
    ChildProcess child(pid);
    if (int e = readChildErrno(pipe.read.get()); e != 0) {
        child.waitFor(std::chrono::seconds(5));
        return std::unexpected(sysError("start " + launch.path, e));
    }
    return child;
}

Result<pid_t> spawnDetached(const SpawnSpec& launch) {
    ExecArrays arrays(launch);
    auto null = TRY(openNull());
    auto pipe = TRY(errorPipe());
    auto started = TRY(errorPipe());  // carries the detached child's process id
    pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(sysError("fork", errno));
    if (pid == 0) {
        pid_t grandchild = fork();
        if (grandchild == 0) execChild(launch, arrays, null.get(), pipe.write.get());
        if (grandchild < 0) {
            int e = errno;
            [[maybe_unused]] ssize_t w = write(pipe.write.get(), &e, sizeof e);
        } else {
            [[maybe_unused]] ssize_t w = write(started.write.get(), &grandchild, sizeof grandchild);
        }
        _exit(0);
    }
    pipe.write.reset();
    started.write.reset();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (int e = readChildErrno(pipe.read.get()); e != 0) return std::unexpected(sysError("start " + launch.path, e));
    pid_t child = 0;
    for (;;) {
        ssize_t n = ::read(started.read.get(), &child, sizeof child);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof child)) return failPlain("start " + launch.path + ": no process id");
        return child;
    }
}

ProcessWatch::ProcessWatch(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

bool ProcessWatch::alive() const {
    if (!fd_.valid()) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 0);
    return r == 0 || (r < 0 && errno == EINTR);
}

std::optional<std::string> lookPath(const std::string& name, const std::string& searchPath) {
    auto usable = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos) return usable(name) ? std::optional(name) : std::nullopt;
    std::size_t i = 0;
    while (i <= searchPath.size()) {
        std::size_t j = searchPath.find(':', i);
        if (j == std::string::npos) j = searchPath.size();
        std::string dir = searchPath.substr(i, j - i);
        i = j + 1;
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (usable(candidate)) return candidate;
    }
    return std::nullopt;
}

std::vector<std::string> currentEnvironment() {
    std::vector<std::string> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
    return out;
}

}  // namespace nimbra::nativebridge
