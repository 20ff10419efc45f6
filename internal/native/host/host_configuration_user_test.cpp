// Per-user host paths: the table of hosts and variables, Hermes profiles,
// DeepSeek Harness profiles, and the host command look-up.
#include "native/host/host_configuration_user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "native/host/host_command.h"
#include "native/host/host_files.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

std::string code(const fault::Error& e) { return std::string(e.code()); }

TEST(HostUserPaths, FollowTheTableOfHostsAndVariables) {
    TempDir dir;
    const std::string home = dir / "home";
    struct Case {
        std::string host;
        HostEnvironment env;
        std::string config, skills;
    };
    const std::vector<Case> cases = {
        {"codex", {}, home + "/.codex/config.toml", home + "/.agents/skills/nimbra"},
        {"codex", {{"CODEX_HOME", "/x/"}}, "/x/config.toml", home + "/.agents/skills/nimbra"},
        {"claude-code", {}, home + "/.claude.json", home + "/.claude/skills/nimbra"},
        {"cursor", {}, home + "/.cursor/mcp.json", home + "/.cursor/skills/nimbra"},
        {"github-copilot", {}, home + "/.config/Code/User/mcp.json", home + "/.copilot/skills/nimbra"},
        {"github-copilot", {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/Code/User/mcp.json", home + "/.copilot/skills/nimbra"},
        {"github-copilot",
         {{"XDG_CONFIG_HOME", "rel"}, {"NIMBRA_VSCODE_PROFILE_DIR", "/p"}},
         "/p/mcp.json",
         home + "/.copilot/skills/nimbra"},
        {"github-copilot-cli", {{"COPILOT_HOME", "/c"}}, "/c/mcp-config.json", "/c/skills/nimbra"},
        {"github-copilot-cli", {{"COPILOT_HOME", ""}}, home + "/.copilot/mcp-config.json",
         home + "/.copilot/skills/nimbra"},
        {"hermes", {{"HERMES_HOME", "/h/../h2"}}, "/h2/config.yaml", "/h2/skills/nimbra"},
        {"hermes", {}, home + "/.hermes/config.yaml", home + "/.hermes/skills/nimbra"},
        {"opencode", {{"OPENCODE_CONFIG_DIR", "/o/"}}, "/o", ""},
        {"opencode", {}, home + "/.config/opencode", ""},
        {"opencode", {{"XDG_CONFIG_HOME", "/xdg"}}, "/xdg/opencode", ""},
    };
    for (const auto& c : cases) {
        auto paths = NativeUserHostPaths(c.host, home, c.env);
        ASSERT_TRUE(paths) << c.host << " " << paths.error().text();
        EXPECT_EQ(paths->configPath, c.config) << c.host;
        EXPECT_EQ(paths->skillDirectory, c.skills) << c.host;
    }
    // Nothing was created.
    EXPECT_FALSE(fs::exists(home));
}

TEST(HostUserPaths, RefuseRelativeDirectoriesAndHostsWithoutUserScope) {
    struct Case {
        std::string host, home;
        HostEnvironment env;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"cursor", "home", {}, "setup_path_invalid"},
        {"codex", "/h", {{"CODEX_HOME", "rel"}}, "setup_path_invalid"},
        {"github-copilot", "/h", {{"XDG_CONFIG_HOME", "rel"}}, "setup_path_invalid"},
        {"github-copilot-cli", "/h", {{"COPILOT_HOME", "rel"}}, "setup_path_invalid"},
        {"hermes", "/h", {{"HERMES_HOME", "rel"}}, "setup_path_invalid"},
        {"deepseek-harness", "/h", {{"DSH_HOME", "rel"}, {"DSH_PROFILE", "p"}}, "setup_path_invalid"},
        {"deepseek-harness", "/h", {{"DSH_PROFILE_DIR", "rel"}}, "setup_path_invalid"},
        {"workbuddy", "/h", {}, "setup_host_user_scope_unsupported"},
        {"trae-desktop", "/h", {}, "setup_host_user_scope_unsupported"},
        {"", "/h", {}, "setup_host_user_scope_unsupported"},
    };
    for (const auto& c : cases) {
        auto paths = NativeUserHostPaths(c.host, c.home, c.env);
        ASSERT_FALSE(paths) << c.host;
        EXPECT_EQ(code(paths.error()), c.code) << c.host;
    }
}

TEST(HostUserPaths, HermesActiveProfileSelectsTheHome) {
    TempDir dir;
    const std::string home = dir.path();
    const std::string profile = home + "/.hermes/active_profile";
    struct Case {
        std::string text, home;
    };
    const std::vector<Case> selected = {
        {"\xEF\xBB\xBF work-1\n", home + "/.hermes/profiles/work-1"},
        {"default\n", home + "/.hermes"},
        {"", home + "/.hermes"},
        {"  \t\n", home + "/.hermes"},
        {std::string(64, 'a'), home + "/.hermes/profiles/" + std::string(64, 'a')},
        {"a_b-c9", home + "/.hermes/profiles/a_b-c9"},
    };
    for (const auto& c : selected) {
        writeFile(profile, c.text);
        auto paths = NativeUserHostPaths("hermes", home, {});
        ASSERT_TRUE(paths) << c.text;
        EXPECT_EQ(paths->configPath, c.home + "/config.yaml") << c.text;
        EXPECT_EQ(paths->skillDirectory, c.home + "/skills/nimbra") << c.text;
    }
    for (std::string bad : {std::string("-work"), std::string("Work"), std::string("w\xC3\xB6rk"), std::string(65, 'a'),
                            std::string("a/b"), std::string("../x"), std::string("_a")}) {
        writeFile(profile, bad);
        auto paths = NativeUserHostPaths("hermes", home, {});
        ASSERT_FALSE(paths) << bad;
        EXPECT_EQ(code(paths.error()), "setup_hermes_profile_invalid") << bad;
    }
    // HERMES_HOME naming a profile is that home: no active_profile is read.
    writeFile(profile, "Bad Name");
    writeFile(dir / "h/active_profile", "Bad Name");
    for (const std::string& named : {dir / "h/profiles/coder", home + "/.hermes/profiles/coder"}) {
        auto paths = NativeUserHostPaths("hermes", home, {{"HERMES_HOME", named + "/"}});
        ASSERT_TRUE(paths) << named;
        EXPECT_EQ(paths->configPath, named + "/config.yaml");
    }
    // HERMES_HOME naming the root, as Hermes's service examples set it, follows
    // the root's active profile; inside ~/.hermes the profile is read there.
    struct Rooted {
        std::string hermesHome, marker, text, home;
    };
    const std::vector<Rooted> rooted = {
        {dir / "h", dir / "h/active_profile", "work\n", dir / "h/profiles/work"},
        {dir / "h", dir / "h/active_profile", "default", dir / "h"},
        {home + "/.hermes", profile, "work", home + "/.hermes/profiles/work"},
        {home + "/.hermes/custom", profile, "work", home + "/.hermes/custom/profiles/work"},
        {home + "/.hermes/custom", home + "/.hermes/custom/active_profile", "ignored", home + "/.hermes/custom"},
    };
    for (const auto& c : rooted) {
        fs::remove(profile);
        fs::remove(dir / "h/active_profile");
        fs::remove(home + "/.hermes/custom/active_profile");
        writeFile(c.marker, c.text);
        auto paths = NativeUserHostPaths("hermes", home, {{"HERMES_HOME", c.hermesHome}});
        ASSERT_TRUE(paths) << c.hermesHome << " " << c.text;
        EXPECT_EQ(paths->configPath, c.home + "/config.yaml") << c.hermesHome << " " << c.text;
        EXPECT_EQ(paths->skillDirectory, c.home + "/skills/nimbra") << c.hermesHome << " " << c.text;
    }
    writeFile(dir / "h/active_profile", "Work");
    auto invalid = NativeUserHostPaths("hermes", home, {{"HERMES_HOME", dir / "h"}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(code(invalid.error()), "setup_hermes_profile_invalid");
    writeFile(profile, "Bad Name");
    // Another read failure than absence passes through.
    fs::remove(profile);
    fs::create_directory(profile);
    auto unreadable = NativeUserHostPaths("hermes", home, {});
    ASSERT_FALSE(unreadable);
    EXPECT_FALSE(unreadable.error().coded());
}

TEST(HostUserPaths, DeepSeekHarnessNeedsAnExistingRealProfile) {
    TempDir dir;
    const std::string root = dir / "dsh";
    writeFile(root + "/profiles/work/package.json", "{}");
    auto paths = NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_HOME", root}, {"DSH_PROFILE", "work"}});
    ASSERT_TRUE(paths) << paths.error().text();
    EXPECT_EQ(paths->configPath, root + "/profiles/work/cordis.patch.yml");
    EXPECT_EQ(paths->skillDirectory, root + "/skills/nimbra");
    auto byDirectory =
        NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_PROFILE_DIR", root + "/profiles/work"}});
    ASSERT_TRUE(byDirectory);
    EXPECT_EQ(byDirectory->skillDirectory, dir / ".dsh/skills/nimbra");

    for (std::string name : {"", ".", "..", "a/b"}) {
        auto r = NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_HOME", root}, {"DSH_PROFILE", name}});
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(code(r.error()), "setup_dsh_profile_required") << name;
    }
    fs::create_directory_symlink(root + "/profiles/work", root + "/profiles/linked");
    EXPECT_EQ(code(NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_HOME", root}, {"DSH_PROFILE", "linked"}})
                       .error()),
              "setup_opencode_config_conflict");
    auto missing =
        NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_HOME", root}, {"DSH_PROFILE", "absent"}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hostErrno(missing.error(), ENOENT));
    fs::create_directories(root + "/profiles/empty");
    auto noPackage =
        NativeUserHostPaths("deepseek-harness", dir.path(), {{"DSH_HOME", root}, {"DSH_PROFILE", "empty"}});
    ASSERT_FALSE(noPackage);
    EXPECT_TRUE(hostErrno(noPackage.error(), ENOENT));
}

TEST(HostUserPaths, OpenCodeDirectoryIsMadeAbsolute) {
    auto relative = OpenCodeConfigurationDirectory({{"OPENCODE_CONFIG_DIR", "conf/oc"}}, "/home/u");
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, (fs::current_path() / "conf/oc").string());
    EXPECT_EQ(*OpenCodeConfigurationDirectory({}, "/home/u"), "/home/u/.config/opencode");
}

// Sets PATH for one test and restores it.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& value) {
        const char* old = std::getenv("PATH");
        old_ = old != nullptr ? old : "";
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(HostCommand, NeverResolvesARelativePath) {
    TempDir dir;
    writeFile(dir / "bin/codex", "#!/bin/sh\n");
    ::chmod((dir / "bin/codex").c_str(), 0755);
    {
        ScopedPath path("/nonexistent:" + (dir / "bin"));
        auto found = resolveHostCommand("codex", "");
        ASSERT_TRUE(found);
        EXPECT_EQ(found->program, dir / "bin/codex");
        EXPECT_TRUE(found->leadingArgs.empty());
        EXPECT_EQ(code(resolveHostCommand("absent", "").error()), "host_model_execution_unavailable");
    }
    {
        // Found through a relative search path element: still refused.
        ScopedPath path("bin");
        auto cwd = fs::current_path();
        fs::current_path(dir.path());
        auto relative = resolveHostCommand("codex", "");
        fs::current_path(cwd);
        ASSERT_FALSE(relative);
        EXPECT_EQ(code(relative.error()), "host_model_execution_unavailable");
    }
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto supplied = resolveHostCommand("codex", "bin/codex");
    fs::current_path(cwd);
    ASSERT_FALSE(supplied);
    EXPECT_EQ(code(supplied.error()), "host_model_execution_unavailable");
    EXPECT_EQ(resolveHostCommand("codex", "/opt/codex")->program, "/opt/codex");
}

}  // namespace
}  // namespace nimbra::native
