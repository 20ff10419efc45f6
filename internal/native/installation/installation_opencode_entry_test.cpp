// The managed OpenCode entry on fixture OpenCode configuration directories of
// both layouts.
#include "native/installation/installation_opencode_entry.h"

#include <filesystem>

#include "native/host/host_configuration_jsonc.h"
#include "native/installation/installation_maintenance.h"
#include "native/installation/installation_record.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::string code(const fault::Error& e) { return std::string(e.code()); }

std::string encode(const protocol::Value& value) { return *protocol::Encode(value); }

class OpenCodeEntryTest : public InstallationTest {
public:
    OpenCodeEntryTest() {
        release_.standard();
        release_.file("opencode.js", "export default {};\n");
        release_.file("opencode-v2.js", "export default {};\n");
    }

    std::string directory() const { return dir_ / "opencode"; }
    std::string path(const std::string& name) const { return directory() + "/" + name; }

    ManagedNativeRecord record(const std::string& layout, bool localOnly = true) const {
        ManagedNativeRecord r;
        r.host = "opencode";
        r.openCodeLayout = layout;
        r.dataDirectory = release_.data();
        r.localOnly = localOnly;
        if (!localOnly) {
            r.configPath = dir_ / "config.json";
            r.endpoint = "https://service.example";
        }
        r.hostConfigPath = directory();
        r.releaseDirectory = release_.package();
        r.managedSpec = **managedOpenCodeSpec(r);
        return r;
    }

    // The files an installation of r leaves, with a person's comments and
    // entries around the system's.
    void install(const ManagedNativeRecord& r) {
        const auto paths = managedOpenCodePaths(r);
        const std::string wanted = encode(*r.managedSpec);
        const std::string skill = encode(protocol::Value(paths.skillPath));
        const std::string reference = encode(protocol::Value(paths.reference));
        const HostConfigurationInput input = managedOpenCodeInput(r);
        fs::create_directories(directory());
        if (r.openCodeLayout == "v2") {
            release_.file("opencode-v2-server.js", "export default {};\n");
            writeFile(path("opencode.json"), "{\n  // mine\n  \"mcp\": {\"servers\": {\"other\": {\"type\": \"local\"}, \"nimbra\": " +
                                                 wanted + "}},\n  \"skills\": [\"/mine\", " + skill +
                                                 "],\n  \"plugins\": [\"file:///mine\", [" + reference + ", {}]]\n}\n");
            writeFile(path("nimbra-native/tui.js"), hostOpenCodeV2Plugin(input));
            writeFile(path("nimbra-native/server.js"), hostOpenCodeV2ServerPlugin(input));
            writeFile(path("nimbra-native/package.json"), kOpenCodePluginPackage);
            writeFile(path("tui.json"), "{\"plugin\": [" + reference + "]}\n");
            writeFile(path("cli.jsonc"), "{\"plugins\": [" + reference + "]}\n");
        } else {
            writeFile(path("opencode.jsonc"), "// the person's settings\n{\n  \"mcp\": {\n    \"nimbra\": " + wanted +
                                                  ", // ours\n    \"other\": {\"type\": \"remote\"},\n  },\n  \"skills\": "
                                                  "{\"paths\": [" + skill + ", \"/mine\"]},\n  \"plugin\": [" + reference +
                                                  ", \"file:///mine-server.mjs\"],\n}\n");
            writeFile(path("tui.json"), "{\n  /* plugins */ \"plugin\": [\"file:///mine.mjs\"]\n}\n");
            writeFile(path("nimbra-native.tui.mjs"), hostOpenCodePlugin(input));
            writeFile(path("cli.json"), "{\"plugins\": [" + reference + "]}\n");
        }
        protocol::Object metadata{{"version", 1}, {"plugin", paths.reference}, {"skillPath", paths.skillPath},
                                  {"configPath", r.configPath}, {"dataDirectory", r.dataDirectory},
                                  {"endpoint", r.endpoint}};
        writeFile(path("nimbra-installation.json"), *hostJSON(protocol::Value(std::move(metadata))));
    }

