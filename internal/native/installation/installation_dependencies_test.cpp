#include "native/installation/installation_dependencies.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/host/host_files.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;

// A release package in root/pkg, its copy target root/copy (existing, as the
// tree copy leaves it) and packages in root/node_modules.
struct Scene {
    Scene() {
        test::makeDirectory(pkg());
        test::makeDirectory(copy());
    }
    std::string root() const { return dir.path(); }
    std::string pkg() const { return dir / "pkg"; }
    std::string copy() const { return dir / "copy"; }
    void declare(const std::map<std::string, std::string>& dependencies,
                 const std::map<std::string, std::string>& optional = {}) {
        test::writeFile(pkg() + "/package.json", test::packageJSON("release", "1.0.0", dependencies, optional));
    }
    Result<void> capture() { return installationCaptureDependencies(Context::background(), pkg(), copy()); }
    test::TempDir dir;
};

class DependencyCapture : public test::InstallationTest, public Scene {};

TEST_F(DependencyCapture, NestsEachPackageBelowThePackageThatNeededIt) {
    declare({{"a", "1.0.0"}, {"@scope/s", "2.0.0"}}, {{"never-visited", "1.0.0"}});
    test::nodePackage(root(), "a", "1.0.0", {{"b", "*"}}, {{"absent-optional", "1"}});
    test::nodePackage(root(), "b", "1.0.0", {}, {{"c", "1"}});
    test::nodePackage(root(), "c", "1.0.0");
    test::nodePackage(root(), "@scope/s", "2.0.0", {{"b", "1"}});
    ASSERT_TRUE(capture()) << capture().error().text();
    EXPECT_TRUE(fs::exists(copy() + "/node_modules/a/index.js"));
    EXPECT_TRUE(fs::exists(copy() + "/node_modules/a/node_modules/b/package.json"));
    EXPECT_TRUE(fs::exists(copy() + "/node_modules/a/node_modules/b/node_modules/c/package.json"));
    EXPECT_TRUE(fs::exists(copy() + "/node_modules/@scope/s/package.json"));
    EXPECT_TRUE(fs::exists(copy() + "/node_modules/@scope/s/node_modules/b/package.json"));
    EXPECT_FALSE(fs::exists(copy() + "/node_modules/b"));
    EXPECT_FALSE(fs::exists(copy() + "/node_modules/never-visited"));
    EXPECT_EQ(test::fileMode(copy() + "/node_modules/@scope"), 0700);
}

TEST_F(DependencyCapture, APackageTheCopyAlreadyHoldsIsNotCopiedAgain) {
    declare({{"a", "1.0.0"}});
    test::nodePackage(pkg(), "a", "1.0.0", {{"b", "1"}});
    test::nodePackage(pkg(), "b", "1.0.0");
    test::copyTree(pkg() + "/node_modules", copy() + "/node_modules");
    ASSERT_TRUE(capture()) << capture().error().text();
    EXPECT_FALSE(fs::exists(copy() + "/node_modules/a/node_modules"));
}

TEST_F(DependencyCapture, ADifferentVersionAlreadyInTheCopyMakesTheCopyFail) {
    declare({{"a", "1.0.0"}});
    test::nodePackage(root(), "a", "1.0.0");
    test::nodePackage(copy(), "a", "0.9.0");
    auto r = capture();
    ASSERT_FALSE(r);
    EXPECT_TRUE(hostErrno(r.error(), EEXIST)) << r.error().text();
}

TEST_F(DependencyCapture, FailuresOfTheLookUp) {
    struct Case {
        const char* name;
        std::function<void(Scene& t)> arrange;
        const char* code;  // nullptr: success
    };
    const Case cases[] = {
        {"no package.json", [](Scene&) {}, nullptr},
        {"missing optional root entry is never visited",
         [](Scene& t) { t.declare({}, {{"absent", "1"}}); }, nullptr},
        {"missing required", [](Scene& t) { t.declare({{"absent", "1.0.0"}}); }, "setup_dependency_missing"},
        {"missing required nested",
         [](Scene& t) {
             t.declare({{"a", "1.0.0"}});
             test::nodePackage(t.root(), "a", "1.0.0", {{"absent", "1"}});
         },
         "setup_dependency_missing"},
        {"range instead of exact version",
         [](Scene& t) {
             t.declare({{"a", "^1.0.0"}});
             test::nodePackage(t.root(), "a", "1.0.0");
         },
         "setup_dependency_version"},
        {"range written as found",
         [](Scene& t) {
             t.declare({{"a", "^1.0.0"}});
             test::nodePackage(t.root(), "a", "^1.0.0");
         },
         nullptr},
        {"linked package",
         [](Scene& t) {
             t.declare({{"a", "1.0.0"}});
             std::string real = test::nodePackage(t.root() + "/real", "a", "1.0.0");
             fs::create_directories(t.root() + "/node_modules");
             fs::create_directory_symlink(real, t.root() + "/node_modules/a");
         },
         "setup_dependency_invalid"},
        {"other name in package.json",
         [](Scene& t) {
             t.declare({{"a", "1.0.0"}});
             std::string dir = test::nodePackage(t.root(), "a", "1.0.0");
             test::writeFile(dir + "/package.json", test::packageJSON("b", "1.0.0"));
         },
         "setup_dependency_invalid"},
        {"no package.json in the package",
         [](Scene& t) {
             t.declare({{"a", "1.0.0"}});
             fs::remove(test::nodePackage(t.root(), "a", "1.0.0") + "/package.json");
         },
         "setup_dependency_invalid"},
        {"a file where the package should be",
         [](Scene& t) {
             t.declare({{"a", "1.0.0"}});
             test::makeDirectory(t.root() + "/node_modules");
             test::writeFile(t.root() + "/node_modules/a", "");
         },
         "setup_dependency_invalid"},
        {"bad name", [](Scene& t) { t.declare({{"../a", "1.0.0"}}); }, "setup_dependency_invalid"},
    };
    for (const auto& c : cases) {
        Scene t;
        c.arrange(t);
        auto r = t.capture();
        if (c.code == nullptr) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().is(c.code)) << c.name << ": " << r.error().text();
        }
    }
}

