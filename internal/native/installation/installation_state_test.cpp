// Baselines and state checks of managed installations on fixture host files.
#include "native/installation/installation_state.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "native/host/host_tree.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

const Context& ctx() {
    static const Context background = Context::background();
    return background;
}

std::string code(const fault::Error& e) { return std::string(e.code()); }

class StateTest : public InstallationTest {
protected:
    StateTest() {
        writeFile(release() + "/skills/nimbra/SKILL.md", "# Nimbra\n");
        writeFile(release() + "/skills/nimbra/docs/a.md", "a\n");
    }
    std::string home() const { return dir_ / "home"; }
    std::string release() const { return dir_ / "client/releases/release-1"; }

    // A record of a JSON host whose skill lives in home and whose entry is wanted.
    ManagedNativeRecord jsonRecord(const std::string& host, const std::string& config, const std::string& format = "") {
        ManagedNativeRecord record;
        record.host = host;
        record.configFormat = format;
        record.dataDirectory = dir_ / "data";
        record.localOnly = true;
        record.hostConfigPath = home() + "/" + config;
        record.skillPath = home() + "/skills/nimbra";
        record.releaseDirectory = release();
        record.managedSpec = *protocol::Parse(R"({"command":"/r/nimbra","args":["native"],"env":{"A":"1"}})");
        return record;
    }
    void installSkill(const ManagedNativeRecord& record) const { copyTree(release() + "/skills/nimbra", record.skillPath); }

    TempDir dir_;
};

TEST(HostTreeFingerprint, DigestsTheWalkOfDirectoriesAndFiles) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    EXPECT_EQ(hostHex(*hostTreeFingerprint(ctx(), dir / "empty")),
              "c61668b75345862a584a66441a349d6674df1cffba45067f96e4c761610247b3");
    writeFile(dir / "file", "abc");
    EXPECT_EQ(hostHex(*hostTreeFingerprint(ctx(), dir / "file")),
              "07a3bf8ec96b9ac2dc048238a828eb079f458a0bb929f54edb1ca8c8e819ac60");
    writeFile(dir / "tree/a", "abc");
    EXPECT_EQ(hostHex(*hostTreeFingerprint(ctx(), dir / "tree")),
              "2fec8a38adda7a0c7a78a3b1c8d4b4f85ef631b520979a536eb83e72378dc2e1");
    EXPECT_EQ(hostHex(*hostTreeFingerprint(ctx(), dir / "tree")), sha256Hex("D:.\nF:a\nabc"));
}

TEST_F(StateTest, BaselinesMapEveryGovernedPathToMissingOrItsFingerprint) {
    ManagedNativeRecord codex = jsonRecord("codex", ".codex/config.toml");
    writeFile(codex.hostConfigPath, "model = \"x\"\n");
    auto baseline = *managedNativeBaseline(ctx(), codex);
    EXPECT_EQ(baseline, (ManagedBaseline{{codex.hostConfigPath, sha256Hex("F:.\nmodel = \"x\"\n")},
                                         {codex.skillPath, "missing"}}));

    ManagedNativeRecord hermes = jsonRecord("hermes", ".hermes/config.yaml");
    hermes.managedPluginPath = home() + "/.hermes/plugins/nimbra-work";
    EXPECT_EQ(managedNativeBaseline(ctx(), hermes)->size(), 3u);

    ManagedNativeRecord opencode = jsonRecord("opencode", ".config/opencode");
    writeFile(opencode.hostConfigPath + "/opencode.json", "{}");
    auto openBaseline = *managedNativeBaseline(ctx(), opencode);
    ASSERT_EQ(openBaseline.size(), 8u);
    EXPECT_EQ(openBaseline.at(opencode.hostConfigPath + "/opencode.json"), sha256Hex("F:.\n{}"));
    EXPECT_EQ(openBaseline.at(opencode.hostConfigPath + "/nimbra-native"), "missing");
    EXPECT_FALSE(openBaseline.contains(opencode.hostConfigPath));
}

