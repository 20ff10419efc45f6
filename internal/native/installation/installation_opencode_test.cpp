// OpenCode detection (the search path, the bounded version run, the files)
// and the installation environment.
#include "native/installation/installation_opencode.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "native/host/host_files.h"
#include "native/installation/installation.h"
#include "native/store/store.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

void writeScript(const std::string& path, const std::string& body) {
    writeFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
}

TEST(OpenCodeExecutable, SearchesOnlyAbsoluteNonEmptyElements) {
    TempDir dir;
    writeScript(dir / "usr/opencode2", "exit 0");
    fs::create_directories(dir / "usr/opencode");  // a directory is skipped
    writeScript(dir / "rel/opencode", "exit 0");
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto found = FindOpenCodeExecutable("", "::rel:" + (dir / "usr"));
    fs::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "usr/opencode2");
    EXPECT_EQ(*FindOpenCodeExecutable("", "/nonexistent::bin"), "");
    EXPECT_EQ(*FindOpenCodeExecutable("", ""), "");
    EXPECT_EQ(*FindOpenCodeExecutable(dir / "usr/opencode2", ""), dir / "usr/opencode2");
    for (std::string named : {dir / "missing", std::string("rel/opencode"), dir / "usr/opencode"}) {
        auto r = FindOpenCodeExecutable(named, dir / "usr");
        ASSERT_FALSE(r) << named;
        EXPECT_EQ(r.error().code(), "setup_opencode_not_found") << named;
    }
}

TEST(OpenCodeLayoutDetection, TheVersionDecidesWhenItNamesOneOrTwo) {
    TempDir dir;
    struct Case {
        std::string body, layout, version;
    };
    const std::vector<Case> cases = {
        {"echo 'OpenCode v1.2.3'", "v1", "OpenCode v1.2.3"},
        {"printf '\\n2.0.1\\n'", "v2", "2.0.1"},
        {"echo 'opencode 2.10.0 (build 1.0.0)'", "v2", "opencode 2.10.0 (build 1.0.0)"},
        // Everything else is no version: the first layout is assumed.
        {"echo 0.15.4", "v1", ""},
        {"echo 10.0.0", "v1", ""},
        {"echo 2.0.0; exit 1", "v1", ""},
        {"echo no version", "v1", ""},
    };
    writeFile(dir / "config/tui.json", "{}");
    for (const auto& c : cases) {
        writeScript(dir / "opencode", c.body);
        auto layout = DetectOpenCodeLayout(Context::background(), dir / "opencode", dir / "config");
        ASSERT_TRUE(layout) << c.body;
        EXPECT_EQ(layout->layout, c.layout) << c.body;
        EXPECT_EQ(layout->version, c.version) << c.body;
    }
    auto unstartable = DetectOpenCodeLayout(Context::background(), dir / "absent", dir / "config");
    ASSERT_TRUE(unstartable);
    EXPECT_EQ(unstartable->layout, "v1");
}

// Without a version, what an earlier installation left is no guide (one
// that chose the second layout for want of a version wrote what OpenCode 1.x
// ignores): the layout of OpenCode 1.x is assumed whatever the files say.
TEST(OpenCodeLayoutDetection, WithoutAVersionTheFirstLayoutIsAssumed) {
    const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> cases = {
        {"second layout's servers", {{"opencode.json", R"({"mcp": {"servers": {}}})"}}},
        {"first layout's entries", {{"opencode.json", "// c\n{\"mcp\": {\"x\": {},},}"}}},
        {"cli marker", {{"cli.json", ""}, {"tui.json", ""}}},
        {"nothing", {}},
    };
    for (const auto& [name, files] : cases) {
        TempDir dir;
        for (const auto& [file, text] : files) writeFile(dir / file, text);
        for (const std::string& executable : {std::string(), std::string(dir / "absent")}) {
            auto layout = DetectOpenCodeLayout(Context::background(), executable, dir.path());
            ASSERT_TRUE(layout) << name << ": " << layout.error().text();
            EXPECT_EQ(layout->layout, "v1") << name;
            EXPECT_EQ(layout->version, "") << name;
            EXPECT_TRUE(layout->assumed) << name;
        }
    }
    TempDir dir;
    EXPECT_EQ(DetectOpenCodeLayout(Context::background(), "", dir / "absent")->layout, "v1");
    writeFile(dir / "opencode.jsonc", "{\"mcp\": /* open");
    EXPECT_EQ(DetectOpenCodeLayout(Context::background(), "", dir.path()).error().code(),
              "setup_opencode_config_invalid");
    fs::remove(dir / "opencode.jsonc");
    fs::create_symlink("/etc/hostname", dir / "opencode.json");
    EXPECT_EQ(DetectOpenCodeLayout(Context::background(), "", dir.path()).error().code(), "setup_package_invalid");
}

bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(OpenCodeLayoutDetection, AHangingVersionRunIsStoppedAndReaped) {
    TempDir dir;
    writeScript(dir / "opencode", "echo $$ > " + (dir / "pid") + "; exec sleep 60");
    writeFile(dir / "config/cli.json", "{}");

    // A cancelled caller ends the run at once with its error.
    Context ctx = Context::background();
    // Once the child has started (it writes its pid first), so a slow start
    // under load never leaves the pid unread.
    std::thread canceller([&] {
        for (int i = 0; i < 1000 && !std::filesystem::exists(dir / "pid"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ctx.cancel();
    });
    auto cancelled = DetectOpenCodeLayout(ctx, dir / "opencode", dir / "config");
    canceller.join();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(), contextError().text());
    EXPECT_TRUE(processGone(std::stoi(readFile(dir / "pid"))));

    // The time limit ends it too, and the first layout is assumed.
    std::filesystem::remove(dir / "pid");
    auto started = std::chrono::steady_clock::now();
    auto limited = DetectOpenCodeLayout(Context::background(), dir / "opencode", dir / "config");
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->layout, "v1");
    EXPECT_TRUE(limited->assumed);
    // The limit ended it, not an early exit (the timer may round a little down).
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(kOpenCodeVersionSeconds) - std::chrono::milliseconds(100));
    EXPECT_TRUE(processGone(std::stoi(readFile(dir / "pid"))));
}

TEST(Installation, EnvironmentAndClientRoot) {
    ::setenv("NIMBRA_TEST_EQUALS", "a=b=c", 1);
    auto environment = installationEnvironment();
    EXPECT_EQ(environment["NIMBRA_TEST_EQUALS"], "a=b=c");
    ::unsetenv("NIMBRA_TEST_EQUALS");

    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old != nullptr ? old : "";
    ::setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(defaultClientRoot("/home/u"), "/home/u/.local/share/nimbra/client");
    EXPECT_EQ(defaultClientRoot("/tmp/h/"), "/tmp/h/.local/share/nimbra/client");
    ::setenv("XDG_DATA_HOME", "/data//x", 1);
    EXPECT_EQ(defaultClientRoot("/home/u"), "/data/x/nimbra/client");
    if (old != nullptr)
        ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    auto directory = candidateDirectory();
    ASSERT_TRUE(directory);
    EXPECT_TRUE(fs::exists(*directory + "/native_test"));
}

}  // namespace
}  // namespace nimbra::native
