// Preview and install of the OpenCode configuration on fixture directories of
// both layouts.
#include "native/installation/installation_opencode_configuration.h"

#include <filesystem>

#include "native/host/host_configuration_jsonc.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::string code(const fault::Error& e) { return std::string(e.code()); }
std::string encode(const protocol::Value& value) { return *protocol::Encode(value); }
const Context& ctx() {
    static const Context background = Context::background();
    return background;
}

class OpenCodeConfigurationTest : public InstallationTest {
public:
    OpenCodeConfigurationTest() {
        release_.standard();
        for (const char* name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
            release_.file(name, "export default {};\n");
    }

    std::string directory() const { return dir_ / "opencode"; }
    std::string path(const std::string& name) const { return directory() + "/" + name; }

    HostConfigurationInput input(const std::string& layout, const std::string& package = "") const {
        HostConfigurationInput in;
        in.openCodeLayout = layout;
        in.localOnly = true;
        in.packageDirectory = package.empty() ? release_.package() : package;
        in.dataDirectory = release_.data();
        return in;
    }

    // The record an installation of in makes.
    ManagedNativeRecord record(const HostConfigurationInput& in) const {
        ManagedNativeRecord r;
        r.host = "opencode";
        r.openCodeLayout = in.openCodeLayout.empty() ? "v1" : in.openCodeLayout;
        r.dataDirectory = in.dataDirectory;
        r.localOnly = in.localOnly;
        r.hostConfigPath = directory();
        r.releaseDirectory = in.packageDirectory;
        r.managedSpec = **managedOpenCodeSpec(r);
        return r;
    }

    Result<protocol::Value> install(const HostConfigurationInput& in) {
        auto plan = PreviewOpenCodeConfiguration(ctx(), directory(), in);
        if (!plan) return std::unexpected(std::move(plan).error());
        return InstallOpenCodeConfigurationReviewed(ctx(), &*plan, true);
    }

    protocol::Value parsed(const std::string& name) const {
        return protocol::Value(*hostConfigurationObject(readFile(path(name))));
    }

    std::map<std::string, std::string> snapshot() const {
        std::map<std::string, std::string> files;
        if (!fs::exists(directory())) return files;
        for (const auto& entry : fs::recursive_directory_iterator(directory()))
            if (entry.is_regular_file()) files[entry.path().string()] = readFile(entry.path().string());
        return files;
    }

    ReleaseFixture release_;
    TempDir dir_;
};

TEST_F(OpenCodeConfigurationTest, AnEmptyDirectoryGetsTheWholeInstallationOfEitherLayout) {
    for (const std::string layout : {"", "v1", "v2"}) {
        SCOPED_TRACE(layout);
        fs::remove_all(directory());
        const auto in = input(layout);
        const auto r = record(in);
        auto plan = *PreviewOpenCodeConfiguration(ctx(), directory() + "/", in);
        EXPECT_FALSE(fs::exists(directory())) << "the preview writes nothing";
        EXPECT_EQ(plan.directory, directory());
        EXPECT_EQ(plan.skillsPath, release_.package() + "/skills");
        EXPECT_EQ(code(InstallOpenCodeConfigurationReviewed(ctx(), &plan, false).error()),
                  "setup_installation_choice_required");
        EXPECT_EQ(code(InstallOpenCodeConfigurationReviewed(ctx(), nullptr, true).error()),
                  "setup_installation_choice_required");
        auto result = *InstallOpenCodeConfigurationReviewed(ctx(), &plan, true);
        EXPECT_EQ(encode(result), R"({"actualSettingsModified":true,"directory":")" + directory() +
                                      R"(","plugin":")" + plan.plugin + R"("})");