TEST_F(StateTest, BaselinesChangeWithNamesAndContentsButNotTimes) {
    ManagedNativeRecord record = jsonRecord("cursor", ".cursor/mcp.json");
    writeFile(record.hostConfigPath, "{}\n");
    installSkill(record);
    auto first = *managedNativeBaseline(ctx(), record);
    EXPECT_EQ(*managedNativeBaseline(ctx(), record), first);
    struct timeval times[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(::utimes((record.skillPath + "/SKILL.md").c_str(), times), 0);
    EXPECT_EQ(*managedNativeBaseline(ctx(), record), first);
    fs::rename(record.skillPath + "/docs/a.md", record.skillPath + "/docs/b.md");
    auto renamed = *managedNativeBaseline(ctx(), record);
    EXPECT_NE(renamed.at(record.skillPath), first.at(record.skillPath));
    EXPECT_EQ(renamed.at(record.hostConfigPath), first.at(record.hostConfigPath));
}

TEST_F(StateTest, ALinkOrSpecialFileAnywhereFailsTheBaseline) {
    ManagedNativeRecord record = jsonRecord("claude-code", ".claude.json");
    writeFile(dir_ / "real.json", "{}");
    fs::create_directories(home());
    fs::create_symlink(dir_ / "real.json", record.hostConfigPath);
    EXPECT_EQ(code(managedNativeBaseline(ctx(), record).error()), "setup_host_config_conflict");
    fs::remove(record.hostConfigPath);
    installSkill(record);
    fs::create_symlink("SKILL.md", record.skillPath + "/docs/link.md");
    EXPECT_EQ(code(managedNativeBaseline(ctx(), record).error()), "setup_host_config_conflict");
    fs::remove(record.skillPath + "/docs/link.md");
    ASSERT_EQ(::mkfifo((record.skillPath + "/pipe").c_str(), 0600), 0);
    EXPECT_EQ(code(managedNativeBaseline(ctx(), record).error()), "setup_host_config_conflict");
    fs::remove(record.skillPath + "/pipe");
    EXPECT_TRUE(managedNativeBaseline(ctx(), record));
}

TEST(ManagedBaselineEqual, ComparesWholeMapsOrOnlyTheRecordedPathsWhenLegacy) {
    const ManagedBaseline recorded = {{"/a", "missing"}, {"/b", "11"}};
    const ManagedBaseline more = {{"/a", "missing"}, {"/b", "11"}, {"/c", "22"}};
    const ManagedBaseline changed = {{"/a", "33"}, {"/b", "11"}};
    const ManagedBaseline fewer = {{"/b", "11"}};
    struct Case {
        const ManagedBaseline& current;
        bool legacy;
        bool equal;
    };
    for (const Case& c : std::vector<Case>{{recorded, false, true},
                                           {recorded, true, true},
                                           {more, false, false},
                                           {more, true, true},
                                           {changed, false, false},
                                           {changed, true, false},
                                           {fewer, false, false},
                                           {fewer, true, false}})
        EXPECT_EQ(managedBaselineEqual(c.current, recorded, c.legacy), c.equal) << c.current.size() << c.legacy;
}

TEST_F(StateTest, JsonHostsMatchWhenTheirEntryAndSkillAreExactlyAsRecorded) {
    struct Case {
        std::string host, config, format, text;
        bool skill;
        std::string want;  // "true", "false" or an error code
    };
    const std::string entry = R"({"args":["native"],"command":"/r/nimbra","env":{"A":"1"}})";
    const std::vector<Case> cases = {
        {"claude-code", ".claude.json", "", R"({"mcpServers":{"nimbra":)" + entry + "}}", true, "true"},
        {"claude-code", ".claude.json", "", R"({"mcpServers":{"nimbra":)" + entry + "}}", false, "false"},
        {"claude-code", ".claude.json", "", "", true, "false"},  // no configuration file
        {"cursor", ".cursor/mcp.json", "",
         "// mine\n{\"mcpServers\": {\"other\": 1, \"nimbra\": " + entry + ",},}\n", true, "true"},
        {"cursor", ".cursor/mcp.json", "", R"({"mcpServers":{"nimbra":{"command":"/r/nimbra"}}})", true, "false"},
        {"cursor", ".cursor/mcp.json", "", R"({"servers":{"nimbra":)" + entry + "}}", true, "false"},
        {"cursor", ".cursor/mcp.json", "", R"({"mcpServers":[1]})", true, "false"},
        {"cursor", ".cursor/mcp.json", "", "{not json", true, "setup_host_config_invalid"},
        {"github-copilot", "Code/User/mcp.json", "", R"({"servers":{"nimbra":)" + entry + "}}", true, "true"},
        {"github-copilot", "Code/User/mcp.json", "", R"({"mcpServers":{"nimbra":)" + entry + "}}", true, "false"},
        {"github-copilot-cli", ".copilot/mcp-config.json", "", R"({"mcpServers":{"nimbra":)" + entry + "}}", true,
         "true"},
        {"custom", "custom.json", "json-servers", R"({"servers":{"nimbra":)" + entry + "}}", true, "true"},
        {"custom", "custom.json", "json-mcpServers", R"({"servers":{"nimbra":)" + entry + "}}", true, "false"},
        {"custom", "custom.json", "yaml", R"({"mcpServers":{"nimbra":)" + entry + "}}", true, "true"},
    };
    for (const Case& c : cases) {
        ManagedNativeRecord record = jsonRecord(c.host, c.config, c.format);
        fs::remove_all(home());
        if (!c.text.empty()) writeFile(record.hostConfigPath, c.text);
        if (c.skill) installSkill(record);
        auto matches = managedNativeStateMatches(ctx(), record);
        std::string got = matches ? (*matches ? "true" : "false") : code(matches.error());
        EXPECT_EQ(got, c.want) << c.host << " " << c.format << " " << c.text;
    }

    ManagedNativeRecord record = jsonRecord("cursor", ".cursor/mcp.json");
    fs::remove_all(home());
    writeFile(record.hostConfigPath, R"({"mcpServers":{"nimbra":)" + entry + "}}");
    installSkill(record);
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), record));
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), std::nullopt));
    writeFile(record.skillPath + "/extra.md", "x");
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));
    record.managedSpec.reset();
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));
    // An OpenCode directory without the system's files does not match.
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), jsonRecord("opencode", ".config/opencode")));
}

