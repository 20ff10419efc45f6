// Staging from the loopback release site in-process, where the clock is the
// test's: the time boundaries of the key period and the manifest, and what an
// archive unpacks to.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cmd/nimbra/update_download.h"
#include "cmd/nimbra/update_test_support.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::TempDirectory;

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

class UpdateStaging : public ::testing::Test {
protected:
    UpdateStaging() {
        testing::writeFile(files_.path() + "/nimbra", "#!/bin/sh\n");
        ::chmod((files_.path() + "/nimbra").c_str(), 0755);
        testing::writeFile(files_.path() + "/skills/nimbra/SKILL.md", "skill\n");
        archive_ = testing::tarFiles(files_.path(), {"./nimbra", "skills/nimbra/SKILL.md"});
    }

    // Publishes the archive with a key period and a manifest window, then stages at now.
    Result<void> stageWith(int64_t notBefore, int64_t notAfter, int64_t issuedAt, int64_t expiresAt, int64_t now) {
        site_.clear();
        testing::publishRelease(site_, "2.0.0", archive_, kNow);
        site_.serve("/releases/keys.json",
                    *protocol::Encode(testing::keyDocument(site_.origin(), notBefore, notAfter)));
        const std::string report = R"({"accepted":true})";
        auto manifest = testing::releaseManifest(site_.origin(), "2.0.0", archive_, report, issuedAt, expiresAt);
        site_.serve("/downloads/native/2.0.0/" + updateArchiveName("2.0.0") + ".jws",
                    testing::signRelease(testing::releaseHeader(), *protocol::Encode(manifest)));
        TempDirectory staging("nimbra-verified-update-test-");
        return site_.source([now] { return now; }).stage(Context::background(), "2.0.0", staging.path());
    }

    static std::string code(const Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }

    TempDirectory files_{"nimbra-update-files-"};
    std::string archive_;
    testing::ReleaseSite site_;
};

TEST_F(UpdateStaging, KeyPeriodAndManifestWindowBoundaries) {
    const std::string key = "native_update_signing_key_unavailable";
    const std::string manifest = "native_update_signed_release_invalid";
    struct Case {
        std::string name;
        int64_t notBefore, notAfter, issuedAt, expiresAt, now;
        std::string code;
    } cases[] = {
        {"now at notBefore", kNow, kNow + 90 * kDay, kNow, kNow + kDay, kNow, "ok"},
        {"now at notAfter", kNow - kDay, kNow, kNow - 60, kNow + 60, kNow, key},
        {"now at issuedAt", kNow - kDay, kNow + 90 * kDay, kNow, kNow + kDay, kNow, "ok"},
        {"now at expiresAt", kNow - kDay, kNow + 90 * kDay, kNow - kDay, kNow, kNow, manifest},
        {"window of exactly 30 days", kNow - kDay, kNow + 90 * kDay, kNow - 60, kNow - 60 + 2592000, kNow, "ok"},
        {"window of 30 days and a second", kNow - kDay, kNow + 90 * kDay, kNow - 60, kNow - 60 + 2592001, kNow,
         manifest},
        {"expiry after the key period", kNow - kDay, kNow + 3600, kNow - 60, kNow + 3601, kNow, manifest},
        {"issued before the key period", kNow - 60, kNow + 90 * kDay, kNow - 61, kNow + kDay, kNow, manifest},
        {"issued in the future", kNow - kDay, kNow + 90 * kDay, kNow + 1, kNow + kDay, kNow, manifest},
    };
    for (const Case& c : cases)
        EXPECT_EQ(code(stageWith(c.notBefore, c.notAfter, c.issuedAt, c.expiresAt, c.now)), c.code) << c.name;
}

