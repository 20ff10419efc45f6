// The set-up preview's checks, the website origin, the connection file's name
// and the local identity preparation of OpenCode, on private directories.
#include "native/installation/installation_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "native/choice/choice_scope.h"
#include "native/installation/installation_test_support.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"
#include "native/installation/installation.h"
#include "privateplace/place_cases_test_support.h"

namespace nimbra::native {
namespace {

using test::InstallationTest;
using test::ReleaseFixture;

std::string code(const auto& result) { return result ? std::string() : std::string(result.error().code()); }

TEST(InstallationWebsiteOrigin, KeepsTheBareLowerCaseOrigin) {
    struct Case {
        std::string website, origin;  // origin empty: setup_website_invalid
    };
    const Case cases[] = {
        {"https://www.example", "https://www.example"},
        {"HTTPS://WWW.Example.COM:443/path/x?q=1#f", "https://www.example.com"},
        {"https://www.example:8443/", "https://www.example:8443"},
        {"https://www.example./a", "https://www.example."},
        {"https://[::1]:9443/x", "https://[::1]:9443"},
        {"https://127.0.0.1:1", "https://127.0.0.1:1"},
        {"http://www.example", ""},
        {"ftp://www.example", ""},
        {"https://user@www.example", ""},
        {"https://user:secret@www.example", ""},
        {"https://@www.example", ""},
        {"https://", ""},
        {"https:///path", ""},
        {"https:/www.example", ""},
        {"https:\\\\www.example", ""},
        {"www.example", ""},
        {"", ""},
        {"not a url", ""},
        {"https://www.example:99999", ""},
    };
    for (const Case& c : cases) {
        auto origin = InstallationWebsiteOrigin(c.website);
        if (c.origin.empty()) {
            ASSERT_FALSE(origin) << c.website << " gave " << *origin;
            EXPECT_TRUE(origin.error().is("setup_website_invalid")) << c.website;
            EXPECT_EQ(origin.error().status(), 409);
        } else {
            ASSERT_TRUE(origin) << c.website << ": " << origin.error().text();
            EXPECT_EQ(*origin, c.origin) << c.website;
        }
    }
}

// The shared table of places: a release root below folders and links of
// others, as setup checks it before it writes anything.
TEST(ReleaseRoot, IsJudgedAsTheSharedTableOfPlacesSays) {
    privateplace::test::judgePlaceCases("release", [](const std::string& root) -> std::optional<std::string> {
        auto r = checkReleaseRoot(root);
        if (r) return std::nullopt;
        EXPECT_EQ(r.error().code(), "native_release_root_not_private") << r.error().text();
        EXPECT_NE(r.error().text().find("set XDG_DATA_HOME to a folder of your own"), std::string::npos);
        return r.error().text();
    });
}

TEST(SetupConnectionPath, NamesTheFileByEndpointAndDataDirectory) {
    EXPECT_EQ(setupConnectionPath("/c", "https://api.nimbra.test", "/srv/data"),
              "/c/connections/service-b8fe789f2e2618bf.json");
    // Leading zeros of the key are kept; another data directory is another file.
    EXPECT_EQ(setupConnectionPath("/c/", "https://api.nimbra.test", "/srv/data-154"),
              "/c/connections/service-000e0bcbc36bff4d.json");
}

class SetupPreview : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        fx_.emplace();
        fx_->standard();
    }

    NativeInstallationInput input(const std::string& host = "cursor") const {
        return {.host = host,
                .dataDirectory = fx_->data(),
                .destination = fx_->client(),
                .packageDirectory = fx_->package(),
                .localOnly = true};
    }
    // No client: every preview here must end before the network; the
    // website below is a closed loopback port that would say so.
    static ServiceConfigurationOptions offline() { return {}; }

    std::optional<ReleaseFixture> fx_;
};

