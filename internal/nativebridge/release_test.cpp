#include "nativebridge/release.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nativebridge/ipc_unix.h"
#include "nativebridge/service_test_support.h"

namespace nimbra::nativebridge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A release directory with an executable file and its release version file.
std::string makeRelease(const std::string& root, const std::string& name, const std::string& id) {
    std::string dir = root + "/" + name;
    fs::create_directories(dir);
    std::ofstream(dir + "/nimbra") << "#!/bin/sh\n";
    std::ofstream(dir + "/native-v2.json") << R"({"releaseId":")" << id << R"(","other":1})";
    return dir + "/nimbra";
}

std::string pointerText() {
    std::stringstream s;
    s << std::ifstream(paths()->file("desired-release.json")).rdbuf();
    return s.str();
}

TEST(ReleaseID, ComparesThreeCanonicalNumbers) {
    struct Case {
        std::string left, right;
        int order;
    };
    for (const Case& c : {Case{"1.2.10", "1.2.9", 1}, Case{"1.2.9", "1.2.10", -1}, Case{"0.0.0", "0.0.0", 0},
                          Case{"4294967295.0.1", "2.0.0", 1}}) {
        auto r = compareReleaseID(c.left, c.right);
        ASSERT_TRUE(r) << c.left;
        EXPECT_EQ(*r, c.order) << c.left << " vs " << c.right;
    }
    for (std::string bad :
         {"1.02.3", "1.2", "1.2.3.4", "+1.2.3", "1.-2.3", "1.2.x", "1.2.4294967296", "", "1..3", "1.2.3 ", " 1.2.3"}) {
        auto r = compareReleaseID(bad, "1.0.0");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(r.error().is("native_release_version_invalid")) << bad;
        EXPECT_FALSE(compareReleaseID("1.0.0", bad)) << bad;
    }
}

TEST(ReleaseID, IsReadLenientlyFromTheFileBesideTheExecutable) {
    testing::TempHome home;
    std::string exe = makeRelease(home.path(), "r1", "1.2.3");
    EXPECT_EQ(releaseID(exe), "1.2.3");
    EXPECT_EQ(releaseID(""), "");
    EXPECT_EQ(releaseID(home.path() + "/nowhere/nimbra"), "");
    std::ofstream(home.path() + "/r1/native-v2.json") << "not json";
    EXPECT_EQ(releaseID(exe), "");
    auto missing = readReleaseVersionFile(home.path() + "/nowhere");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(hasErrno(missing.error(), ENOENT));
    EXPECT_TRUE(sameReleaseExecutable("/a/b/../c//nimbra", "/a/c/nimbra"));
    EXPECT_FALSE(sameReleaseExecutable("/a/c/nimbra", "/a/d/nimbra"));
}

TEST(DesiredRelease, OnlyANewerReleaseReplacesThePointerUnlessReplacing) {
    testing::TempHome home;
    std::string older = makeRelease(home.path(), "r9", "1.2.9");
    std::string newer = makeRelease(home.path(), "r10", "1.2.10");
    std::string copy = makeRelease(home.path(), "r10copy", "1.2.10");

    EXPECT_EQ(*selectedExecutable("/fallback"), "/fallback");  // no pointer yet
    auto first = SelectDesiredRelease(older, false);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->changed);
    EXPECT_EQ(pointerText(), R"({"executable":")" + older + R"(","releaseId":"1.2.9"})" + "\n");
    struct stat st {};
    ::stat(paths()->file("desired-release.json").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_TRUE(SelectDesiredRelease(newer, false)->changed);
    for (const auto& same : {older, newer}) {
        auto kept = SelectDesiredRelease(same, false);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->changed);
        EXPECT_EQ(kept->pointer, (DesiredRelease{newer, "1.2.10"}));
    }
    EXPECT_FALSE(SelectDesiredRelease(newer, true)->changed);
    EXPECT_TRUE(SelectDesiredRelease(copy, true)->changed);   // same id, other path
    EXPECT_TRUE(SelectDesiredRelease(older, true)->changed);  // older replaces too
    EXPECT_EQ(GetDesiredRelease()->executable, older);
    EXPECT_EQ(*selectedExecutable("/fallback"), older);
    for (const auto& entry : fs::directory_iterator(paths()->directory))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".desired-"));
}