TEST_F(UpdateStaging, DocumentsIgnoreUnknownMembersAndTheCaseOfNames) {
    const std::string origin = site_.origin();
    auto keys = testing::keyDocument(origin, kNow - kDay, kNow + kDay);
    keys.object()["comment"] = "rotated yearly";
    auto period = keys.object()["validity"].array().front().object();
    protocol::Value notBefore = period["notBefore"];
    period["NotBefore"] = notBefore;
    period.erase("notBefore");
    keys.object()["validity"].array().front() = protocol::Value(period);
    auto manifest = testing::releaseManifest(origin, "2.0.0", archive_, R"({"accepted":true})", kNow - 60, kNow + 60);
    manifest.object()["notes"] = protocol::Value(protocol::Array{});
    protocol::Value purpose = manifest.object()["purpose"];
    manifest.object()["Purpose"] = purpose;
    manifest.object().erase("purpose");
    testing::publishRelease(site_, "2.0.0", archive_, kNow);
    site_.serve("/releases/keys.json", *protocol::Encode(keys));
    site_.serve("/downloads/native/2.0.0/" + updateArchiveName("2.0.0") + ".jws",
                testing::signRelease(testing::releaseHeader(), *protocol::Encode(manifest)));
    TempDirectory staging("nimbra-verified-update-test-");
    auto source = site_.source([] { return kNow; });
    auto staged = source.stage(Context::background(), "2.0.0", staging.path());
    EXPECT_EQ(code(staged), "ok");

    struct Index {
        std::string body;
        std::string version;
        std::string code;
    } indexes[] = {
        {R"({"CURRENTNATIVECLIENT":{"Version":"3.1.4"},"web":"x"})", "3.1.4", "ok"},
        {R"({})", "", "native_update_version_invalid"},
        {R"({"currentNativeClient":{"version":"3.1"}})", "3.1", "native_update_version_invalid"},
        {R"(null)", "", "native_update_index_invalid"},
        {R"({"currentNativeClient":{"version":3}})", "", "native_update_index_invalid"},
    };
    for (const Index& index : indexes) {
        site_.serve("/release.json", index.body);
        auto latest = source.latest(Context::background());
        EXPECT_EQ(latest.version, index.version) << index.body;
        EXPECT_EQ(code(latest.status), index.code) << index.body;
    }
}

TEST_F(UpdateStaging, UnpacksFilesWithOwnerOnlyModes) {
    TempDirectory staging("nimbra-verified-update-test-");
    testing::publishRelease(site_, "2.0.0", archive_, kNow);
    auto staged = site_.source([] { return kNow; }).stage(Context::background(), "2.0.0", staging.path());
    ASSERT_TRUE(staged) << staged.error().text();
    struct stat st {};
    ASSERT_EQ(::stat((staging.path() + "/nimbra").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((staging.path() + "/skills/nimbra/SKILL.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((staging.path() + "/skills").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(testing::readFile(staging.path() + "/skills/nimbra/SKILL.md"), "skill\n");
    const std::vector<std::string> asked = {
        "/releases/keys.json", "/downloads/native/2.0.0/nimbra-native-cpp-2.0.0-linux-amd64.tgz.jws",
        "/downloads/native/2.0.0/nimbra-native-cpp-2.0.0-linux-amd64.tgz.report.json",
        "/downloads/native/2.0.0/nimbra-native-cpp-2.0.0-linux-amd64.tgz"};
    EXPECT_EQ(site_.requests(), asked);
}

TEST_F(UpdateStaging, ARepeatedNameOrAPlainTarIsRefusedByTheFileSystemOrTheReader) {
    TempDirectory staging("nimbra-verified-update-test-");
    EXPECT_FALSE(extractUpdate(testing::tarFiles(files_.path(), {"nimbra", "nimbra"}), staging.path()));
    EXPECT_FALSE(extractUpdate("not gzip at all", staging.path()));
    EXPECT_FALSE(extractUpdate(archive_.substr(0, archive_.size() / 2), staging.path()));
}

TEST_F(UpdateStaging, TheManifestNeedsThePinnedKeyId) {
    auto key = identityformat::DecodeBase64URL(testing::testSigningKey());
    identityformat::PublicKey pinned{};
    std::copy(key->begin(), key->end(), pinned.begin());
    const std::string payload =
        *protocol::Encode(testing::releaseManifest("https://release.test", "2.0.0", archive_, "r", kNow, kNow + kDay));
    const std::string jws = testing::signRelease(testing::releaseHeader(), payload);
    EXPECT_TRUE(decodeUpdateManifest("  " + jws + "\n", pinned, testing::kTestKeyId));
    auto other = decodeUpdateManifest(jws, pinned, "another-key");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "native_update_signature_invalid");
    // A repeated member is a fourth member, whichever value the parser keeps.
    const std::string repeated = testing::signRelease(
        R"({"alg":"none","alg":"EdDSA","typ":"nimbra-release+jws","kid":"nimbra-test-release"})", payload);
    auto twice = decodeUpdateManifest(repeated, pinned, testing::kTestKeyId);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().code(), "native_update_signature_invalid");
    auto extra = decodeUpdateManifest(jws + ".x", pinned, testing::kTestKeyId);
    ASSERT_FALSE(extra);
    EXPECT_EQ(extra.error().code(), "native_update_signature_invalid");
}

}  // namespace
}  // namespace nimbra::cli
