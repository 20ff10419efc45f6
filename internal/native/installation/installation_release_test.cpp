#include "native/installation/installation_release.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "filepath/filepath.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

using test::ReleaseFixture;

class ReleaseInstallation : public test::InstallationTest {
protected:
    Result<NativeRelease> install(const ReleaseFixture& f, const std::string& preferred = "") {
        return installNativeRelease(ctx, f.package(), f.releases(), f.data(), preferred);
    }
    Context ctx = Context::background();
};

TEST_F(ReleaseInstallation, OnePackageForTwoHostsIsCopiedOnce) {
    ReleaseFixture f;
    f.standard();
    auto first = install(f);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(filepath::Dir(first->directory), f.releases());
    EXPECT_TRUE(re2::RE2::FullMatch(filepath::Base(first->directory),
                                    "release-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_EQ(test::fileMode(first->directory), 0700);
    EXPECT_EQ(test::fileMode(f.releases()), 0700);
    EXPECT_EQ(first->executable, first->directory + "/nimbra");
    EXPECT_EQ(test::fileMode(first->executable), 0755);
    EXPECT_EQ(first->releaseId, "1.2.3");
    EXPECT_EQ(first->targetOS, "linux");
    EXPECT_EQ(first->targetArch, "amd64");
    // Dependencies found above the package now live inside the copy, nested
    // under the package that needed them.
    std::string modules = first->directory + "/node_modules/";
    EXPECT_TRUE(std::filesystem::exists(modules + test::kDepA + "/package.json"));
    EXPECT_TRUE(std::filesystem::exists(modules + test::kDepA + "/node_modules/" + test::kDepB + "/package.json"));
    EXPECT_TRUE(std::filesystem::exists(modules + test::kDepScoped + "/package.json"));
    EXPECT_TRUE(std::filesystem::exists(modules + test::kDepScoped + "/node_modules/" + test::kDepC + "/index.js"));
    EXPECT_FALSE(std::filesystem::exists(modules + test::kDepB));

    f.record("claude-code", first->directory);
    auto second = install(f);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->reused);
    EXPECT_EQ(second->directory, first->directory);
    EXPECT_EQ(second->executable, first->executable);
    EXPECT_EQ(f.releaseDirectories().size(), 1u);
    EXPECT_EQ(*protocol::Encode(*second),
              R"({"directory":")" + first->directory + R"(","executable":")" + first->executable +
                  R"(","releaseId":"1.2.3","targetOS":"linux","targetArch":"amd64","reused":true})");
}

TEST_F(ReleaseInstallation, AFlippedByteFailsIntegrityAndCreatesNothing) {
    ReleaseFixture f;
    f.standard();
    f.file("skills/nimbra/SKILL.md", "# Nimbrb\n");
    auto r = install(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_package_integrity")) << r.error().text();
    EXPECT_EQ(r.error().status(), 409);
    EXPECT_FALSE(std::filesystem::exists(f.releases()));
}

TEST_F(ReleaseInstallation, ManifestsOfAnotherPlatformFailBeforeAnyHashing) {
    struct Case {
        const char* name;
        std::function<void(protocol::Object&)> edit;
    };
    const Case cases[] = {
        {"other os", [](protocol::Object& m) { m["target"] = protocol::Object{{"os", "darwin"}, {"arch", "amd64"}}; }},
        {"other arch", [](protocol::Object& m) { m["target"] = protocol::Object{{"os", "linux"}, {"arch", "arm64"}}; }},
        {"old member names",
         [](protocol::Object& m) { m["target"] = protocol::Object{{"goos", "linux"}, {"goarch", "amd64"}}; }},
        {"no target", [](protocol::Object& m) { m.erase("target"); }},
        {"no release id", [](protocol::Object& m) { m.erase("releaseId"); }},
        {"empty release id", [](protocol::Object& m) { m["releaseId"] = ""; }},
        {"no artifacts", [](protocol::Object& m) { m.erase("artifacts"); }},
        {"empty artifacts", [](protocol::Object& m) { m["artifacts"] = protocol::Object{}; }},
    };
    for (const auto& c : cases) {
        ReleaseFixture f;
        f.standard();
        // A wrong digest too: the platform check must come first.
        f.manifest([&](protocol::Object& m) {
            if (m.contains("artifacts")) m["artifacts"].object()["nimbra"] = std::string(64, '0');
            c.edit(m);
        });
        auto r = install(f);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().is("setup_package_platform_mismatch")) << c.name << ": " << r.error().text();
        EXPECT_FALSE(std::filesystem::exists(f.releases())) << c.name;
    }
}

