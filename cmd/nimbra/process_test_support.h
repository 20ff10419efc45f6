// Test support: running the built nimbra executable (and the echo service
// program) with a private environment, collecting its output and exit code.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_root.h"

namespace nimbra::cli::testing {

// A loopback port that nothing listens on.
inline int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Writes text to path, making its parent directories.
inline void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The whole file; "" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path, std::ios::binary).rdbuf();
    return s.str();
}

// The pattern of the one log line of a command that failed with code. Its
// message may end in advice; a failure without a code carries its quoted
// text; a coded one may carry the reason of a refusal; a reason, when given,
// must be there and match it.
inline std::string failedLine(const std::string& code, const std::string& reason = "") {
    std::string detail = R"(( error="[^\n]+")?)";
    if (!reason.empty()) detail = R"( error=")" + reason + "\"";
    else if (code == "internal_error") detail = R"( error="[^\n]+")";
    return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed(: [^\n]+)? code=)" + code + detail +
           "\n";
}

// The same line without any detail: a command ended by a signal.
inline std::string signalledLine(const std::string& code) {
    return R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed code=)" + code + "\n";
}

#ifdef NIMBRA_BINARY
// The build directory of the nimbra binary under test.
inline std::string buildDirectory() {
    return std::filesystem::path(NIMBRA_BINARY).parent_path().parent_path().parent_path().string();
}
#endif

// The environment of a person whose home, XDG directories and every host's
// own directory lie under root, with root/bin as the only search path.
inline std::map<std::string, std::string> privateHostEnvironment(const std::string& root) {
    return {{"HOME", root + "/home"},
            {"XDG_CONFIG_HOME", root + "/xdg/config"},
            {"XDG_DATA_HOME", root + "/xdg/data"},
            {"XDG_CACHE_HOME", root + "/xdg/cache"},
            {"XDG_STATE_HOME", root + "/xdg/state"},
            {"XDG_RUNTIME_DIR", root + "/xdg/runtime"},
            {"CODEX_HOME", root + "/hosts/codex"},
            {"COPILOT_HOME", root + "/hosts/copilot"},
            {"HERMES_HOME", root + "/hosts/hermes"},
            {"DSH_HOME", root + "/hosts/dsh"},
            {"NIMBRA_VSCODE_PROFILE_DIR", root + "/hosts/vscode"},
            {"OPENCODE_CONFIG_DIR", root + "/hosts/opencode"},
            {"PATH", root + "/bin"},
            {"LANG", "C.UTF-8"}};
}

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