    // Every file under the directory with its content.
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

TEST_F(OpenCodeEntryTest, SpecFollowsTheRecordAndMatchesOnTypeCommandAndEnvironment) {
    EXPECT_FALSE(*managedOpenCodeSpec(std::nullopt));
    const auto local = record("v1");
    EXPECT_EQ(encode(*local.managedSpec),
              R"({"command":[")" + release_.package() + R"(/nimbra","integration-mcp","--data-dir",")" +
                  release_.data() + R"("],"enabled":true,"environment":{},"type":"local"})");
    const auto connected = record("v2", false);
    EXPECT_EQ(encode(*connected.managedSpec), R"({"command":[")" + release_.package() +
                                                  R"(/nimbra","native"],"environment":{"NIMBRA_NATIVE_CONFIG":")" +
                                                  (dir_ / "config.json") + R"("},"type":"local"})");
    ManagedNativeRecord broken = local;
    broken.releaseDirectory = dir_ / "nowhere";
    EXPECT_FALSE(managedOpenCodeSpec(broken).has_value());

    protocol::Value wanted = *local.managedSpec;
    struct Case {
        std::string name;
        std::function<void(protocol::Value&)> edit;
        bool matches;
    } cases[] = {
        {"as written", [](protocol::Value&) {}, true},
        {"switched off by the person", [](protocol::Value& v) { v.object()["enabled"] = false; }, true},
        {"further members", [](protocol::Value& v) { v.object()["timeout"] = 5; }, true},
        {"another release", [](protocol::Value& v) { v.object()["command"].array()[0] = "/elsewhere/nimbra"; }, false},
        {"another environment", [](protocol::Value& v) { v.object()["environment"].object()["A"] = "1"; }, false},
        {"environment dropped", [](protocol::Value& v) { v.object().erase("environment"); }, false},
        {"not an object", [](protocol::Value& v) { v = protocol::Value("local"); }, false},
    };
    for (const auto& c : cases) {
        protocol::Value value = wanted;
        c.edit(value);
        EXPECT_EQ(managedOpenCodeSpecMatches(value, wanted), c.matches) << c.name;
    }
    EXPECT_FALSE(managedOpenCodeSpecMatches(wanted, std::nullopt));
    EXPECT_TRUE(managedOpenCodeSpecMatches(protocol::Value("x"), protocol::Value("x")));
    EXPECT_EQ(kOpenCodePluginPackage.size(), 106u);
    EXPECT_EQ(kOpenCodePluginPackageEarlier.size(), 81u);
}

TEST_F(OpenCodeEntryTest, CheckRefusesWhatTheRecordDoesNotAccountFor) {
    for (const std::string layout : {"v1", "v2"}) {
        SCOPED_TRACE(layout);
        fs::remove_all(directory());
        const auto r = record(layout);
        install(r);
        EXPECT_TRUE(managedOpenCodeCheck(directory(), r).has_value());
        // Without a record, the system's entry and module are not its own.
        EXPECT_EQ(code(managedOpenCodeCheck(directory(), std::nullopt).error()), "setup_host_config_conflict");
    }
    struct Case {
        std::string name;
        std::string layout;
        std::function<void(OpenCodeEntryTest&)> edit;
        std::string code;
    } cases[] = {
        {"a person's own nimbra entry", "v1",
         [](OpenCodeEntryTest& t) {
             writeFile(t.path("opencode.json"), R"({"mcp": {"nimbra": {"type": "local", "command": ["/mine"]}}})");
         },
         "setup_host_config_conflict"},
        {"a person's entry in the other layout's place", "v2",
         [](OpenCodeEntryTest& t) { writeFile(t.path("opencode.jsonc"), R"({"mcp": {"nimbra": null}})"); },
         "setup_host_config_conflict"},
        {"a module edited", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native.tui.mjs"), "export default 1;\n"); },
         "setup_host_config_changed"},
        {"a server module edited", "v2",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native/server.js"), "// mine\n"); },
         "setup_host_config_changed"},
        {"a server module beside a first-layout installation", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native/server.js"), "// mine\n"); },
         "setup_host_config_conflict"},
        {"a malformed configuration", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("opencode.json"), "{\"mcp\": /* open"); },
         "setup_opencode_config_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        const auto r = record(c.layout);
        install(r);
        c.edit(*this);
        auto checked = managedOpenCodeCheck(directory(), r);
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(code(checked.error()), c.code);
    }
}