TEST_F(ReleaseInstallation, ArtifactPathsMustStayInsideAsRegularFiles) {
    ReleaseFixture f;
    f.standard();
    std::string exe = test::sha256Hex(test::readFile(f.package() + "/nimbra"));
    std::filesystem::create_symlink("nimbra", f.package() + "/linked");
    // A directory outside the package holding a file, and links to it: a
    // digest read through them would be one of a file outside the package.
    test::makeDirectory(f.root() + "/outside");
    test::writeFile(f.root() + "/outside/secret", "secret\n");
    const std::string secret = test::sha256Hex("secret\n");
    std::filesystem::create_directory_symlink(f.root() + "/outside", f.package() + "/dirlink");
    std::filesystem::create_directory_symlink(f.root() + "/outside", f.package() + "/skills/dirlink");
    struct Case {
        std::string path;
        std::string digest;
        std::string code;  // empty: accepted
    };
    const Case cases[] = {
        {"nimbra", exe, ""},
        {"skills/../nimbra", exe, ""},
        {"./nimbra", exe, ""},
        {"", exe, "setup_package_invalid"},
        {".", exe, "setup_package_invalid"},
        {"..", exe, "setup_package_invalid"},
        {"../pkg/nimbra", exe, ""},  // climbs out and back in: the same file
        {"../x", exe, "setup_package_invalid"},
        {"skills/../../nimbra", exe, "setup_package_invalid"},
        {"/nimbra", exe, "setup_package_invalid"},
        {"skills", exe, "setup_package_invalid"},
        {"linked", exe, "setup_package_invalid"},
        {"dirlink/secret", secret, "setup_package_invalid"},
        {"skills/dirlink/secret", secret, "setup_package_invalid"},
        {"nimbra", std::string(exe.size(), '0'), "setup_package_integrity"},
        {"nimbra", [&] {
             std::string upper = exe;
             for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return upper;
         }(),
         "setup_package_integrity"},
    };
    for (const auto& c : cases) {
        auto r = installationValidateReleaseArtifacts(ctx, f.package(), {{c.path, c.digest}});
        if (c.code.empty()) {
            EXPECT_TRUE(r) << c.path << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.path;
            EXPECT_TRUE(r.error().is(c.code)) << c.path << ": " << r.error().text();
        }
    }
    auto missing = installationValidateReleaseArtifacts(ctx, f.package(), {{"absent", exe}});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hostErrno(missing.error(), ENOENT)) << missing.error().text();
    auto underFile = installationValidateReleaseArtifacts(ctx, f.package(), {{"nimbra/x", exe}});
    ASSERT_FALSE(underFile);
    EXPECT_TRUE(hostErrno(underFile.error(), ENOTDIR)) << underFile.error().text();

    auto cancelled = Context::background();
    cancelled.cancel();
    EXPECT_FALSE(installationValidateReleaseArtifacts(cancelled, f.package(), {{"nimbra", exe}}));
}

TEST_F(ReleaseInstallation, RefusesPathsThatOverlapOrAreRelative) {
    ReleaseFixture f;
    f.standard();
    struct Case {
        std::string source, releases, data;
    };
    const Case cases[] = {
        {"relative/pkg", f.releases(), f.data()},
        {f.package(), "", f.data()},
        {f.package(), f.releases(), "data"},
        {f.package(), f.package() + "/releases", f.data()},
        {f.package(), f.package(), f.data()},
        {f.package(), f.data() + "/releases", f.data()},
        {f.package(), f.releases(), f.releases() + "/data"},
        {f.package(), f.releases(), f.releases()},
    };
    for (const auto& c : cases) {
        auto r = installNativeRelease(ctx, c.source, c.releases, c.data, "");
        ASSERT_FALSE(r) << c.source << " " << c.releases << " " << c.data;
        EXPECT_TRUE(r.error().is("setup_path_invalid")) << r.error().text();
    }
}