        const auto paths = managedOpenCodePaths(r);
        const protocol::Value config = parsed("opencode.json");
        EXPECT_EQ(config.find("$schema"), nullptr);
        EXPECT_FALSE(fs::exists(path("cli.json")));
        if (layout == "v2") {
            EXPECT_EQ(*protocol::Encode(plan), R"({"directory":")" + directory() + R"(","plugin":")" +
                                                   path("nimbra-native/tui.js") + R"(","skillPath":")" +
                                                   plan.skillsPath + R"(","configurationFiles":[")" +
                                                   path("opencode.json") + R"("]})");
            EXPECT_EQ(encode(*config.find("mcp")->find("servers")->find("nimbra")), encode(*r.managedSpec));
            EXPECT_EQ(encode(*config.find("skills")), encode(protocol::Value(protocol::Array{plan.skillsPath})));
            EXPECT_EQ(encode(*config.find("plugins")), encode(protocol::Value(protocol::Array{paths.reference})));
            EXPECT_EQ(readFile(path("nimbra-native/package.json")), kOpenCodePluginPackage);
            EXPECT_FALSE(fs::exists(path("tui.json")));
        } else {
            // The module is a server plugin: listed where OpenCode 1.x loads
            // those, and no tui.json whose TUI would import it and never call it.
            EXPECT_EQ(plan.configurationFiles, (std::vector<std::string>{path("opencode.json")}));
            EXPECT_EQ(encode(*config.find("mcp")->find("nimbra")), encode(*r.managedSpec));
            EXPECT_EQ(encode(*config.find("skills")),
                      encode(protocol::Value(protocol::Object{{"paths", protocol::Array{plan.skillsPath}}})));
            EXPECT_EQ(encode(*config.find("plugin")), encode(protocol::Value(protocol::Array{paths.reference})));
            EXPECT_FALSE(fs::exists(path("tui.json")));
            EXPECT_FALSE(fs::exists(path("nimbra-native")));
        }
        EXPECT_TRUE(*managedNativeStateMatches(ctx(), r)) << "what the install writes is what the state check wants";

        // A second install over its own files (a repair) keeps the state.
        auto again = in;
        again.openCodePriorSpec = *r.managedSpec;
        again.openCodePriorLayout = r.openCodeLayout;
        ASSERT_TRUE(install(again).has_value());
        EXPECT_TRUE(*managedNativeStateMatches(ctx(), r));

        // And the removal takes all of it away again.
        ASSERT_TRUE(managedOpenCodeRemove(ctx(), r).has_value());
        EXPECT_TRUE(*managedNativeStateEmpty(ctx(), r));
        EXPECT_FALSE(fs::exists(path("nimbra-installation.json")));
    }
}