TEST_F(OpenCodeEntryTest, StateMatchesOnlyACompleteInstallation) {
    struct Case {
        std::string name;
        std::string layout;
        std::function<void(OpenCodeEntryTest&)> edit;
        bool matches;
    } cases[] = {
        {"first layout as installed", "v1", [](OpenCodeEntryTest&) {}, true},
        {"second layout as installed", "v2", [](OpenCodeEntryTest&) {}, true},
        {"the entry switched off by the person", "v1",
         [](OpenCodeEntryTest& t) {
             std::string text = readFile(t.path("opencode.jsonc"));
             text.replace(text.find("\"enabled\":true"), 14, "\"enabled\":false");
             writeFile(t.path("opencode.jsonc"), text);
         },
         true},
        {"first-layout module gone", "v1", [](OpenCodeEntryTest& t) { fs::remove(t.path("nimbra-native.tui.mjs")); },
         false},
        {"second-layout module gone", "v2", [](OpenCodeEntryTest& t) { fs::remove(t.path("nimbra-native/tui.js")); },
         false},
        {"the server plugin list drops the first-layout module", "v1",
         [](OpenCodeEntryTest& t) {
             std::string text = readFile(t.path("opencode.jsonc"));
             writeFile(t.path("opencode.jsonc"), *hostRemoveConfiguration(text, {"plugin"}));
         },
         false},
        {"an earlier installation's tui reference, which the TUI never calls", "v1",
         [](OpenCodeEntryTest& t) {
             const auto reference = encode(protocol::Value(hostFileURL(t.path("nimbra-native.tui.mjs"))));
             writeFile(t.path("tui.json"), "{\"plugin\": [" + reference + "]}\n");
         },
         false},
        {"the entry removed", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("opencode.jsonc"), "{\"skills\": {\"paths\": []}}"); }, false},
        {"metadata of another release", "v1",
         [](OpenCodeEntryTest& t) {
             std::string text = readFile(t.path("nimbra-installation.json"));
             text.replace(text.find("/skills"), 7, "/other");
             writeFile(t.path("nimbra-installation.json"), text);
         },
         false},
        {"no metadata", "v2", [](OpenCodeEntryTest& t) { fs::remove(t.path("nimbra-installation.json")); }, false},
        {"the earlier package text", "v2",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native/package.json"), kOpenCodePluginPackageEarlier); },
         false},
        {"cli.json lists the plugin too", "v2",
         [](OpenCodeEntryTest& t) {
             writeFile(t.path("cli.json"), "{\"plugins\": [" + encode(protocol::Value(hostFileURL(t.path("nimbra-native")))) + "]}");
         },
         false},
        {"the plugin reference dropped", "v2",
         [](OpenCodeEntryTest& t) {
             std::string text = readFile(t.path("opencode.json"));
             writeFile(t.path("opencode.json"), text.substr(0, text.find(",\n  \"plugins\"")) + "\n}\n");
         },
         false},
        {"a person's module in the first layout's place", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native.tui.mjs"), "// mine\n"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        fs::remove(release_.package() + "/opencode-v2-server.js");
        const auto r = record(c.layout);
        install(r);
        c.edit(*this);
        const auto before = snapshot();
        auto matches = managedNativeStateMatches(Context::background(), r);
        ASSERT_TRUE(matches.has_value()) << matches.error().text();
        EXPECT_EQ(*matches, c.matches);
        EXPECT_EQ(snapshot(), before);
    }

    const auto r = record("v1");
    install(r);
    writeFile(path("opencode.json"), "{\"mcp\": /* open");
    // The ownership check cannot read it: a plain no, never an error.
    EXPECT_FALSE(*managedNativeStateMatches(Context::background(), r));
    fs::remove(path("opencode.json"));
    writeFile(path("tui.jsonc"), "[");
    EXPECT_EQ(code(managedNativeStateMatches(Context::background(), r).error()), "setup_opencode_config_invalid");
}

