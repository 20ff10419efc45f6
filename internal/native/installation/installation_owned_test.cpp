#include "native/installation/installation_owned.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "native/host/host_tree.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;

// A small skill tree at path.
void skill(const std::string& path, std::string_view body = "# Skill\n") {
    test::makeDirectory(path + "/references");
    test::writeFileMode(path + "/SKILL.md", body);
    test::writeFileMode(path + "/references/a.md", "a\n");
}

// The names beside path that an interrupted swap would leave.
std::vector<std::string> siblings(const std::string& path) {
    std::vector<std::string> names;
    std::string base = fs::path(path).filename().string();
    for (const auto& entry : fs::directory_iterator(fs::path(path).parent_path())) {
        std::string name = entry.path().filename().string();
        if (name.starts_with(base + ".nimbra-")) names.push_back(name);
    }
    return names;
}

class OwnedTrees : public test::InstallationTest {
protected:
    Result<bool> equal(const std::string& a, const std::string& b, bool allowBytecode = false) {
        return installationOwnedEqual(ctx, a, b, allowBytecode);
    }
    Context ctx = Context::background();
    test::TempDir dir;
};

TEST_F(OwnedTrees, CompareContentsAndPathsButNotModes) {
    struct Case {
        const char* name;
        std::function<void(const std::string& b)> change;
        bool equal;
    };
    const Case cases[] = {
        {"same", [](const std::string&) {}, true},
        {"other modes", [](const std::string& b) {
             test::chmodPath(b + "/SKILL.md", 0755);
             test::chmodPath(b + "/references", 0700);
         }, true},
        {"changed byte", [](const std::string& b) { test::writeFile(b + "/SKILL.md", "# Skilm\n"); }, false},
        {"extra file", [](const std::string& b) { test::writeFile(b + "/x", ""); }, false},
        {"extra empty directory", [](const std::string& b) { fs::create_directory(b + "/empty"); }, false},
        {"missing file", [](const std::string& b) { fs::remove(b + "/references/a.md"); }, false},
        {"file became directory", [](const std::string& b) {
             fs::remove(b + "/references/a.md");
             fs::create_directory(b + "/references/a.md");
         }, false},
    };
    for (const auto& c : cases) {
        test::TempDir t;
        skill(t / "a");
        skill(t / "b");
        c.change(t / "b");
        auto r = equal(t / "a", t / "b");
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_EQ(*r, c.equal) << c.name;
    }
}

TEST_F(OwnedTrees, LinksSpecialFilesAndBadRootsAreConflicts) {
    skill(dir / "a");
    skill(dir / "linked");
    fs::create_symlink("SKILL.md", dir / "linked/alias.md");
    skill(dir / "fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo/pipe").c_str(), 0600), 0);
    test::writeFile(dir / "file", "");
    fs::create_directory_symlink(dir / "a", dir / "rootlink");
    for (const char* other : {"linked", "fifo", "file", "rootlink"}) {
        auto r = equal(dir / "a", dir / other);
        ASSERT_FALSE(r) << other;
        EXPECT_TRUE(r.error().is("setup_skill_conflict")) << other << ": " << r.error().text();
    }
    EXPECT_TRUE(equal(" ", dir / "a").error().is("setup_path_invalid"));
    EXPECT_TRUE(equal(dir / "a", "").error().is("setup_path_invalid"));
    EXPECT_TRUE(hostErrno(equal(dir / "a", dir / "absent").error(), ENOENT));
}