TEST_F(StateTest, TomlHostsMatchWhileTheRecordedBlockComesOutCleanly) {
    const std::string block =
        "# BEGIN NIMBRA MANAGED MCP\n[mcp_servers.nimbra]\ncommand = \"/r/nimbra\"\nargs = [\"native\"]\n"
        "# END NIMBRA MANAGED MCP\n";
    for (auto record : {jsonRecord("codex", ".codex/config.toml"), jsonRecord("custom", "c.toml", "toml-mcp_servers")}) {
        SCOPED_TRACE(record.host);
        fs::remove_all(home());
        record.codexBlock = block;
        EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));  // no file
        writeFile(record.hostConfigPath, "model = 1\n\n" + block);
        EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));  // no skill yet
        installSkill(record);
        EXPECT_TRUE(*managedNativeStateMatches(ctx(), record));
        writeFile(record.hostConfigPath, "model = 1\n\n" + block + "stray = 1\n");
        EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));
        writeFile(record.hostConfigPath, "[mcp_servers.nimbra]\n\n" + block);
        EXPECT_FALSE(*managedNativeStateMatches(ctx(), record));
    }
}

TEST_F(StateTest, EmptyMeansNoSkillAndNoEntryOfTheSystem) {
    struct Case {
        std::string host, config, format, text;
        bool skill;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"claude-code", ".claude.json", "", "", false, "true"},
        {"claude-code", ".claude.json", "", R"({"mcpServers":{"other":{}}})", false, "true"},
        {"claude-code", ".claude.json", "", R"({"mcpServers":{"nimbra":null}})", false, "false"},
        {"claude-code", ".claude.json", "", R"({"mcpServers":{}})", true, "false"},
        {"claude-code", ".claude.json", "", "[", false, "setup_host_config_invalid"},
        {"github-copilot", "Code/User/mcp.json", "", R"({"mcpServers":{"nimbra":{}}})", false, "true"},
        {"github-copilot", "Code/User/mcp.json", "", R"({"servers":{"nimbra":{}}})", false, "false"},
        {"codex", ".codex/config.toml", "", "model = \"x\"\n[mcp_servers.other]\ncommand = \"y\"\n", false, "true"},
        {"codex", ".codex/config.toml", "", "[mcp_servers.nimbra]\ncommand = \"y\"\n", false, "false"},
        {"codex", ".codex/config.toml", "", "x = 1\n  [ \"mcp_servers\" . 'nimbra' . env ]\n", false, "false"},
        {"codex", ".codex/config.toml", "", "# [mcp_servers.nimbra]\n", false, "true"},
        {"codex", ".codex/config.toml", "", "# END NIMBRA MANAGED MCP\n", false, "false"},
        {"custom", "c.toml", "toml-mcp_servers", "# BEGIN NIMBRA MANAGED MCP\n", false, "false"},
        {"custom", "c.json", "json-servers", R"({"servers":{"nimbra":1}})", false, "false"},
        {"hermes", ".hermes/config.yaml", "", "", false, "true"},
        {"hermes", ".hermes/config.yaml", "", "mcp_servers: {other: {}}\nplugins: {enabled: [a]}\n", false, "true"},
        {"hermes", ".hermes/config.yaml", "", "plugins: {enabled: [nimbra-work]}\n", false, "false"},
        {"hermes", ".hermes/config.yaml", "", "plugins: {entries: {nimbra-work: {settings: {}}}}\n", false, "false"},
        {"hermes", ".hermes/config.yaml", "", "mcp_servers: {nimbra: 1}\n", false, "false"},
        {"hermes", ".hermes/config.yaml", "", "", true, "false"},
        {"hermes", ".hermes/config.yaml", "", "a: [\n", false, "setup_host_config_invalid"},
        {"deepseek-harness", ".dsh/cordis.patch.yml", "", "", false, "true"},
        {"deepseek-harness", ".dsh/cordis.patch.yml", "", "- {id: other}\n", false, "true"},
        {"deepseek-harness", ".dsh/cordis.patch.yml", "", "- insert: [{id: nimbra-work}]\n", false, "false"},
    };
    for (const Case& c : cases) {
        ManagedNativeRecord record = jsonRecord(c.host, c.config, c.format);
        fs::remove_all(home());
        if (!c.text.empty()) writeFile(record.hostConfigPath, c.text);
        if (c.skill) installSkill(record);
        auto empty = managedNativeStateEmpty(ctx(), record);
        std::string got = empty ? (*empty ? "true" : "false") : code(empty.error());
        EXPECT_EQ(got, c.want) << c.host << " " << c.text;
    }
}