class InstallationFindDependency : public test::InstallationTest {};

TEST_F(InstallationFindDependency, AppliesThePackageNameRule) {
    test::TempDir dir;
    for (const char* name : {"a", "A.b_c-d", "@Scope/Name", "@s.x/p-q", "0a"}) {
        auto r = installationFindDependency(name, dir.path());
        ASSERT_TRUE(r) << name << ": " << r.error().text();
        EXPECT_FALSE(r->has_value()) << name;
    }
    for (const char* name : {"", ".a", "_a", "-a", "@/a", "@s/", "a/b", "@s/a/b", "../a", "a b", "@s/.a", "é"}) {
        auto r = installationFindDependency(name, dir.path());
        ASSERT_FALSE(r) << name;
        EXPECT_TRUE(r.error().is("setup_dependency_invalid")) << name;
    }
}

TEST_F(InstallationFindDependency, TheNearestNodeModulesWinsAndCarriesItsDirectory) {
    test::TempDir dir;
    test::makeDirectory(dir / "x/y/z");
    test::nodePackage(dir.path(), "a", "1.0.0");
    std::string near = test::nodePackage(dir / "x", "a", "2.0.0");
    auto found = installationFindDependency("a", dir / "x/y/./z/..");
    ASSERT_TRUE(found && found->has_value());
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->directory, near);
}

// A node_modules directory another local user could fill must never supply
// code to a release copy: it would run unverified with every hook.
TEST_F(InstallationFindDependency, RefusesNodeModulesOthersCanWrite) {
    struct passwd* nobody = ::getpwnam("nobody");
    struct Case {
        const char* name;
        std::function<void(const std::string& holder)> arrange;
        bool needsRoot;
    };
    auto chownTo = [nobody](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0); };
    const Case cases[] = {
        {"holder 1777", [](const std::string& h) { test::chmodPath(h, 01777); }, false},
        {"holder group-writable", [](const std::string& h) { test::chmodPath(h, 0775); }, false},
        {"node_modules 1777", [](const std::string& h) { test::chmodPath(h + "/node_modules", 01777); }, false},
        {"node_modules other-writable", [](const std::string& h) { test::chmodPath(h + "/node_modules", 0757); }, false},
        {"scope directory writable", [](const std::string& h) { test::chmodPath(h + "/node_modules/@s", 0777); }, false},
        {"holder owned by nobody", [&](const std::string& h) { chownTo(h); }, true},
        {"node_modules owned by nobody", [&](const std::string& h) { chownTo(h + "/node_modules"); }, true},
        {"node_modules is a link",
         [](const std::string& h) {
             fs::rename(h + "/node_modules", h + "/real_modules");
             fs::create_directory_symlink(h + "/real_modules", h + "/node_modules");
         },
         false},
    };
    for (const auto& c : cases) {
        if (c.needsRoot && (::geteuid() != 0 || nobody == nullptr)) continue;
        test::TempDir dir;
        std::string holder = dir / "holder";
        test::makeDirectory(holder + "/pkg");
        test::nodePackage(holder, "a", "1.0.0");
        test::nodePackage(holder, "@s/b", "1.0.0");
        ASSERT_TRUE(installationFindDependency("a", holder + "/pkg").value().has_value()) << c.name;
        c.arrange(holder);
        for (const char* name : {"a", "@s/b"}) {
            if (std::string_view(c.name).starts_with("scope") && std::string_view(name) == "a") continue;
            auto r = installationFindDependency(name, holder + "/pkg");
            ASSERT_FALSE(r) << c.name << " " << name;
            EXPECT_TRUE(r.error().is("setup_dependency_invalid")) << c.name << ": " << r.error().text();
        }
    }
}

TEST_F(InstallationFindDependency, OwnerAndRootOwnedPrivateDirectoriesAreTrusted) {
    test::TempDir dir;
    std::string holder = dir / "holder";
    test::makeDirectory(holder + "/pkg");
    test::nodePackage(holder, "a", "1.0.0");
    // The package directory itself and the sticky bit on a private directory
    // are not part of the rule.
    test::chmodPath(holder + "/node_modules/a", 0777);
    test::chmodPath(holder, 01755);
    auto found = installationFindDependency("a", holder + "/pkg");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_TRUE(found->has_value());
}

}  // namespace
}  // namespace nimbra::native