TEST(DesiredRelease, RefusesBadSelectionsAndBadPointers) {
    testing::TempHome home;
    std::string good = makeRelease(home.path(), "good", "2.0.0");
    std::string noManifest = home.path() + "/bare/nimbra";
    fs::create_directories(home.path() + "/bare");
    std::ofstream(noManifest) << "x";
    std::string badVersion = makeRelease(home.path(), "bad", "2.0");

    EXPECT_TRUE(SelectDesiredRelease("relative/nimbra", false).error().is("native_release_path_invalid"));
    EXPECT_TRUE(SelectDesiredRelease(home.path(), false).error().is("native_release_path_invalid"));
    EXPECT_TRUE(hasErrno(SelectDesiredRelease(home.path() + "/missing", false).error(), ENOENT));
    EXPECT_TRUE(SelectDesiredRelease(noManifest, false).error().is("native_release_manifest_invalid"));
    EXPECT_TRUE(SelectDesiredRelease(badVersion, false).error().is("native_release_version_invalid"));

    std::string pointer = paths()->file("desired-release.json");
    std::string valid = R"({"executable":")" + good + R"(","releaseId":"2.0.0"})";
    std::ofstream(pointer) << valid << std::string(65537 - valid.size(), ' ');
    EXPECT_TRUE(GetDesiredRelease().error().is("native_release_pointer_invalid"));
    EXPECT_TRUE(SelectDesiredRelease(good, false).error().is("native_release_pointer_invalid"));
    std::ofstream(pointer) << valid << std::string(65536 - valid.size(), ' ');
    EXPECT_TRUE(GetDesiredRelease());
    for (std::string bad : {R"({"executable":"rel/nimbra","releaseId":"2.0.0"})", R"({"executable":"/x"})", "[1]"}) {
        std::ofstream(pointer) << bad;
        EXPECT_TRUE(GetDesiredRelease().error().is("native_release_pointer_invalid")) << bad;
    }
    // Member names match without regard to case; unknown members are ignored.
    std::ofstream(pointer) << R"({"EXECUTABLE":")" << good << R"(","releaseid":"2.0.0","note":true})";
    EXPECT_EQ(GetDesiredRelease()->executable, good);
}

TEST(DesiredRelease, DecoratesTheStatusWithTheSwitchState) {
    testing::TempHome home;
    std::string selected = makeRelease(home.path(), "sel", "3.1.0");
    std::string copy = makeRelease(home.path(), "copy", "3.1.0");
    Info running;
    running.executable = selected;
    running.releaseId = "3.1.0";

    Info plain = decorateRelease(running);
    EXPECT_EQ(plain.switchState, "");
    EXPECT_EQ(plain.installedReleaseId, "");

    ASSERT_TRUE(SelectDesiredRelease(selected, false));
    Info current = decorateRelease(running);
    EXPECT_EQ(current.switchState, "current");
    EXPECT_EQ(current.installedExecutable, selected);
    EXPECT_EQ(current.pendingReleaseId, "");

    Info other = running;
    other.executable = copy;  // same release, another copy
    Info restart = decorateRelease(other);
    EXPECT_EQ(restart.switchState, "restart-required");
    EXPECT_EQ(restart.pendingExecutable, selected);
    EXPECT_EQ(restart.pendingReleaseId, "3.1.0");

    fs::remove(selected);
    Info gone = decorateRelease(running);
    EXPECT_EQ(gone.switchState, "unavailable");
    EXPECT_EQ(gone.releaseIssue, "native_release_pointer_unavailable");
    EXPECT_TRUE(selectedExecutable("/fallback").error().is("native_release_pointer_unavailable"));

    std::ofstream(paths()->file("desired-release.json")) << "{";
    Info broken = decorateRelease(running);
    EXPECT_EQ(broken.switchState, "unavailable");
    EXPECT_EQ(broken.releaseIssue, "native_release_pointer_invalid");
}

TEST(UpdateLock, IsExclusiveAndWaitedFor) {
    testing::TempHome home;
    auto held = LockUpdate();
    ASSERT_TRUE(held) << held.error().text();
    auto second = LockUpdate();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is("native_update_in_progress"));

    std::thread releaser([&] {
        std::this_thread::sleep_for(150ms);
        held->release();
    });
    auto waited = WaitUpdate(Context::background());
    releaser.join();
    EXPECT_TRUE(waited && waited->held());

    Context cancelled = Context::background();
    cancelled.cancel();
    EXPECT_EQ(WaitUpdate(cancelled).error().text(), "context canceled");
}

}  // namespace
}  // namespace nimbra::nativebridge
