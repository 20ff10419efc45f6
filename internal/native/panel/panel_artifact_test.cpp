// Loading the panels' page: the manifest must name exactly the page beside it.
#include "native/panel/panel_artifact.h"

#include <gtest/gtest.h>

#include "identityformat/sign.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

class Artifact : public ::testing::Test {
protected:
    void write(const std::string& html, int version = 1, std::string digest = {}, std::string uri = {}) {
        if (digest.empty()) digest = identityformat::Digest(html);
        if (uri.empty()) uri = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html";
        test::writeFile(dir_ / "panel.html", html);
        test::writeFile(dir_ / "manifest.json", R"({"schemaVersion":)" + std::to_string(version) + R"(,"uri":")" + uri +
                                                    R"(","sha256":")" + digest + R"("})");
    }
    test::TempDir dir_;
};

TEST_F(Artifact, LoadsAPageItsManifestNames) {
    write("<p>panel</p>");
    auto artifact = LoadInteractionArtifact(dir_.path());
    ASSERT_TRUE(artifact) << artifact.error().text();
    EXPECT_TRUE(artifact->valid());
    EXPECT_EQ(artifact->HTML, "<p>panel</p>");
    EXPECT_EQ(artifact->URI, "ui://nimbra/compact/" + identityformat::Digest("<p>panel</p>").substr(0, 24) + ".html");
}

TEST_F(Artifact, RefusesAManifestThatDoesNotNameThePage) {
    const std::string digest = identityformat::Digest("<p>other</p>");
    std::string upper = identityformat::Digest("<p>panel</p>");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        int version;
        std::string digest;
        std::string uri;
    };
    const Case cases[] = {
        {"version 2", 2, "", ""},
        {"digest of another page", 1, digest, ""},
        {"upper-case digest", 1, upper,
         "ui://nimbra/compact/" + identityformat::Digest("<p>panel</p>").substr(0, 24) + ".html"},
        {"another address", 1, "", "ui://nimbra/compact/panel.html"},
    };
    for (const auto& c : cases) {
        write("<p>panel</p>", c.version, c.digest, c.uri);
        auto artifact = LoadInteractionArtifact(dir_.path());
        ASSERT_FALSE(artifact) << c.name;
        EXPECT_EQ(artifact.error().code(), "panel_artifact_changed") << c.name;
        EXPECT_EQ(artifact.error().status(), 409);
    }
}

TEST_F(Artifact, NeedsAnAbsoluteDirectoryWithBothFiles) {
    EXPECT_EQ(LoadInteractionArtifact("").error().code(), "panel_artifact_required");
    EXPECT_EQ(LoadInteractionArtifact("dist").error().code(), "panel_artifact_required");
    test::writeFile(dir_ / "manifest.json", R"({"schemaVersion":1,"uri":"u","sha256":"s"})");
    EXPECT_FALSE(LoadInteractionArtifact(dir_.path()));
}

// A build tool's extra members or a differently cased name must not take the
// whole profile down; the digest and address still decide.
TEST_F(Artifact, ReadsTheManifestLeniently) {
    const std::string html = "<p>panel</p>";
    const std::string digest = identityformat::Digest(html);
    const std::string uri = "ui://nimbra/compact/" + digest.substr(0, 24) + ".html";
    test::writeFile(dir_ / "panel.html", html);
    struct Case {
        const char* name;
        std::string manifest;
        const char* code;  // empty: loads
    };
    const Case cases[] = {
        {"extra member", R"({"schemaVersion":1,"uri":")" + uri + R"(","sha256":")" + digest + R"(","builtAt":"2026-12-27"})", ""},
        {"names in another case", R"({"SchemaVersion":1,"URI":")" + uri + R"(","Sha256":")" + digest + R"("})", ""},
        {"extra member, wrong digest",
         R"({"schemaVersion":1,"uri":")" + uri + R"(","sha256":")" + identityformat::Digest("x") + R"(","builtAt":1})",
         "panel_artifact_changed"},
        {"missing digest", R"({"schemaVersion":1,"uri":")" + uri + R"("})", "panel_artifact_changed"},
        {"missing version", R"({"uri":")" + uri + R"(","sha256":")" + digest + R"("})", "panel_artifact_changed"},
        {"version as text", R"({"schemaVersion":"1","uri":")" + uri + R"(","sha256":")" + digest + R"("})",
         "invalid_request"},
        {"not an object", R"([1])", "invalid_request"},
    };
    for (const auto& c : cases) {
        test::writeFile(dir_ / "manifest.json", c.manifest);
        auto artifact = LoadInteractionArtifact(dir_.path());
        if (std::string(c.code).empty()) {
            ASSERT_TRUE(artifact) << c.name << ": " << artifact.error().text();
            EXPECT_EQ(artifact->URI, uri) << c.name;
            EXPECT_TRUE(artifact->valid()) << c.name;
        } else {
            ASSERT_FALSE(artifact) << c.name;
            EXPECT_EQ(artifact.error().code(), c.code) << c.name;
        }
    }
}

}  // namespace
}  // namespace nimbra::native
