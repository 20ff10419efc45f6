#include "cmd/nimbra/update_version.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "nativebridge/sysutil.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-version-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    void manifest(const std::string& text) const { std::ofstream(path + "/native-v2.json", std::ios::binary) << text; }
};

TEST(UpdateVersion, ThreeCanonicalNumbers) {
    const std::pair<const char*, nativebridge::ReleaseVersion> good[] = {
        {"0.0.0", {0, 0, 0}}, {"4294967295.1.2", {4294967295u, 1, 2}}, {"1.10.0", {1, 10, 0}}};
    for (const auto& [text, want] : good) {
        auto v = updateVersion(text);
        ASSERT_TRUE(v) << text;
        EXPECT_EQ(*v, want) << text;
    }
    for (const char* text : {"1.2", "1.2.3.4", "01.2.3", "+1.2.3", "1.2.x", "4294967296.0.0", "", "1..2", "1.2.3 ",
                             " 1.2.3", "-1.2.3", "1.2.03", "v1.2.3", "1.2.3-rc"}) {
        auto v = updateVersion(text);
        ASSERT_FALSE(v) << text;
        EXPECT_TRUE(v.error().is("native_update_version_invalid")) << text;
        EXPECT_EQ(v.error().status(), 409);
    }
}

TEST(UpdateVersion, ComparesNumericallyPartByPart) {
    const std::tuple<const char*, const char*, int> cases[] = {
        {"1.10.0", "1.9.9", 1}, {"2.0.0", "1.99.99", 1}, {"1.2.3", "1.2.3", 0}, {"0.0.1", "0.1.0", -1},
        {"4294967295.0.0", "4294967294.9.9", 1},
    };
    for (const auto& [left, right, want] : cases) {
        EXPECT_EQ(compareUpdateVersions(left, right).value(), want) << left << " " << right;
        EXPECT_EQ(compareUpdateVersions(right, left).value(), -want) << left << " " << right;
    }
    EXPECT_TRUE(compareUpdateVersions("1.2", "1.2.3").error().is("native_update_version_invalid"));
    EXPECT_TRUE(compareUpdateVersions("1.2.3", "1.2").error().is("native_update_version_invalid"));
}

TEST(UpdatePackageVersion, ReadsTheReleaseIdOfAPackage) {
    Directory dir;
    auto missing = updatePackageVersion(dir.path);
    ASSERT_FALSE(missing.status);
    EXPECT_TRUE(nativebridge::hasErrno(missing.status.error(), ENOENT));
    EXPECT_EQ(missing.version, "");

    dir.manifest(R"({"releaseId":"1.4.0","kind":"x"})");
    auto good = updatePackageVersion(dir.path);
    EXPECT_TRUE(good.status);
    EXPECT_EQ(good.version, "1.4.0");

    dir.manifest(R"({"releaseId":"1.4"})");
    auto bad = updatePackageVersion(dir.path);
    ASSERT_FALSE(bad.status);
    EXPECT_TRUE(bad.status.error().is("native_update_version_invalid"));
    EXPECT_EQ(bad.version, "1.4");

    for (const std::string& text : {std::string("not json"), std::string(R"({"releaseId":1})"), std::string("[]")}) {
        dir.manifest(text);
        auto r = updatePackageVersion(dir.path);
        ASSERT_FALSE(r.status) << text;
        EXPECT_TRUE(r.status.error().is("native_update_version_invalid")) << text;
        EXPECT_EQ(r.version, "") << text;
    }

    // Exactly 1 MiB is read; one byte more is refused without decoding.
    std::string head = R"({"releaseId":"1.4.0"})";
    dir.manifest(head + std::string(1048576 - head.size(), ' '));
    EXPECT_EQ(updatePackageVersion(dir.path).version, "1.4.0");
    dir.manifest(head + std::string(1048577 - head.size(), ' '));
    auto large = updatePackageVersion(dir.path);
    ASSERT_FALSE(large.status);
    EXPECT_TRUE(large.status.error().is("native_update_version_invalid"));
}

}  // namespace
}  // namespace nimbra::cli