TEST_F(OpenCodeConfigurationTest, EditsKeepThePersonsTextAndFollowTheLayoutRules) {
    const std::string oldSkills = dir_ / "old-release/skills";
    const std::string oldReference = hostFileURL(path("nimbra-native"));
    struct Case {
        std::string name;
        std::string layout;
        std::map<std::string, std::string> files;
        std::string file;      // the file looked at afterwards
        std::string contains;  // a text it must hold
    } cases[] = {
        {"comments and a trailing comma survive", "v1",
         {{"opencode.jsonc", "// keep me\n{\n  \"theme\": \"dark\", /* and me */\n}\n"}},
         "opencode.jsonc", "// keep me\n{\n  \"theme\": \"dark\", /* and me */"},
        {"the exclusion entries place the reference", "v2", {{"opencode.json", R"({"plugins": ["a", "-*", "b"]})"}},
         "opencode.json", "\"a\",\n  \"" + hostFileURL(path("nimbra-native")) + "\",\n  \"-*\",\n  \"b\""},
        {"a previous reference in a list entry is replaced at its place", "v2",
         {{"opencode.json", R"({"plugins": ["a", [")" + oldReference + R"(", {"x": 1}], "b"]})"},
          {"nimbra-installation.json", R"({"plugin": ")" + oldReference + R"("})"}},
         "opencode.json", "\"a\",\n  \"" + oldReference + "\",\n  \"b\""},
        {"the previous skill path is replaced in place", "v1",
         {{"opencode.json", R"({"skills": {"paths": ["/x", ")" + oldSkills + R"(", "/y"]}})"},
          {"nimbra-installation.json", R"({"skillPath": ")" + oldSkills + R"("})"}},
         "opencode.json", "\"/x\",\n  \"" + release_.package() + "/skills\",\n  \"/y\""},
        {"a skills list becomes the first layout's object", "v1", {{"opencode.json", R"({"skills": ["/x"]})"}},
         "opencode.json", "\"skills\": {\n  \"paths\": [\n    \"/x\""},
        {"cli.json without plugins gains an empty list", "v2", {{"cli.json", "{}"}}, "cli.json", "\"plugins\": []"},
        {"an existing entry stays its own without a prior entry", "v2",
         {{"opencode.json", R"({"mcp": {"servers": {"nimbra": {"type": "remote", "url": "https://x.example"}}}})"}},
         "opencode.json", R"("nimbra": {"type": "remote", "url": "https://x.example"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        for (const auto& [name, text] : c.files) writeFile(path(name), text);
        auto result = install(input(c.layout));
        ASSERT_TRUE(result.has_value()) << result.error().text();
        EXPECT_NE(readFile(path(c.file)).find(c.contains), std::string::npos) << readFile(path(c.file));
    }

    // Both opencode.json and opencode.jsonc are edited, .json first.
    fs::remove_all(directory());
    writeFile(path("opencode.json"), "{}");
    writeFile(path("opencode.jsonc"), "{}");
    auto plan = *PreviewOpenCodeConfiguration(ctx(), directory(), input("v1"));
    EXPECT_EQ(plan.configurationFiles, (std::vector<std::string>{path("opencode.json"), path("opencode.jsonc")}));
}

// An earlier first-layout installation named the module in tui.json, where
// OpenCode 1.x's TUI imports it and never calls it: a repair moves the
// reference into opencode.json's server plugin list and leaves the person's
// own TUI plugins.
TEST_F(OpenCodeConfigurationTest, ARepairMovesAnEarlierTuiReferenceToTheServerPluginList) {
    const auto in = input("v1");
    const auto r = record(in);
    const auto paths = managedOpenCodePaths(r);
    ASSERT_TRUE(install(in).has_value());
    std::string text = readFile(path("opencode.json"));
    const auto listed = protocol::Value(protocol::Array{paths.reference});
    ASSERT_EQ(encode(*parsed("opencode.json").find("plugin")), encode(listed));
    writeFile(path("opencode.json"), *hostRemoveConfiguration(text, {"plugin"}));
    writeFile(path("tui.json"), "// mine\n{\"plugin\": [\"tui-theme\", \"" + paths.reference + "\"]}\n");
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), r)) << "the TUI never calls the module";

    auto repair = in;
    repair.openCodePriorSpec = *r.managedSpec;
    repair.openCodePriorLayout = "v1";
    ASSERT_TRUE(install(repair).has_value());
    EXPECT_EQ(encode(*parsed("opencode.json").find("plugin")), encode(listed));
    EXPECT_EQ(encode(*parsed("tui.json").find("plugin")), R"(["tui-theme"])");
    EXPECT_TRUE(readFile(path("tui.json")).starts_with("// mine\n"));
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), r));

    ASSERT_TRUE(managedOpenCodeRemove(ctx(), r).has_value());
    EXPECT_EQ(encode(*parsed("opencode.json").find("plugin")), "[]");
    EXPECT_EQ(encode(*parsed("tui.json").find("plugin")), R"(["tui-theme"])");
}

TEST_F(OpenCodeConfigurationTest, AFirstLayoutInstallationMovesToTheSecondKeepingItsSwitchedOffEntry) {
    const auto v1 = input("v1");
    ASSERT_TRUE(install(v1).has_value());
    const auto prior = record(v1);
    std::string text = readFile(path("opencode.json"));
    text.replace(text.find("\"enabled\": true"), 15, "\"enabled\": false");
    writeFile(path("opencode.json"), text);

    auto v2 = input("v2");
    v2.openCodePriorSpec = *prior.managedSpec;
    v2.openCodePriorLayout = "v1";
    ASSERT_TRUE(install(v2).has_value());
    const protocol::Value config = parsed("opencode.json");
    EXPECT_EQ(config.find("mcp")->find("nimbra"), nullptr);
    const protocol::Value* entry = config.find("mcp")->find("servers")->find("nimbra");
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->find("disabled")->asBool());
    EXPECT_EQ(entry->find("enabled"), nullptr);
    EXPECT_EQ(encode(*config.find("plugin")), "[]") << "the first layout's reference is gone";
    EXPECT_TRUE(fs::exists(path("nimbra-native.tui.mjs"))) << "the other layout's module stays";
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), record(v2)));
}

