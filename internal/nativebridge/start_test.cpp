#include "nativebridge/start_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nativebridge/bootstrap_linux.h"
#include "nativebridge/process.h"
#include "nativebridge/service_test_support.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
    std::stringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
}

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
}

// Waits until a file written by a started process has its final line.
bool waitForFile(const std::string& path, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (slurp(path).ends_with("done\n")) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// Fake systemd tools and a fake service executable that record what they got.
struct FakeSystem {
    testing::TempHome home;
    std::string bin = home.path() + "/bin";
    std::string out = home.path() + "/out";
    std::string exe = home.path() + "/release/nimbra";

    explicit FakeSystem(int systemctlExit = 0, int systemctlSleep = 0) {
        fs::create_directories(bin);
        fs::create_directories(out);
        fs::create_directories(dirName(exe));
        writeScript(bin + "/systemctl", "echo \"$@\" >> " + out + "/systemctl\nsleep " +
                                            std::to_string(systemctlSleep) + "\nexit " + std::to_string(systemctlExit) +
                                            "\n");
        writeScript(bin + "/systemd-run", "for a in \"$@\"; do echo \"$a\"; done > " + out + "/run-args.tmp\ncat > " +
                                              out + "/run-stdin\nenv > " + out + "/run-env\necho done >> " + out +
                                              "/run-args.tmp\nmv " + out + "/run-args.tmp " + out + "/run-args\n");
        writeScript(exe, "{ echo \"$@\"; env; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; echo done; } > " +
                             out + "/exe.tmp\nmv " + out + "/exe.tmp " + out + "/exe\n");
    }

    StartEnvironment environment(uid_t uid) const {
        StartEnvironment env;
        env.uid = uid;
        env.runtimeRoot = home.path() + "/run-user";
        env.searchPath = bin;
        env.environment = {"HOME=/home/someone",
                           "PATH=/usr/bin:/bin",
                           "NIMBRA_NATIVE_CONFIG=/etc/nimbra.json",
                           "INVOCATION_ID=abc",
                           "NOTIFY_SOCKET=/run/notify",
                           "JOURNAL_STREAM=8:9",
                           "XDG_SESSION_ID=3",
                           "XDG_RUNTIME_DIR=/run/user/1000",
                           "DBUS_SYSTEM_BUS_ADDRESS=unix:path=/sys",
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/bus",
                           "NIMBRA_NATIVE_BOOTSTRAP=1",
                           "SYSTEMD_EXEC_PID=7",
                           "LISTEN_FDS=1",
                           "LISTENER=kept",
                           "=empty name",
                           "no equals sign",
                           "LANG=zh_CN.UTF-8"};
        return env;
    }
};

const std::vector<std::string> kInherited = {
    "HOME=/home/someone", "PATH=/usr/bin:/bin", "NIMBRA_NATIVE_CONFIG=/etc/nimbra.json",
    "LISTENER=kept",      "=empty name",        "LANG=zh_CN.UTF-8"};

TEST(BootstrapEnvironment, DropsSessionUnitAndBootstrapVariablesOnly) {
    FakeSystem sys;
    EXPECT_EQ(bootstrapEnvironment(sys.environment(0).environment), kInherited);
}

TEST(UserManager, NeedsTheUsersRuntimeDirectoryAndBusSocket) {
    FakeSystem sys;
    uid_t uid = ::getuid();
    std::string runtime = sys.home.path() + "/run-user/" + std::to_string(uid);
    EXPECT_FALSE(userManagerEnvironment(uid, sys.home.path() + "/run-user"));
    fs::create_directories(runtime);
    EXPECT_FALSE(userManagerEnvironment(uid, sys.home.path() + "/run-user"));
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, (runtime + "/bus").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto env = userManagerEnvironment(uid, sys.home.path() + "/run-user");
    ::close(fd);
    ASSERT_TRUE(env);
    EXPECT_EQ(*env, (std::vector<std::string>{std::string(kFixedSearchPath), "XDG_RUNTIME_DIR=" + runtime,
                                              "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"}));
    EXPECT_FALSE(userManagerEnvironment(uid + 1, sys.home.path() + "/run-user"));
}

TEST(StartDaemon, UsesASystemTransientUnitForRootWhenTheManagerAnswers) {
    FakeSystem sys;
    ASSERT_TRUE(startDaemonWith(sys.exe, sys.environment(0)));
    ASSERT_TRUE(waitForFile(sys.out + "/run-args"));
    auto args = lines(slurp(sys.out + "/run-args"));
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[0], "--system");
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.begin() + 5),
              (std::vector<std::string>{"--quiet", "--collect", "--pipe", "--service-type=exec"}));
    ASSERT_TRUE(args[5].starts_with("--unit=nimbra-native-") && args[5].ends_with(".service")) << args[5];
    std::string unit = args[5].substr(21, 32);
    EXPECT_EQ(unit.size(), 32u);
    EXPECT_EQ(unit.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 6, args.end()),
              (std::vector<std::string>{"--property=Restart=no", "--setenv=NIMBRA_NATIVE_BOOTSTRAP=1", sys.exe,
                                        "native-service", "done"}));
    EXPECT_EQ(slurp(sys.out + "/systemctl"), "--system show-environment\n");
    EXPECT_EQ(slurp(sys.out + "/run-stdin"), *protocol::Encode(kInherited));
    // The tools run under the fixed search path alone.
    auto env = lines(slurp(sys.out + "/run-env"));
    EXPECT_NE(std::find(env.begin(), env.end(), std::string(kFixedSearchPath)), env.end());
    EXPECT_EQ(std::find_if(env.begin(), env.end(), [](auto& e) { return e.starts_with("HOME="); }), env.end());

    // Every start draws a new unit name.
    fs::remove(sys.out + "/run-args");
    ASSERT_TRUE(startDaemonWith(sys.exe, sys.environment(0)));
    ASSERT_TRUE(waitForFile(sys.out + "/run-args"));
    EXPECT_NE(lines(slurp(sys.out + "/run-args"))[5], args[5]);
}