TEST_F(OwnedTrees, TheBytecodeAllowanceCoversOnlyTheTopLevelModules) {
    struct Case {
        std::vector<std::string> files;  // added to the installed copy
        bool allow;
        bool equal;
    };
    const Case cases[] = {
        {{"__pycache__/__init__.cpython-312.pyc", "__pycache__/__init__.cpython-312.opt-1.pyc"}, true, true},
        {{"__pycache__/channel.cpython-312.pyc", "__pycache__/__init__.cpython-312.pyc"}, true, true},
        {{"__pycache__/__init__.cpython-312.pyc"}, false, false},
        {{"__pycache__/other.cpython-312.pyc"}, true, false},
        {{"__pycache__/a.cpython-312.pyc"}, true, false},  // references/a.md is no module
        {{"__pycache__/SKILL.cpython-312.pyc"}, true, false},
        {{"__pycache__/__init__.cpython-312.opt-x.pyc"}, true, false},
        {{"__pycache__/__init__.pyc"}, true, false},
        {{"references/__pycache__/__init__.cpython-312.pyc"}, true, false},
        {{"__pycache__/sub/__init__.cpython-312.pyc"}, true, false},
    };
    for (const auto& c : cases) {
        test::TempDir t;
        for (const char* tree : {"release", "installed"}) {
            skill(t / tree);
            test::writeFileMode(t / tree + "/__init__.py", "from . import channel\n");
            test::writeFileMode(t / tree + "/channel.py", "\n");
        }
        for (const auto& rel : c.files) test::writeFile(t / ("installed/" + rel), "\x42\x0d\x0d\x0a");
        auto r = equal(t / "release", t / "installed", c.allow);
        ASSERT_TRUE(r) << c.files[0] << ": " << r.error().text();
        EXPECT_EQ(*r, c.equal) << c.files[0] << " allow=" << c.allow;
    }
    // An empty top-level __pycache__ counts for nothing either.
    skill(dir / "release");
    skill(dir / "installed");
    fs::create_directory(dir / "installed/__pycache__");
    EXPECT_TRUE(equal(dir / "release", dir / "installed", true).value());
}

class ReplaceOwned : public OwnedTrees {
protected:
    void SetUp() override {
        OwnedTrees::SetUp();
        skill(source(), "# New\n");
        skill(prior(), "# Old\n");
    }
    std::string source() const { return dir / "release-new/skill"; }
    std::string prior() const { return dir / "release-old/skill"; }
    std::string target() const { return dir / "host/skills/nimbra"; }
    Result<void> replace(std::function<Result<void>()> publish = {}, const std::string& priorPath = "") {
        publishes = 0;
        return installationReplaceOwned(
            ctx, target(), source(), priorPath,
            [&, publish]() -> Result<void> {
                ++publishes;
                return publish ? publish() : Result<void>{};
            },
            false);
    }
    int publishes = 0;
};

TEST_F(ReplaceOwned, CopiesIntoAnAbsentTargetAndPublishesOnce) {
    ASSERT_TRUE(replace());
    EXPECT_EQ(publishes, 1);
    EXPECT_TRUE(equal(target(), source()).value());
    EXPECT_EQ(test::fileMode(dir / "host/skills"), 0700);
    EXPECT_EQ(test::fileMode(target()), 0700);
    EXPECT_TRUE(siblings(target()).empty());
}

TEST_F(ReplaceOwned, AnEqualTargetIsOnlyPublished) {
    ASSERT_TRUE(replace());
    struct stat before {};
    ::stat(target().c_str(), &before);
    ASSERT_TRUE(replace());
    struct stat after {};
    ::stat(target().c_str(), &after);
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(siblings(target()).empty());
}

TEST_F(ReplaceOwned, ATargetEqualToThePriorReleaseIsReplaced) {
    test::copyTree(prior(), target());
    ASSERT_TRUE(replace({}, prior()));
    EXPECT_EQ(publishes, 1);
    EXPECT_EQ(test::readFile(target() + "/SKILL.md"), "# New\n");
    EXPECT_TRUE(siblings(target()).empty());
}

TEST_F(ReplaceOwned, AChangedTargetIsAConflictAndStaysAsItWas) {
    test::copyTree(prior(), target());
    test::writeFile(target() + "/mine.md", "person's note\n");
    for (const std::string& p : {prior(), std::string()}) {
        auto r = replace({}, p);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is("setup_skill_conflict")) << r.error().text();
        EXPECT_EQ(publishes, 0);
        EXPECT_EQ(test::readFile(target() + "/mine.md"), "person's note\n");
        EXPECT_TRUE(siblings(target()).empty());
    }
    fs::remove(target() + "/mine.md");
    fs::create_symlink("/etc/passwd", target() + "/link");
    auto linked = replace({}, prior());
    ASSERT_FALSE(linked);
    EXPECT_TRUE(linked.error().is("setup_skill_conflict"));
    EXPECT_TRUE(fs::is_symlink(target() + "/link"));
}