TEST_F(SetupPreview, ChecksEveryInputBeforeTheNetwork) {
    struct Case {
        std::string name;
        std::function<void(NativeInstallationInput&)> change;
        std::string code;
    };
    const Case cases[] = {
        {"windsurf", [](auto& i) { i.host = "windsurf"; }, "setup_host_invalid"},
        {"upper-case id", [](auto& i) { i.host = "Cursor"; }, "setup_host_invalid"},
        {"relative data", [](auto& i) { i.dataDirectory = "data"; }, "setup_path_invalid"},
        {"relative root", [](auto& i) { i.destination = "client"; }, "setup_path_invalid"},
        {"relative package", [](auto& i) { i.packageDirectory = "pkg"; }, "setup_path_invalid"},
        {"data is the root", [this](auto& i) { i.destination = fx_->data() + "/"; }, "setup_path_invalid"},
        {"subject", [](auto& i) { i.subjectType = "team"; }, "setup_subject_type_invalid"},
        {"no package", [this](auto& i) { i.packageDirectory = fx_->root(); }, ""},
        {"website and local-only", [](auto& i) { i.website = "https://www.example"; }, "setup_configuration_conflict"},
        {"bad website", [](auto& i) { i.localOnly = false, i.website = "http://127.0.0.1:1"; }, "setup_website_invalid"},
        // OpenCode: its directory must be absolute and the package must hold
        // opencode.js, both found before any request.
        {"opencode relative", [](auto& i) { i.host = "opencode", i.openCodeConfigDirectory = "oc"; },
         "setup_path_invalid"},
        {"opencode without module",
         [this](auto& i) {
             i.host = "opencode", i.openCodeConfigDirectory = fx_->root() + "/oc", i.localOnly = false,
             i.website = "https://127.0.0.1:1";
         },
         "enoent"},
    };
    for (const Case& c : cases) {
        auto in = input();
        c.change(in);
        auto plan = PreviewNativeInstallation(Context::background(), offline(), in);
        ASSERT_FALSE(plan) << c.name;
        if (c.code == "enoent") {
            EXPECT_TRUE(hostErrno(plan.error(), ENOENT)) << c.name << ": " << plan.error().text();
        } else if (!c.code.empty()) {
            EXPECT_EQ(code(plan), c.code) << c.name;
            EXPECT_EQ(plan.error().status(), 409) << c.name;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(fx_->client() + "/connections"));
}

TEST_F(SetupPreview, PlansALocalOnlyInstallationWithoutTheNetwork) {
    for (const auto& [host, label] : std::vector<std::pair<std::string, std::string>>{
             {"github-copilot", "GitHub Copilot（VS Code）"}, {"trae-desktop", "TRAE / TraeWork"}}) {
        auto plan = PreviewNativeInstallation(Context::background(), offline(), input(host));
        ASSERT_TRUE(plan) << plan.error().text();
        EXPECT_EQ(*protocol::Encode(*plan),
                  R"({"localOnly":true,"website":"","endpoint":"","operator":null,"host":")" + label +
                      R"(","dataDirectory":")" + fx_->data() + R"(","destination":")" + fx_->client() +
                      R"(","publicFingerprints":[],"hostConfigDirectory":null,"normalStartupConfigured":false,)"
                      R"("subjectType":"person"})");
    }
    // Nothing was written into the data directory.
    EXPECT_TRUE(std::filesystem::is_empty(fx_->data()));
}

TEST_F(SetupPreview, ChecksTheOpenCodeDirectory) {
    fx_->file("opencode.js", "export default {};\n");
    fx_->manifest();
    const std::string directory = fx_->root() + "/opencode";
    auto in = input("opencode");
    in.openCodeConfigDirectory = directory;
    in.defaultOpenCodeConfigDirectory = directory + "/";
    // Not there yet: passes, and OpenCode reads it without extra environment.
    auto plan = PreviewNativeInstallation(Context::background(), offline(), in);
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->hostConfigDirectory, directory);
    EXPECT_TRUE(plan->normalStartupConfigured);
    in.defaultOpenCodeConfigDirectory = fx_->root() + "/elsewhere";
    EXPECT_FALSE(PreviewNativeInstallation(Context::background(), offline(), in)->normalStartupConfigured);

    // A link to a directory, or a file, is refused.
    std::filesystem::create_directories(fx_->root() + "/real");
    std::filesystem::create_directory_symlink(fx_->root() + "/real", directory);
    EXPECT_EQ(code(PreviewNativeInstallation(Context::background(), offline(), in)), "setup_opencode_config_conflict");
    std::filesystem::remove(directory);
    test::writeFileMode(directory, "x");
    EXPECT_EQ(code(PreviewNativeInstallation(Context::background(), offline(), in)), "setup_opencode_config_conflict");
}

class PrepareLocal : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        store_.emplace(*NewStore(dir_.path(), ""));
    }
    std::string preparationFile() const { return dir_ / std::string(kOpenCodePreparationFile); }
    Result<protocol::OrderedObject> prepare(const std::optional<ChoiceScope>& given = std::nullopt) {
        ChoiceScope scope = given ? *given : *choiceScope(Context::background(), *store_);
        return installationPrepareLocal(Context::background(), *store_, "organization", std::nullopt, scope);
    }

    test::TempDir dir_;
    std::optional<Store> store_;
};

TEST_F(PrepareLocal, CreatesTheIdentityOnceAndRecordsThePreparation) {
    auto first = prepare();
    ASSERT_TRUE(first) << first.error().text();
    const std::string owner = *Owner(Context::background(), *store_);
    ASSERT_FALSE(owner.empty());
    EXPECT_EQ(*protocol::Encode(protocol::Value(*first)),
              R"({"created":true,"identity":")" + owner +
                  R"(","subjectType":"organization","existingIdentityPreserved":false})");
    EXPECT_FALSE(OpenCodePreparationStatus(Context::background(), *store_)->deferred);
    EXPECT_EQ(test::readFile(preparationFile()), "{\"deferred\":false,\"version\":1}\n");

    // An existing identity: nothing is written.
    std::filesystem::remove(preparationFile());
    auto again = prepare();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*protocol::Encode(protocol::Value(*again)),
              R"({"created":false,"identity":")" + owner +
                  R"(","subjectType":"organization","existingIdentityPreserved":true})");
    EXPECT_FALSE(std::filesystem::exists(preparationFile()));
}

TEST_F(PrepareLocal, RefusesAMovedScopeAndAnUnfinishedInitialization) {
    const ChoiceScope scope = *choiceScope(Context::background(), *store_);
    ChoiceScope moved = scope;
    moved.Revision += 1;
    EXPECT_EQ(code(prepare(moved)), "native_choice_binding_changed");
    EXPECT_FALSE(std::filesystem::exists(preparationFile()));

    test::writeFileMode(dir_ / std::string(kInitializationJournal), "{}");
    EXPECT_EQ(code(prepare(scope)), "local_work_identity_recovery_required");
    EXPECT_FALSE(std::filesystem::exists(preparationFile()));
}

}  // namespace
}  // namespace nimbra::native