TEST_F(OpenCodeEntryTest, RemovesExactlyTheSystemsEntriesInBothLayouts) {
    {
        const auto r = record("v1");
        install(r);
        const std::string cli = readFile(path("cli.json"));
        // An earlier installation named the module in tui.json as well.
        writeFile(path("tui.json"), "{\n  /* plugins */ \"plugin\": [\"file:///mine.mjs\", " +
                                        encode(protocol::Value(managedOpenCodePaths(r).reference)) + "]\n}\n");
        ASSERT_TRUE(managedOpenCodeRemove(Context::background(), r).has_value());
        EXPECT_EQ(readFile(path("opencode.jsonc")),
                  "// the person's settings\n{\n  \"mcp\": {\n     // ours\n    \"other\": {\"type\": \"remote\"},\n  },\n"
                  "  \"skills\": {\"paths\": [\n    \"/mine\"\n  ]},\n  \"plugin\": [\n    \"file:///mine-server.mjs\"\n  ],\n}\n");
        EXPECT_EQ(readFile(path("tui.json")), "{\n  /* plugins */ \"plugin\": [\n    \"file:///mine.mjs\"\n  ]\n}\n");
        EXPECT_EQ(readFile(path("cli.json")), cli) << "the first layout never touches cli.json";
        EXPECT_FALSE(fs::exists(path("nimbra-native.tui.mjs")));
        EXPECT_FALSE(fs::exists(path("nimbra-installation.json")));
        EXPECT_TRUE(*managedNativeStateEmpty(Context::background(), r));
    }
    fs::remove_all(directory());
    {
        const auto r = record("v2");
        install(r);
        writeFile(path("cli.json"), "{\"plugins\": [\"file:///mine\", {\"package\": " +
                                        encode(protocol::Value(managedOpenCodePaths(r).reference)) + "}]}");
        // The earlier package text is the system's own too.
        writeFile(path("nimbra-native/package.json"), kOpenCodePluginPackageEarlier);
        const std::string tui = readFile(path("tui.json")), clic = readFile(path("cli.jsonc"));
        ASSERT_TRUE(managedOpenCodeRemove(Context::background(), r).has_value());
        EXPECT_EQ(readFile(path("opencode.json")),
                  "{\n  // mine\n  \"mcp\": {\"servers\": {\"other\": {\"type\": \"local\"}}},\n  \"skills\": "
                  "[\n    \"/mine\"\n  ],\n  \"plugins\": [\n    \"file:///mine\"\n  ]\n}\n");
        EXPECT_EQ(readFile(path("cli.json")), "{\"plugins\": [\n  \"file:///mine\"\n]}");
        EXPECT_EQ(readFile(path("tui.json")), tui) << "the second layout never touches tui.json";
        EXPECT_EQ(readFile(path("cli.jsonc")), clic);
        EXPECT_FALSE(fs::exists(path("nimbra-native")));
        EXPECT_FALSE(fs::exists(path("nimbra-installation.json")));
    }
}

