#include "native/installation/installation_release_reuse.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/installation/installation_release.h"
#include "native/installation/installation_test_support.h"
#include "native/store/store.h"

namespace nimbra::native {
namespace {

using test::ReleaseFixture;

class ReleaseReuse : public test::InstallationTest {
protected:
    // A fresh copy of f's package installed and recorded for host. A failed
    // install (the test fails) answers a path inside the fixture, so that
    // what the test then changes in the copy stays in its own directory.
    std::string installed(const ReleaseFixture& f, const std::string& host) {
        auto release = installNativeRelease(ctx, f.package(), f.releases(), f.data(), "");
        EXPECT_TRUE(release) << release.error().text();
        if (!release) return f.root() + "/not-installed";
        EXPECT_FALSE(release->reused);
        f.record(host, release->directory);
        return release->directory;
    }
    // A second copy of an installed release, recorded for host.
    std::string duplicate(const ReleaseFixture& f, const std::string& from, const std::string& name,
                          const std::string& host) {
        std::string to = f.releases() + "/" + name;
        test::copyTree(from, to);
        f.record(host, to);
        return to;
    }
    Result<std::optional<std::string>> search(const ReleaseFixture& f, const std::string& preferred = "") {
        return findReusableNativeRelease(ctx, f.package(), f.releases(), preferred);
    }
    Context ctx = Context::background();
};

TEST_F(ReleaseReuse, OnlyACopyWithTheSameTreeIsReused) {
    struct Case {
        const char* name;
        std::function<void(const std::string& copy)> change;
        bool reused;
    };
    const Case cases[] = {
        {"unchanged", [](const std::string&) {}, true},
        {"manifest byte", [](const std::string& c) { test::writeFile(c + "/native-v2.json", test::readFile(c + "/native-v2.json") + " "); }, false},
        {"file content", [](const std::string& c) { test::writeFileMode(c + "/host-adapters/hook.mjs", "changed\n"); }, false},
        {"owner execute bit lost", [](const std::string& c) { test::chmodPath(c + "/nimbra", 0655); }, false},
        {"owner execute bit gained", [](const std::string& c) { test::chmodPath(c + "/skills/nimbra/SKILL.md", 0744); }, false},
        {"other execute bits", [](const std::string& c) { test::chmodPath(c + "/nimbra", 0700); }, true},
        {"extra file", [](const std::string& c) { test::writeFile(c + "/skills/extra.md", "x"); }, false},
        {"extra empty directory", [](const std::string& c) { std::filesystem::create_directory(c + "/empty"); }, false},
        {"missing file", [](const std::string& c) { std::filesystem::remove(c + "/host-adapters/hook.mjs"); }, false},
        {"missing captured dependency", [](const std::string& c) { std::filesystem::remove_all(c + "/node_modules/" + test::kDepA + "/node_modules"); }, false},
        {"link", [](const std::string& c) { std::filesystem::create_symlink("nimbra", c + "/linked"); }, false},
        {"package.json description only",
         [](const std::string& c) {
             test::writeFile(c + "/package.json",
                             test::packageJSON("renamed", "1.2.3", {{test::kDepA, "1.0.0"}, {test::kDepScoped, "2.0.0"}}, {},
                                               protocol::Object{{"type", "module"}, {"scripts", protocol::Object{{"x", "y"}}}}));
         },
         true},
        {"package.json version",
         [](const std::string& c) {
             test::writeFile(c + "/package.json",
                             test::packageJSON("nimbra-release", "1.2.4", {{test::kDepA, "1.0.0"}, {test::kDepScoped, "2.0.0"}}, {},
                                               protocol::Object{{"type", "module"}}));
         },
         false},
        {"package.json removed", [](const std::string& c) { std::filesystem::remove(c + "/package.json"); }, false},
        {"lock files", [](const std::string& c) {
             test::writeFile(c + "/package-lock.json", "{}");
             test::writeFile(c + "/node_modules/.package-lock.json", "{}");
         }, true},
        {"node_modules/.bin", [](const std::string& c) {
             std::filesystem::create_directories(c + "/node_modules/.bin");
             std::filesystem::create_symlink("../x", c + "/node_modules/.bin/x");
         }, true},
        {"nested lock file is no metadata", [](const std::string& c) {
             test::writeFile(c + "/node_modules/" + test::kDepA + "/package-lock.json", "{}");
         }, false},
    };
    for (const auto& c : cases) {
        ReleaseFixture f;
        f.standard();
        std::string copy = installed(f, "codex");
        c.change(copy);
        auto found = search(f);
        ASSERT_TRUE(found) << c.name << ": " << found.error().text();
        EXPECT_EQ(found->has_value(), c.reused) << c.name;
        if (c.reused && found->has_value()) {
            EXPECT_EQ(**found, copy) << c.name;
        }
    }
}

TEST_F(ReleaseReuse, SourceSideMetadataAndThePackageJsonExportDoNotCount) {
    ReleaseFixture f;
    f.standard();
    auto withExports = [&](protocol::Object exports) {
        test::writeFile(f.package() + "/package.json",
                        test::packageJSON("nimbra-release", "1.2.3", {{test::kDepA, "1.0.0"}, {test::kDepScoped, "2.0.0"}},
                                          {}, protocol::Object{{"type", "module"}, {"exports", std::move(exports)}}));
    };
    withExports({{".", "./index.js"}});
    std::string copy = installed(f, "codex");
    // Differences only in the package's own lock file and in the
    // "./package.json" export are no reason to copy again.
    test::writeFile(f.package() + "/package-lock.json", "{\"lockfileVersion\":3}");
    withExports({{".", "./index.js"}, {"./package.json", "./package.json"}});
    auto found = search(f);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, copy);
    withExports({{".", "./main.js"}});
    EXPECT_FALSE(releaseRuntimePackageMatches(f.package(), copy).value());
    EXPECT_FALSE(search(f).value().has_value());
}

TEST_F(ReleaseReuse, CandidatesAreRankedPreferredThenSourceThenByPath) {
    ReleaseFixture f;
    f.standard();
    std::string first = installed(f, "codex");
    std::string low = duplicate(f, first, "release-00000000-0000-4000-8000-000000000000", "cursor");
    std::string high = duplicate(f, first, "release-ffffffff-ffff-4fff-bfff-ffffffffffff", "hermes");
    EXPECT_EQ(*search(f).value(), low);
    EXPECT_EQ(*search(f, high).value(), high);
    EXPECT_EQ(*search(f, high + "/").value(), high);
    EXPECT_EQ(*search(f, f.releases() + "/release-unrecorded").value(), low);

    // An update from an installed release directory: the source itself
    // comes right after the preferred one.
    auto source = findReusableNativeRelease(ctx, first, f.releases(), "");
    ASSERT_TRUE(source) << source.error().text();
    EXPECT_EQ(**source, first);
    EXPECT_EQ(*findReusableNativeRelease(ctx, first, f.releases(), high).value(), high);
}

TEST_F(ReleaseReuse, OnlyVersionOneRecordsOfUUIDNamedDirectoriesInTheRootAreCandidates) {
    struct Case {
        const char* name;
        std::function<void(const ReleaseFixture& f, const std::string& copy)> arrange;
    };
    const Case cases[] = {
        {"record version 2", [](const ReleaseFixture& f, const std::string& c) { f.record("codex", c, 2); }},
        {"outside the releases root",
         [](const ReleaseFixture& f, const std::string& c) {
             std::string outside = f.root() + "/release-11111111-1111-4111-8111-111111111111";
             test::copyTree(c, outside);
             f.record("codex", outside);
         }},
        {"below a release directory",
         [](const ReleaseFixture& f, const std::string& c) {
             std::string nested = c + "/release-11111111-1111-4111-8111-111111111111";
             std::filesystem::create_directory(nested);
             f.record("codex", nested);
         }},
        {"not a uuid name",
         [](const ReleaseFixture& f, const std::string& c) {
             std::string other = f.releases() + "/release-latest";
             test::copyTree(c, other);
             f.record("codex", other);
         }},
        {"journal, not a record",
         [](const ReleaseFixture& f, const std::string& c) {
             f.record("codex", c);
             std::filesystem::rename(f.hosts() + "/codex.json", f.hosts() + "/codex.json.journal");
         }},
        {"record is a link",
         [](const ReleaseFixture& f, const std::string& c) {
             f.record("codex", c);
             std::filesystem::rename(f.hosts() + "/codex.json", f.root() + "/codex.json");
             std::filesystem::create_symlink(f.root() + "/codex.json", f.hosts() + "/codex.json");
         }},
        {"record does not decode",
         [](const ReleaseFixture& f, const std::string&) {
             test::writeFile(f.hosts() + "/codex.json", "{\"version\":1,\"releaseDirectory\":");
         }},
    };
    for (const auto& c : cases) {
        ReleaseFixture f;
        f.standard();
        std::string copy = installed(f, "codex");
        std::filesystem::remove(f.hosts() + "/codex.json");
        c.arrange(f, copy);
        auto found = search(f);
        ASSERT_TRUE(found) << c.name << ": " << found.error().text();
        EXPECT_FALSE(found->has_value()) << c.name;
    }
}

TEST_F(ReleaseReuse, NothingIsReusableWithoutRootRecordsOrPackageJson) {
    ReleaseFixture f;
    f.standard();
    EXPECT_FALSE(search(f).value().has_value());  // no releases root
    std::string copy = installed(f, "codex");
    std::filesystem::remove_all(f.hosts());
    EXPECT_FALSE(search(f).value().has_value());  // no hosts directory

    ReleaseFixture bare;
    bare.file("nimbra", "#!/bin/sh\n", 0755);
    bare.manifest();
    std::string bareCopy = installed(bare, "codex");
    EXPECT_FALSE(bareCopy.empty());
    EXPECT_FALSE(search(bare).value().has_value());

    ReleaseFixture linked;
    linked.standard();
    std::filesystem::create_directories(linked.root() + "/elsewhere");
    std::filesystem::create_directory_symlink(linked.root() + "/elsewhere", linked.releases());
    auto refused = search(linked);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is("setup_opencode_config_conflict"));
}

