#include "native/host/host_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/host/host_files.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;

class HostCopyTree : public ::testing::Test {
protected:
    void SetUp() override {
        test::writeFile(dir / "src/a.txt", "a");
        test::writeFile(dir / "src/bin/run", "#!/bin/sh\n");
        ::chmod((dir / "src/bin/run").c_str(), 0755);
        ::chmod((dir / "src/bin").c_str(), 0755);
        test::writeFile(dir / "src/.mcp.json", "{}");
    }
    Result<void> copy(const std::string& to, const std::vector<std::string>& excluded = {}) {
        return hostCopyTree(Context::background(), dir / "src", to, excluded);
    }
    test::TempDir dir;
};

TEST_F(HostCopyTree, CopiesFilesWithTheirModesAndDirectoriesPrivate) {
    mode_t old = ::umask(022);
    auto r = copy(dir / "out");
    ::umask(old);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(test::readFile(dir / "out/a.txt"), "a");
    EXPECT_EQ(test::fileMode(dir / "out/bin/run"), 0755);
    EXPECT_EQ(test::fileMode(dir / "out/bin"), 0700);
    EXPECT_EQ(test::fileMode(dir / "out"), 0700);
    EXPECT_TRUE(fs::exists(dir / "out/.mcp.json"));

    ::chmod((dir / "src/bin/run").c_str(), 04755);
    ASSERT_TRUE(copy(dir / "setid"));
    EXPECT_EQ(test::fileMode(dir / "setid/bin/run"), 0755);
}

TEST_F(HostCopyTree, ExcludedPathsAreLeftOut) {
    ASSERT_TRUE(copy(dir / "out", {".mcp.json", "bin"}));
    EXPECT_FALSE(fs::exists(dir / "out/.mcp.json"));
    // An excluded directory is still entered; what is below it is copied.
    EXPECT_TRUE(fs::exists(dir / "out/bin/run"));
    EXPECT_TRUE(fs::exists(dir / "out/a.txt"));
}

TEST_F(HostCopyTree, StopsWhenTheContextEnds) {
    auto ctx = Context::background();
    ctx.cancel();
    EXPECT_FALSE(hostCopyTree(ctx, dir / "src", dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(HostFileDigest, StreamsLargeFiles) {
    test::TempDir dir;
    std::string big(300 * 1024 + 7, 'x');
    test::writeFile(dir / "big", big);
    auto digest = hostFileDigest(dir / "big");
    ASSERT_TRUE(digest);
    EXPECT_EQ(hostHex(*digest), identityformat::Digest(big));
}

}  // namespace
}  // namespace nimbra::native