TEST(StartDaemon, UsesAUserUnitWithTheManagersEnvironment) {
    FakeSystem sys;
    // Root always uses the system manager; as root the test poses as another user.
    uid_t uid = ::getuid() == 0 ? 4243 : ::getuid();
    std::string runtime = sys.home.path() + "/run-user/" + std::to_string(uid);
    fs::create_directories(runtime);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ::strncpy(addr.sun_path, (runtime + "/bus").c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    if (::getuid() == 0) {
        ASSERT_EQ(::chown(runtime.c_str(), uid, uid), 0);
        ASSERT_EQ(::lchown((runtime + "/bus").c_str(), uid, uid), 0);
    }
    ASSERT_TRUE(startDaemonWith(sys.exe, sys.environment(uid)));
    ASSERT_TRUE(waitForFile(sys.out + "/run-args"));
    EXPECT_EQ(lines(slurp(sys.out + "/run-args"))[0], "--user");
    EXPECT_EQ(slurp(sys.out + "/systemctl"), "--user show-environment\n");
    auto env = lines(slurp(sys.out + "/run-env"));
    for (const auto& expected :
         {"XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus"})
        EXPECT_NE(std::find(env.begin(), env.end(), expected), env.end()) << expected;
}

TEST(StartDaemon, StartsADetachedChildWhenNoManagerAnswers) {
    struct Case {
        const char* name;
        int systemctlExit;
        int systemctlSleep;
        bool withTools;
        uid_t uid;
    };
    for (const Case& c : {Case{"manager refuses", 1, 0, true, 0}, Case{"manager too slow", 0, 5, true, 0},
                          Case{"no tools", 0, 0, false, 0}, Case{"no user manager", 0, 0, true, 4242}}) {
        SCOPED_TRACE(c.name);
        FakeSystem sys(c.systemctlExit, c.systemctlSleep);
        auto env = sys.environment(c.uid);
        env.probeTimeout = 300ms;
        if (!c.withTools) env.searchPath = sys.home.path() + "/empty";
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(startDaemonWith(sys.exe, env));
        // The slow manager takes 5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
        ASSERT_TRUE(waitForFile(sys.out + "/exe"));
        EXPECT_FALSE(fs::exists(sys.out + "/run-args"));
        auto got = lines(slurp(sys.out + "/exe"));
        EXPECT_EQ(got.front(), "native-service");
        // The whole environment except the bootstrap announcement.
        for (const auto& kept : {"HOME=/home/someone", "INVOCATION_ID=abc", "SYSTEMD_EXEC_PID=7", "LANG=zh_CN.UTF-8"})
            EXPECT_NE(std::find(got.begin(), got.end(), kept), got.end()) << kept;
        for (const auto& line : got) EXPECT_FALSE(line.starts_with("NIMBRA_NATIVE_BOOTSTRAP="));
        // The child leads a session of its own.
        std::string ids = got[got.size() - 2];
        auto sid = ids.substr(4, ids.find(' ') - 4);
        EXPECT_EQ("sid=" + sid + " pid=" + sid, ids);
    }
}

TEST(StartDaemon, ReportsAnExecutableThatCannotStart) {
    FakeSystem sys;
    auto env = sys.environment(0);
    env.searchPath = sys.home.path() + "/empty";
    auto r = startDaemonWith(sys.home.path() + "/missing", env);
    ASSERT_FALSE(r);
    EXPECT_TRUE(hasErrno(r.error(), ENOENT)) << r.error().text();
}

// readServiceBootstrap changes the process environment and standard input, so
// each case runs in a child process.
void bootstrapCase(
    const std::string& announced, const std::string& input, int expectedExit,
    const std::function<bool()>& check = [] { return true; }) {
    testing::TempHome home;
    std::string file = home.path() + "/stdin";
    std::ofstream(file) << input;
    EXPECT_EXIT(
        {
            int fd = ::open(file.c_str(), O_RDONLY);
            ::dup2(fd, 0);
            ::setenv("NIMBRA_NATIVE_BOOTSTRAP", announced.c_str(), 1);
            ::setenv("KEEP_ME", "1", 1);
            auto r = readServiceBootstrap();
            if (!r) {
                std::fprintf(stderr, "%s\n", r.error().text().c_str());
                std::_Exit(r.error().text() == "native service bootstrap invalid" ? 3 : 4);
            }
            std::_Exit(check() ? 0 : 1);
        },
        ::testing::ExitedWithCode(expectedExit), "");
}

TEST(ServiceBootstrap, InstallsExactlyTheHandedOverEnvironment) {
    bootstrapCase("1", R"(["A=1","B=x=y","EMPTY="])", 0, [] {
        auto all = currentEnvironment();
        char probe;
        bool stdinClosed = ::read(0, &probe, 1) == 0;  // now the null device
        return all == std::vector<std::string>{"A=1", "B=x=y", "EMPTY="} && linuxTransientBootstrap() && stdinClosed;
    });
    bootstrapCase("1", "[]", 0, [] { return currentEnvironment().empty() && linuxTransientBootstrap(); });
}

TEST(ServiceBootstrap, IsOnlyReadWhenAnnouncedExactly) {
    for (std::string announced : {"0", "true", "1 ", ""}) {
        bootstrapCase(announced, R"(["A=1"])", 0, [] {
            char c;
            return std::getenv("KEEP_ME") != nullptr && !linuxTransientBootstrap() && ::read(0, &c, 1) == 1;
        });
    }
}

TEST(ServiceBootstrap, RefusesInvalidOrOversizedInput) {
    for (std::string bad : {"not json", R"({"A":"1"})", R"(["A=1",2])", R"(["NOEQUALS"])", R"(["=value"])"})
        bootstrapCase("1", bad, 3);
    std::string big = "[\"A=" + std::string(1048576, 'x') + "\"]";
    bootstrapCase("1", big, 4);
}

}  // namespace
}  // namespace nimbra::nativebridge