TEST_F(ReleaseReuse, TheExpectedTreeFollowsNodeResolution) {
    ReleaseFixture f;
    f.standard();
    // The package holds b itself: the copy of a finds it there and b is not
    // nested below a.
    test::nodePackage(f.package(), test::kDepB, "1.1.0");
    auto tree = releaseExpectedTree(ctx, f.package());
    ASSERT_TRUE(tree) << tree.error().text();
    const std::string a = "node_modules/" + test::kDepA;
    EXPECT_TRUE(tree->contains("."));
    EXPECT_TRUE(tree->contains(a + "/package.json"));
    EXPECT_TRUE(tree->contains("node_modules/" + test::kDepB + "/package.json"));
    EXPECT_FALSE(tree->contains(a + "/node_modules/" + test::kDepB + "/package.json"));
    EXPECT_TRUE(tree->contains("node_modules/@nimbra-fixture"));
    EXPECT_TRUE(tree->contains("node_modules/" + test::kDepScoped + "/node_modules/" + test::kDepC + "/index.js"));
    EXPECT_FALSE(tree->contains("package.json"));
    EXPECT_EQ(tree->at("nimbra").executable, 0100u);
    EXPECT_EQ(tree->at("nimbra").source, f.package() + "/nimbra");
    EXPECT_EQ(tree->at("skills/nimbra/SKILL.md").executable, 0u);

    // And the installation makes exactly that tree.
    std::string copy = installed(f, "codex");
    releaseDigestCache cache;
    EXPECT_TRUE(releaseTreeMatches(ctx, copy, *tree, cache).value());
    EXPECT_FALSE(std::filesystem::exists(copy + "/" + a + "/node_modules"));
}