TEST_F(StateTest, OpenCodeIsEmptyWithoutServerEntryAndPluginEntry) {
    ManagedNativeRecord record = jsonRecord("opencode", ".config/opencode");
    record.skillPath.clear();
    EXPECT_TRUE(*managedNativeStateEmpty(ctx(), record));
    writeFile(record.hostConfigPath + "/opencode.jsonc", "{\"mcp\": {\"nimbra\": null, \"other\": {}}}");
    EXPECT_TRUE(*managedNativeStateEmpty(ctx(), record));
    writeFile(record.hostConfigPath + "/nimbra-native.tui.mjs", "export default 1;\n");
    EXPECT_FALSE(*managedNativeStateEmpty(ctx(), record));
    record.openCodeLayout = "v2";  // the second layout's plugin entry is the directory
    EXPECT_TRUE(*managedNativeStateEmpty(ctx(), record));
    writeFile(record.hostConfigPath + "/opencode.json", R"({"mcp":{"servers":{"nimbra":{"type":"local"}}}})");
    EXPECT_FALSE(*managedNativeStateEmpty(ctx(), record));
    writeFile(record.hostConfigPath + "/opencode.json", "{");
    EXPECT_EQ(code(managedNativeStateEmpty(ctx(), record).error()), "setup_opencode_config_invalid");
}

}  // namespace
}  // namespace nimbra::native