// A folder the person made for the skill and left empty takes the skill; a
// folder with anything in it, an empty folder too, stays theirs.
TEST_F(ReplaceOwned, AnEmptyFolderTakesTheSkillAndOneWithAnythingInItIsAConflict) {
    fs::create_directories(target());
    ASSERT_TRUE(replace());
    EXPECT_EQ(publishes, 1);
    EXPECT_TRUE(equal(target(), source()).value());
    EXPECT_TRUE(siblings(target()).empty());

    fs::remove_all(target());
    fs::create_directories(target() + "/drafts");
    auto r = replace();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_skill_conflict")) << r.error().text();
    EXPECT_EQ(publishes, 0);
    EXPECT_TRUE(fs::is_directory(target() + "/drafts"));
}

TEST_F(ReplaceOwned, AFailedPublishPutsTheOldTreeBack) {
    test::copyTree(prior(), target());
    auto r = replace([] { return Result<void>(fault::Error("setup_host_config_changed", 409)); }, prior());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_host_config_changed"));
    EXPECT_EQ(publishes, 1);
    EXPECT_TRUE(equal(target(), prior()).value());
    EXPECT_TRUE(siblings(target()).empty());

    fs::remove_all(target());
    r = replace([] { return Result<void>(fault::Error("setup_host_config_changed", 409)); });
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(siblings(target()).empty());
}

TEST_F(ReplaceOwned, ALinkInTheSourceFailsAndLeavesNoSibling) {
    fs::create_symlink("SKILL.md", source() + "/zz-link.md");
    auto r = replace();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_package_invalid")) << r.error().text();
    EXPECT_EQ(publishes, 0);
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_TRUE(siblings(target()).empty());

    // With a target in place the source is compared first, and a link there
    // is no tree of ours.
    test::copyTree(prior(), target());
    r = replace({}, prior());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("setup_skill_conflict")) << r.error().text();
    EXPECT_TRUE(equal(target(), prior()).value());
    EXPECT_TRUE(siblings(target()).empty());
}

TEST_F(ReplaceOwned, WantsAbsolutePaths) {
    auto r = installationReplaceOwned(ctx, "relative", source(), "", [] { return Result<void>{}; }, false);
    EXPECT_TRUE(r.error().is("setup_path_invalid"));
    r = installationReplaceOwned(ctx, target(), "relative", "", [] { return Result<void>{}; }, false);
    EXPECT_TRUE(r.error().is("setup_path_invalid"));
}

TEST_F(ReplaceOwned, TheStagedAndParkedCopiesOfADeadSwapAreRemovedAndNothingElse) {
    const std::string uuid = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
    ASSERT_TRUE(replace());
    // A process killed between the two renames of a swap, or before the
    // parked tree went, leaves these beside the target.
    const std::vector<std::string> stale = {target() + ".nimbra-new-" + uuid, target() + ".nimbra-old-" + uuid};
    for (const auto& tree : stale) skill(tree, "# Half\n");
    const std::vector<std::string> kept = {target() + ".nimbra-new-" + uuid + "x",
                                           target() + ".nimbra-new-" + uuid.substr(1),
                                           dir / ("host/skills/other.nimbra-old-" + uuid), target() + ".bak"};
    for (const auto& tree : kept) skill(tree, "# Mine\n");
    test::writeFile(target() + ".nimbra-old-" + uuid.substr(0, 35) + "b", "a file, not a tree");
    ASSERT_TRUE(installationRemoveStaged(target()));
    for (const auto& tree : stale) EXPECT_FALSE(fs::exists(tree)) << tree;
    for (const auto& tree : kept) EXPECT_TRUE(fs::exists(tree + "/SKILL.md")) << tree;
    EXPECT_TRUE(fs::exists(target() + ".nimbra-old-" + uuid.substr(0, 35) + "b"));
    EXPECT_TRUE(equal(target(), source()).value());
    EXPECT_TRUE(installationRemoveStaged(dir / "missing/skills/nimbra"));
    EXPECT_TRUE(installationRemoveStaged("relative").error().is("setup_path_invalid"));
}

class HostRemoveTree : public test::InstallationTest {};

TEST_F(HostRemoveTree, RemovesLinksWithoutFollowingThem) {
    test::TempDir dir;
    test::writeFile(dir / "outside/keep.txt", "keep");
    skill(dir / "tree");
    fs::create_directory_symlink(dir / "outside", dir / "tree/references/out");
    fs::create_symlink(dir / "outside/keep.txt", dir / "tree/keep.txt");
    ASSERT_TRUE(hostRemoveTree(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_EQ(test::readFile(dir / "outside/keep.txt"), "keep");
    EXPECT_TRUE(hostRemoveTree(dir / "tree"));
}

}  // namespace
}  // namespace nimbra::native