TEST_F(ReleaseInstallation, ThePackageTestComesBeforeTheManifestChecks) {
    ReleaseFixture f;
    f.standard();
    f.manifest([](protocol::Object& m) {
        m["mcp"] = protocol::Object{{"command", "nimbra"}, {"args", protocol::Array{"native", "more"}}};
        m["target"] = protocol::Object{{"os", "darwin"}, {"arch", "amd64"}};
    });
    auto r = install(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_package_invalid")) << r.error().text();

    std::filesystem::remove(f.package() + "/native-v2.json");
    r = install(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_package_invalid")) << r.error().text();
}

TEST_F(ReleaseInstallation, ALinkInThePackageFailsTheCopy) {
    ReleaseFixture f;
    f.standard();
    test::makeDirectory(f.package() + "/node_modules/.bin");
    std::filesystem::create_symlink("../x/cli.js", f.package() + "/node_modules/.bin/x");
    auto r = install(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_package_invalid")) << r.error().text();
    // The part of the copy made before the link is gone.
    EXPECT_TRUE(f.releaseDirectories().empty());
}

TEST_F(ReleaseInstallation, AReleasesRootThatIsALinkIsRefused) {
    ReleaseFixture f;
    f.standard();
    std::filesystem::create_directories(f.root() + "/elsewhere");
    std::filesystem::create_directory_symlink(f.root() + "/elsewhere", f.releases());
    auto r = install(f);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_opencode_config_conflict")) << r.error().text();
}

TEST_F(ReleaseInstallation, AReusedCopyThatNoLongerMatchesIsReplacedByANewOne) {
    ReleaseFixture f;
    f.standard();
    auto first = install(f);
    ASSERT_TRUE(first);
    f.record("codex", first->directory);
    test::writeFileMode(first->directory + "/skills/nimbra/SKILL.md", "changed\n");
    auto second = install(f);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->reused);
    EXPECT_NE(second->directory, first->directory);
    EXPECT_EQ(f.releaseDirectories().size(), 2u);
}

// The package that scripts/release-package assembles installs, and a second
// installation for another host takes the same copy.
TEST_F(ReleaseInstallation, APackagedReleaseInstallsAndIsReused) {
    test::TempDir dir;
    test::writeFileMode(dir / "build/cmd/nimbra/nimbra", "#!/bin/sh\nexit 0\n", 0755);
    test::writeFile(dir / "build/panel/dist/panel.html", "<p>panel</p>");
    test::writeFile(dir / "build/panel/dist/manifest.json", "{}");
    std::string command = std::string("'") + NIMBRA_SOURCE_DIR + "/scripts/release-package' '" + (dir / "pkg") +
                          "' --version 1.2.3 --build '" + (dir / "build") + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::string releases = dir / "client/releases";
    auto first = installNativeRelease(ctx, dir / "pkg", releases, dir / "data", "");
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_FALSE(first->reused);
    EXPECT_EQ(first->releaseId, "1.2.3");
    EXPECT_TRUE(std::filesystem::exists(first->directory + "/skills"));
    EXPECT_EQ(test::readFile(first->directory + "/dist/panel.html"), "<p>panel</p>");
    test::writeFile(dir / "client/hosts/codex.json",
                    R"({"version":1,"releaseDirectory":")" + first->directory + R"("})");
    auto second = installNativeRelease(ctx, dir / "pkg", releases, dir / "data", "");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_TRUE(second->reused);
    EXPECT_EQ(second->directory, first->directory);
}

TEST(InstallationPathInside, JudgesCleanedPathsLexically) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/a", "/a", true},        {"/a", "/a/b", true},   {"/a/", "/a/./b/../c", true}, {"/a", "/ab", false},
        {"/a/b", "/a", false},     {"/a", "/a/../b", false}, {"/a", "relative", false}, {"/", "/x", true},
    };
    for (const auto& [parent, child, inside] : cases)
        EXPECT_EQ(installationPathInside(parent, child), inside) << parent << " " << child;
}

class InstallationExecutable : public test::InstallationTest {};

TEST_F(InstallationExecutable, WantsAnAbsoluteRegularFileAfterLinks) {
    test::TempDir dir;
    test::writeFileMode(dir / "node", "#!/bin/sh\n", 0755);
    std::filesystem::create_symlink(dir / "node", dir / "link");
    EXPECT_TRUE(installationExecutable(dir / "node"));
    EXPECT_TRUE(installationExecutable(dir / "link"));
    EXPECT_TRUE(installationExecutable("relative").error().is("setup_path_invalid"));
    EXPECT_TRUE(installationExecutable(dir.path()).error().is("setup_host_executable_invalid"));
    EXPECT_TRUE(hostErrno(installationExecutable(dir / "absent").error(), ENOENT));
}

TEST(DetectCurrentNativeHost, ReadsTheMarkersInHostOrder) {
    using Env = std::map<std::string, std::string>;
    using Hosts = std::vector<std::string>;
    const std::pair<Env, Hosts> cases[] = {
        {{}, {}},
        {{{"CODEX_THREAD_ID", "t"}, {"OPENCODE", "1"}}, {"opencode", "codex"}},
        {{{"OPENCODE", ""}}, {}},
        {{{"CLAUDE_CODE_ENTRYPOINT", "cli"}}, {"claude-code"}},
        {{{"CLAUDECODE", "1"}}, {"claude-code"}},
        {{{"CURSOR_AGENT", "  "}}, {}},
        {{{"CURSOR_AGENT", " 1 "}}, {"cursor"}},
        {{{"CURSOR_EXTENSION_HOST_ROLE", "agent-exec"}}, {"cursor"}},
        {{{"CURSOR_EXTENSION_HOST_ROLE", "agent"}}, {}},
        {{{"DSH_SHELL", "true"}, {"DSH_SESSION_ID", "s"}}, {}},
        {{{"DSH_SHELL", "1"}, {"DSH_SESSION_ID", "s"}}, {"deepseek-harness"}},
        {{{"DSH_SHELL", "1"}}, {}},
        {{{"HERMES_SESSION_ID", "h"}, {"CLAUDECODE", "1"}}, {"claude-code", "hermes"}},
    };
    for (const auto& [env, hosts] : cases) EXPECT_EQ(DetectCurrentNativeHost(env), hosts);
}

}  // namespace
}  // namespace nimbra::native