TEST_F(ReleaseReuse, DependencyFailuresEndTheSearch) {
    struct Case {
        const char* name;
        std::function<void(ReleaseFixture& f)> change;
        const char* code;
    };
    const Case cases[] = {
        {"root version differs",
         [](ReleaseFixture& f) {
             std::filesystem::remove_all(f.work() + "/node_modules/" + test::kDepA);
             test::nodePackage(f.work(), test::kDepA, "1.0.1", {{test::kDepB, "^1.0.0"}});
         },
         "setup_dependency_version"},
        {"required nested package missing",
         [](ReleaseFixture& f) { std::filesystem::remove_all(f.work() + "/node_modules/" + test::kDepB); },
         "setup_dependency_missing"},
        {"package found through a link",
         [](ReleaseFixture& f) {
             std::string b = f.work() + "/node_modules/" + test::kDepB;
             std::filesystem::rename(b, f.root() + "/b");
             std::filesystem::create_directory_symlink(f.root() + "/b", b);
         },
         "setup_dependency_invalid"},
    };
    for (const auto& c : cases) {
        ReleaseFixture f;
        f.standard();
        std::string copy = installed(f, "codex");
        c.change(f);
        auto found = search(f);
        ASSERT_FALSE(found) << c.name;
        EXPECT_TRUE(found.error().is(c.code)) << c.name << ": " << found.error().text();
        auto again = installNativeRelease(ctx, f.package(), f.releases(), f.data(), "");
        ASSERT_FALSE(again) << c.name;
        EXPECT_TRUE(again.error().is(c.code)) << c.name;
    }
}

TEST_F(ReleaseReuse, ACancelledSearchReturnsTheContextsError) {
    ReleaseFixture f;
    f.standard();
    installed(f, "codex");
    auto cancelled = Context::background();
    cancelled.cancel();
    auto found = findReusableNativeRelease(cancelled, f.package(), f.releases(), "");
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().text(), contextError().text());
}

TEST(ReleasePackagingMetadata, NamesExactlyTheTopLevelPackagingFiles) {
    for (const char* rel : {"package.json", "./package-lock.json", "node_modules/.package-lock.json",
                            "node_modules/.bin", "node_modules/.bin/x", "node_modules//.bin/"})
        EXPECT_TRUE(releasePackagingMetadata(rel)) << rel;
    for (const char* rel : {"a/package.json", "node_modules/a/package-lock.json", "node_modules/a/node_modules/.bin",
                            ".bin", "native-v2.json", "node_modules"})
        EXPECT_FALSE(releasePackagingMetadata(rel)) << rel;
}

}  // namespace
}  // namespace nimbra::native