TEST_F(OpenCodeConfigurationTest, ThePreviewRefusesWhatTheSystemDidNotWrite) {
    const std::string moved = dir_ / "moved";
    struct Case {
        std::string name;
        std::function<void(OpenCodeConfigurationTest&)> setup;
        HostConfigurationInput in;
        std::string code;
    } cases[] = {
        {"a foreign tui.js on a first second-layout install",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("nimbra-native/tui.js"), "// mine\n"); }, input("v2"),
         "setup_host_config_conflict"},
        {"a foreign package file",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("nimbra-native/package.json"), "{}\n"); }, input("v2"),
         "setup_opencode_config_conflict"},
        {"the earlier package text without a second-layout prior",
         [](OpenCodeConfigurationTest& t) {
             writeFile(t.path("nimbra-native/package.json"), kOpenCodePluginPackageEarlier);
         },
         input("v2"), "setup_opencode_config_conflict"},
        {"a server module of a release that moved away",
         [moved](OpenCodeConfigurationTest& t) {
             auto old = t.input("v2", moved);
             writeFile(t.path("nimbra-native/server.js"), hostOpenCodeV2ServerPlugin(old));
             writeFile(t.path("nimbra-installation.json"), R"({"skillPath": ")" + moved + R"(/skills"})");
         },
         [&] {
             auto in = input("v2");
             in.openCodePriorLayout = "v2";
             return in;
         }(),
         "setup_host_config_conflict"},
        {"a foreign first-layout module after the second layout",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("nimbra-native.tui.mjs"), "// mine\n"); },
         [&] {
             auto in = input("v1");
             in.openCodePriorLayout = "v2";
             return in;
         }(),
         "setup_host_config_conflict"},
        {"a malformed configuration",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("opencode.jsonc"), "{\"mcp\": "); }, input("v1"),
         "setup_opencode_config_invalid"},
        {"a skills value of the wrong type",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("opencode.json"), R"({"skills": "x"})"); }, input("v1"),
         "setup_opencode_config_conflict"},
        {"a plugin list of the wrong type",
         [](OpenCodeConfigurationTest& t) { writeFile(t.path("tui.json"), R"({"plugin": {}})"); }, input("v1"),
         "setup_opencode_config_conflict"},
        {"a relative data directory", [](OpenCodeConfigurationTest&) {},
         [&] {
             auto in = input("v1");
             in.dataDirectory = "data";
             return in;
         }(),
         "setup_path_invalid"},
        {"a local-only input with an endpoint", [](OpenCodeConfigurationTest&) {},
         [&] {
             auto in = input("v1");
             in.endpoint = "https://service.example";
             return in;
         }(),
         "setup_path_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        fs::create_directories(directory());
        c.setup(*this);
        const auto before = snapshot();
        auto plan = PreviewOpenCodeConfiguration(ctx(), directory(), c.in);
        ASSERT_FALSE(plan.has_value());
        EXPECT_EQ(code(plan.error()), c.code) << plan.error().text();
        EXPECT_EQ(snapshot(), before);
    }

    // The same tui.js under the second layout after the second is replaced.
    fs::remove_all(directory());
    writeFile(path("nimbra-native/tui.js"), "// mine\n");
    auto in = input("v2");
    in.openCodePriorLayout = "v2";
    ASSERT_TRUE(install(in).has_value());
    EXPECT_EQ(readFile(path("nimbra-native/tui.js")), hostOpenCodeV2Plugin(in));
}

TEST_F(OpenCodeConfigurationTest, AnEditBetweenPreviewAndInstallWritesNothing) {
    for (const std::string changed : {"opencode.jsonc", "nimbra-installation.json", "nimbra-native.tui.mjs", "tui.json"}) {
        SCOPED_TRACE(changed);
        fs::remove_all(directory());
        writeFile(path("opencode.jsonc"), "{}");
        writeFile(path("tui.json"), R"({"plugin": []})");
        auto plan = *PreviewOpenCodeConfiguration(ctx(), directory(), input("v1"));
        writeFile(path(changed), "{\"edited\": 1}");
        const auto before = snapshot();
        auto installed = InstallOpenCodeConfigurationReviewed(ctx(), &plan, true);
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(code(installed.error()), "setup_opencode_config_changed");
        EXPECT_EQ(snapshot(), before);
    }
}

}  // namespace
}  // namespace nimbra::native