TEST_F(OpenCodeEntryTest, RemovalRefusesBeforeChangingAnythingOrStopsWhereThePersonsFilesAre) {
    struct Case {
        std::string name;
        std::string layout;
        std::function<void(OpenCodeEntryTest&)> edit;
        std::string code;
    } cases[] = {
        {"a person's own entry", "v1",
         [](OpenCodeEntryTest& t) {
             std::string text = readFile(t.path("opencode.jsonc"));
             text.replace(text.find("integration-mcp"), 15, "mine-mcp");
             writeFile(t.path("opencode.jsonc"), text);
         },
         "setup_host_config_conflict"},
        {"a foreign package file", "v2",
         [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native/package.json"), "{}\n"); },
         "setup_host_config_changed"},
        {"a foreign tui.js", "v2", [](OpenCodeEntryTest& t) { writeFile(t.path("nimbra-native/tui.js"), "// mine\n"); },
         "setup_host_config_changed"},
        {"a malformed configuration", "v1",
         [](OpenCodeEntryTest& t) { writeFile(t.path("opencode.json"), "{\"mcp\": [}"); },
         "setup_opencode_config_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        const auto r = record(c.layout);
        install(r);
        c.edit(*this);
        const auto before = snapshot();
        auto removed = managedOpenCodeRemove(Context::background(), r);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(code(removed.error()), c.code);
        EXPECT_EQ(snapshot(), before);
    }

    // A person's file in nimbra-native: refused with the failure the
    // directory's removal would meet, before anything changed.
    fs::remove_all(directory());
    const auto r = record("v2");
    install(r);
    writeFile(path("nimbra-native/notes.txt"), "mine\n");
    const auto before = snapshot();
    auto removed = managedOpenCodeRemove(Context::background(), r);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(hostErrno(removed.error(), ENOTEMPTY)) << removed.error().text();
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(readFile(path("nimbra-native/notes.txt")), "mine\n");

    // Metadata naming another plugin stays, every earlier change kept.
    fs::remove_all(directory());
    const auto v1 = record("v1");
    install(v1);
    writeFile(path("nimbra-installation.json"), R"({"plugin": "file:///elsewhere", "skillPath": "/x"})");
    EXPECT_EQ(code(managedOpenCodeRemove(Context::background(), v1).error()), "setup_host_config_changed");
    EXPECT_FALSE(fs::exists(path("nimbra-native.tui.mjs")));
    EXPECT_TRUE(fs::exists(path("nimbra-installation.json")));
}

TEST_F(OpenCodeEntryTest, ReadinessAnswersFromTheRecordJournalAndFiles) {
    ManagedNativeInstallationInput in;
    in.host = "opencode";
    in.home = dir_ / "home";
    in.environment = {{"OPENCODE_CONFIG_DIR", directory()}, {"PATH", dir_ / "bin"}};
    in.installRoot = release_.client();
    in.packageDirectory = release_.package();
    in.dataDirectory = release_.data();
    in.localOnly = true;
    const auto ready = [&] { return ManagedOpenCodeReady(Context::background(), in); };

    for (const std::string layout : {"v1", "v2"}) {
        SCOPED_TRACE(layout);
        fs::remove_all(directory());
        fs::remove_all(release_.hosts());
        auto r = record(layout);
        r.openCodeVersion = layout == "v2" ? "2.0.1" : "1.18.33";
        install(r);
        const std::string recordPath = *managedRecordPath(release_.client(), "opencode", directory());
        ASSERT_TRUE(writeNewManagedRecord(recordPath, r).has_value());
        EXPECT_TRUE(*ready());

        // The second layout guessed without a version, which OpenCode 1.x
        // ignores: not ready though every file is in place.
        if (layout == "v2") {
            auto guessed = r;
            guessed.openCodeVersion = "";
            ASSERT_TRUE(replaceManagedRecord(recordPath, guessed, readFile(recordPath)).has_value());
            EXPECT_FALSE(*ready());
            ASSERT_TRUE(replaceManagedRecord(recordPath, r, readFile(recordPath)).has_value());
            EXPECT_TRUE(*ready());
        }

        // A pending journal: not ready, whatever the files say.
        writeFile(managedJournalPath(recordPath), "{}");
        EXPECT_FALSE(*ready());
        fs::remove(managedJournalPath(recordPath));

        // The plugin module gone: not ready, and a repair may proceed.
        fs::remove(managedOpenCodePaths(r).module);
        EXPECT_FALSE(*ready());

        // A person's entry in a configuration file: refused.
        const std::string own = path("opencode.jsonc");
        writeFile(own, R"({"mcp": {"nimbra": {"type": "local", "command": ["/mine"]}}})");
        EXPECT_EQ(code(ready().error()), "setup_host_config_conflict");
        fs::remove(own);

        // A configuration the repair could not edit: refused.
        writeFile(own, R"({"skills": 1})");
        EXPECT_EQ(code(ready().error()), "setup_opencode_config_conflict");
        fs::remove(own);

        // A person's module in its place: refused.
        writeFile(managedOpenCodePaths(r).module, "// mine\n");
        EXPECT_EQ(code(ready().error()), "setup_host_config_changed");
    }

    in.dataDirectory = dir_ / "other-data";
    EXPECT_EQ(code(ready().error()), "setup_existing_installation_conflict");
}

}  // namespace
}  // namespace nimbra::native