// A started program; stdin, stdout and stderr are pipes held by the test.
class Program {
public:
    // stdoutFd, when not -1, becomes the program's standard output (such as a
    // pseudo-terminal); otherwise it is a pipe, or the null device.
    Program(const std::string& path, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, bool stdoutToNull = false, int stdoutFd = -1) {
        // A program may end before it read all its input (a refused oversized
        // input does): the test then sees a short write, not SIGPIPE. The
        // program itself gets the default disposition back below.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2], out[2], err[2];
        ::pipe2(in, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        ::pipe2(err, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        if (stdoutFd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
        } else if (stdoutToNull) {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        } else {
            posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        }
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> envs;
        for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
        std::vector<char*> cenv;
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t pipeDefault;
        sigemptyset(&pipeDefault);
        sigaddset(&pipeDefault, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &pipeDefault);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        if (::posix_spawn(&pid_, path.c_str(), &actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Program() {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stdout_);
        ::close(stderr_);
    }

    pid_t pid() const { return pid_; }
    void write(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput() {
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
    }
    // One line of standard output (up to and including the newline).
    std::string readLine(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(stdout_, &c, 1) != 1) break;
            line += c;
            if (c == '\n') break;
        }
        return line;
    }
    void signal(int sig) { ::kill(pid_, sig); }

    // Waits for the exit (killing the program after the limit) and collects the
    // rest of its output; its input is closed first unless keepInput is set.
    // The limit only ends a hung program: a sanitized build on a busy machine
    // may take a minute for an install that copies the whole release.
    Finished finish(std::chrono::milliseconds limit = std::chrono::seconds(180), bool keepInput = false) {
        if (!keepInput) closeInput();
        Finished f;
        auto deadline = std::chrono::steady_clock::now() + limit;
        bool outOpen = true, errOpen = true;
        while (outOpen || errOpen) {
            pollfd p[2] = {{outOpen ? stdout_ : -1, POLLIN, 0}, {errOpen ? stderr_ : -1, POLLIN, 0}};
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ::kill(pid_, SIGKILL);
                break;
            }
            if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            if (outOpen && p[0].revents) {
                ssize_t n = ::read(stdout_, buffer, sizeof buffer);
                if (n <= 0)
                    outOpen = false;
                else
                    f.out.append(buffer, static_cast<std::size_t>(n));
            }
            if (errOpen && p[1].revents) {
                ssize_t n = ::read(stderr_, buffer, sizeof buffer);
                if (n <= 0)
                    errOpen = false;
                else
                    f.err.append(buffer, static_cast<std::size_t>(n));
            }
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
        f.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return f;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    bool reaped_ = false;
};

#if defined(NIMBRA_BINARY) && defined(NIMBRA_SOURCE_DIR)
// The release packaging script run on the build under test into destination.
inline Finished runReleasePackaging(const std::string& destination, const std::string& version,
                                    const std::string& home) {
    Program script("/bin/bash",
                   {std::string(NIMBRA_SOURCE_DIR) + "/scripts/release-package", destination, "--version", version,
                    "--build", buildDirectory()},
                   {{"PATH", "/usr/bin:/bin"}, {"HOME", home}});
    return script.finish();
}

// What a packaged release is made of: the executable, the panels' page and the release files,
// by size and time, and the packaging script.
inline std::string releaseInputsStamp() {
    namespace fs = std::filesystem;
    std::ostringstream out;
    auto add = [&](const fs::path& path) {
        std::error_code ec;
        auto size = fs::is_regular_file(path, ec) ? fs::file_size(path, ec) : 0;
        auto time = fs::last_write_time(path, ec).time_since_epoch().count();
        out << path.string() << ' ' << size << ' ' << time << '\n';
    };
    add(NIMBRA_BINARY);
    add(fs::path(NIMBRA_SOURCE_DIR) / "scripts/release-package");
    for (const char* page : {"panel.html", "manifest.json"}) add(fs::path(buildDirectory()) / "panel/dist" / page);
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(fs::path(NIMBRA_SOURCE_DIR) / "release", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        files.push_back(it->path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) add(f);
    return out.str();
}

// A release package of the build under test in destination, as a new user
// downloads it. It is made once per build and version, under a lock, and
// copied for each caller: packaging copies and strips a large executable,
// which many suites at once on a busy machine would do very slowly.
inline Finished packageRelease(const std::string& destination, const std::string& version, const std::string& home) {
    namespace fs = std::filesystem;
    fs::path cache = fs::path(buildDirectory()) / "test-packages";
    std::error_code ec;
    fs::create_directories(cache, ec);
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);  // closing drops the lock
        }
    } lock{::open((cache / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
    if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX) != 0) return {1, "", "cannot lock " + cache.string()};
    fs::path made = cache / version;
    fs::path stampFile = cache / (version + ".stamp");
    std::string stamp = releaseInputsStamp();
    std::string kept;
    if (std::ifstream in(stampFile); in) kept.assign(std::istreambuf_iterator<char>(in), {});
    if (kept != stamp || !fs::is_directory(made)) {
        fs::remove(stampFile, ec);
        fs::remove_all(made, ec);
        auto packaged = runReleasePackaging(made.string(), version, home);
        if (packaged.exitCode != 0) {
            fs::remove_all(made, ec);
            return packaged;
        }
        std::ofstream(stampFile) << stamp;
    }
    // The executable is linked, not copied: it is large and no test writes
    // to it (installs copy it); every other file is a copy of its own.
    std::error_code failed;
    fs::create_directory(destination, failed);
    if (!failed) fs::permissions(destination, fs::status(made).permissions(), failed);
    for (auto it = fs::recursive_directory_iterator(made, failed); !failed && it != fs::recursive_directory_iterator();
         it.increment(failed)) {
        const fs::path target = fs::path(destination) / fs::relative(it->path(), made);
        const auto mode = it->symlink_status().permissions();
        if (it->is_directory()) {
            fs::create_directory(target, failed);
        } else if (it->path() == made / "nimbra") {
            fs::create_hard_link(it->path(), target, failed);
            if (failed) failed.clear(), fs::copy_file(it->path(), target, failed);
        } else {
            fs::copy_file(it->path(), target, failed);
        }
        if (!failed) fs::permissions(target, mode, failed);
    }
    if (failed) return {1, "", "cannot copy the release package to " + destination + ": " + failed.message()};
    return {0, destination + "\n", ""};
}

// A new temporary directory named from prefix holding a release package of
// the build in "release": made once for a suite, as packaging takes a while.
// Called from SetUpTestSuite, where a failed assertion would make GoogleTest
// skip every test of the suite (and CTest count them as skipped, not failed):
// a failed packaging is recorded in failure for each test to assert on.
inline std::string packagedSuiteRoot(const std::string& prefix, std::string& failure) {
    std::string pattern = (nimbra::testsupport::tempRoot() / (prefix + "-XXXXXX")).string();
    std::string root = ::mkdtemp(pattern.data());
    auto packaged = packageRelease(root + "/release", "1.2.3", root);
    failure = packaged.exitCode == 0 ? "" : "the release package was not made: " + packaged.err;
    return root;
}
#endif

// Waits for a process that this test adopted as subreaper (a detached
// service) to exit; kills it when it does not end in time. A sanitized
// service on a busy machine may spend many seconds on its exit checks.
inline bool reap(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return false;
}

// Runs the program with standard output on a pseudo-terminal that passes the
// bytes on unchanged; standard error stays a pipe.
inline Finished onTerminal(const std::string& binary, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env) {
    int master = -1, slave = -1;
    termios mode{};
    ::cfmakeraw(&mode);
    if (::openpty(&master, &slave, nullptr, &mode, nullptr) != 0) return {};
    std::string screen;
    std::atomic<bool> stop = false;
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            int ready = ::poll(&p, 1, 20);
            if (ready > 0) {
                ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) return;
                screen.append(buffer, static_cast<std::size_t>(n));
            } else if (stop) {
                return;
            }
        }
    });
    Program p(binary, args, env, false, slave);
    auto f = p.finish();
    stop = true;
    reader.join();
    ::close(slave);
    ::close(master);
    f.out = screen;
    return f;
}

}  // namespace nimbra::cli::testing
