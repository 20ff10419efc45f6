// Hermes and DeepSeek Harness edits: installs and removals over a table of
// person-written files (comments, flow and block styles, anchors and merges,
// CR LF, byte-order marks), refusals that leave the bytes alone, and every
// result read back by Python's YAML reader.
#include "native/host/host_configuration_yaml.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "native/host/host_files.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;

std::string code(const fault::Error& e) { return std::string(e.code()); }
protocol::Value parsed(std::string_view json) { return *protocol::Parse(json); }

// The file as Python's YAML reader sees it, as JSON values.
protocol::Value pythonYaml(const std::string& path) {
    std::string command = "python3 -c 'import sys, json, yaml; "
                          "print(json.dumps(yaml.safe_load(open(sys.argv[1], \"rb\"))))' '" + path + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return protocol::Value("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    if (::pclose(pipe) != 0) return protocol::Value("python failed");
    auto value = protocol::Parse(out);
    return value ? *value : protocol::Value("unreadable: " + out);
}

std::vector<std::string> commentLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('#') != std::string::npos) lines.push_back(line.substr(line.find('#')));
    }
    return lines;
}

void expectCommentsKept(const std::string& before, const std::string& after, const std::string& name) {
    for (const auto& line : commentLines(before))
        EXPECT_NE(after.find(line), std::string::npos) << name << ": lost " << line;
}

protocol::Value& member(protocol::Value& object, const std::string& key, protocol::Value fallback) {
    if (!object.isObject()) object = protocol::Object{};
    auto found = object.object().find(key);
    if (found == object.object().end() || found->second.isNull())
        object.object().insert_or_assign(key, std::move(fallback));
    return object.object().find(key)->second;
}

class HostYaml : public ::testing::Test {
protected:
    HostYaml() {
        for (const char* name : {"HOME", "HERMES_HOME", "DSH_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                 "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            ::setenv(name, (dir_ / (std::string("env-") + name)).c_str(), 1);
        ::unsetenv("DSH_PROFILE");
        ::unsetenv("DSH_PROFILE_DIR");
        package_ = dir_ / "release";
        writeFile(package_ + "/native-v2.json",
                  R"({"kind":")" + hostCandidateKind() + R"(","backend":")" + std::string(kHostBackendWord) +
                      R"(","mcp":{"command":"nimbra","args":["native"]}})");
        writeFile(package_ + "/nimbra", "binary");
        writeFile(package_ + "/host-adapters/deepseek-harness/index.mjs", "export {};\n");
        input_.packageDirectory = package_;
        input_.localOnly = true;
        input_.dataDirectory = dir_ / "data";
    }
    protocol::Value hermesSpec() { return *hermesInstallationSpec(input_); }
    protocol::Value dshSpec() { return *dshInstallationSpec(input_); }

    TempDir dir_;
    std::string package_;
    HostConfigurationInput input_;
};

TEST_F(HostYaml, SpecsCarryTheLaunchAndSettingsForBothConnections) {
    const std::string exe = package_ + "/nimbra";
    EXPECT_EQ(hermesSpec(), parsed(R"({"mcp":{"args":["integration-mcp","--data-dir",")" + input_.dataDirectory +
                                   R"("],"command":")" + exe + R"("},"settings":{"data_directory":")" +
                                   input_.dataDirectory + R"(","executable":")" + exe + R"("}})"));
    input_.localOnly = false;
    input_.configPath = dir_ / "nimbra.json";
    auto dsh = dshSpec();
    const auto& insert = dsh.find("insert")->array();
    ASSERT_EQ(insert.size(), 2u);
    EXPECT_EQ(*insert[0].find("config"),
              parsed(R"({"args":["native"],"command":")" + exe + R"(","env":{"NIMBRA_NATIVE_CONFIG":")" +
                     input_.configPath + R"("},"serverName":"nimbra","transport":"stdio"})"));
    EXPECT_EQ(*insert[1].find("name"), protocol::Value(package_ + "/host-adapters/deepseek-harness/index.mjs"));
    EXPECT_EQ(*insert[1].find("config"), parsed(R"({"configPath":")" + input_.configPath + R"(","executable":")" + exe + R"("})"));
    std::filesystem::remove(package_ + "/host-adapters/deepseek-harness/index.mjs");
    EXPECT_FALSE(dshInstallationSpec(input_));
}

TEST_F(HostYaml, HermesInstallsAndRemovesKeepingEverythingElse) {
    struct Case {
        std::string name;
        std::optional<std::string> text;  // absent: no file
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt},
        {"block", "# 中文注释：服务器\nmodel: gpt # 行尾注释\nmcp_servers:\n  # theirs\n  other: {command: x}\n"
                  "plugins:\n  enabled:\n    - a # first\n  entries:\n    a: {k: 1}\n# 结尾\n"},
        {"merge", "base: &base\n  other: {command: x}\nmcp_servers: {<<: *base}\n"},
        {"enabled flow", "plugins:\n  enabled: [a]\n"},
        {"enabled null", "plugins:\n  enabled:\n  # below\n  disabled: [b]\n"},
        {"crlf", "# 注释\r\nmcp_servers:\r\n  other: {command: x}\r\nplugins: {enabled: [a]}\r\n"},
        {"bom", "\xEF\xBB\xBF# c\nmodel: m\n"},
        {"flow", "{mcp_servers: {}, plugins: {enabled: [a], entries: {}}}  # all flow\n"},
        {"tabs", "model: \"m\\tn\" # a\ttab\nplugins:\n  enabled:\n  - a # \ttab\n"},
        {"alias", "shared: &s {other: {command: x}}\nmcp_servers: *s\n"},
    };
    const auto wanted = hermesSpec();
    for (const auto& c : cases) {
        const std::string path = dir_ / ("hermes-" + c.name + "/config.yaml");
        if (c.text) writeFile(path, *c.text);
        protocol::Value expected = c.text ? pythonYaml(path) : protocol::Value(protocol::Object{});
        member(expected, "mcp_servers", protocol::Object{});
        auto& plugins = member(expected, "plugins", protocol::Object{});
        member(plugins, "enabled", protocol::Array{});
        member(member(plugins, "entries", protocol::Object{}), "nimbra-work", protocol::Object{});
        const protocol::Value removed = expected;
        member(expected, "mcp_servers", {}).object().insert_or_assign("nimbra", *wanted.find("mcp"));
        member(plugins, "enabled", {}).array().push_back(protocol::Value("nimbra-work"));
        member(plugins, "entries", {}).object().find("nimbra-work")->second.object().insert_or_assign("settings", *wanted.find("settings"));
        auto installed = hermesConfiguration(path, wanted, std::nullopt, false);
        ASSERT_TRUE(installed) << c.name << ": " << installed.error().text();
        EXPECT_EQ(pythonYaml(path), expected) << c.name << "\n" << readFile(path);
        expectCommentsKept(c.text.value_or(""), readFile(path), c.name);
        EXPECT_EQ(hermesConfigured(path, wanted).value_or(false), true) << c.name;
        EXPECT_EQ(hermesHoldsEntries(path).value_or(false), true) << c.name;
        const std::string once = readFile(path);
        ASSERT_TRUE(hermesConfiguration(path, wanted, wanted, false)) << c.name;
        EXPECT_EQ(readFile(path), once) << c.name << ": a repeated install changes nothing";

        auto uninstalled = hermesConfiguration(path, wanted, wanted, true);
        ASSERT_TRUE(uninstalled) << c.name << ": " << uninstalled.error().text();
        EXPECT_EQ(pythonYaml(path), removed) << c.name << "\n" << readFile(path);
        expectCommentsKept(c.text.value_or(""), readFile(path), c.name);
        EXPECT_EQ(hermesConfigured(path, wanted).value_or(true), false) << c.name;
        EXPECT_EQ(hermesHoldsEntries(path).value_or(true), false) << c.name;
    }
}

TEST_F(HostYaml, HermesRemovalRestoresTheOriginalBytes) {
    const std::string text = "# 配置\r\nmcp_servers:\r\n  other: {command: x} # x\r\nplugins:\r\n  enabled:\r\n"
                             "    - a\r\n  entries:\r\n    nimbra-work: {}\r\n    a: {}\r\n";
    const std::string path = dir_ / "h/config.yaml";
    writeFile(path, text);
    const auto wanted = hermesSpec();
    ASSERT_TRUE(hermesConfiguration(path, wanted, std::nullopt, false));
    EXPECT_NE(readFile(path), text);
    ASSERT_TRUE(hermesConfiguration(path, wanted, wanted, true));
    EXPECT_EQ(readFile(path), text);
}

TEST_F(HostYaml, HermesReplacesItsRecordedEntriesKeepingTheirComments) {
    const std::string path = dir_ / "h/config.yaml";
    writeFile(path, "mcp_servers:\n  # 我们的服务器\n  other: {command: x}\n");
    const auto first = hermesSpec();
    ASSERT_TRUE(hermesConfiguration(path, first, std::nullopt, false));
    std::string text = readFile(path);
    text.insert(text.find("  nimbra:"), "  # above nimbra\n");
    writeFile(path, text);
    input_.dataDirectory = dir_ / "other-data";
    const auto second = hermesSpec();
    // Without the recorded wanted the entry is the person's.
    auto refused = hermesConfiguration(path, second, std::nullopt, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code(refused.error()), "setup_host_config_conflict");
    EXPECT_EQ(readFile(path), text);
    ASSERT_TRUE(hermesConfiguration(path, second, first, false));
    EXPECT_TRUE(*hermesConfigured(path, second));
    EXPECT_FALSE(*hermesConfigured(path, first));
    EXPECT_NE(readFile(path).find("  # above nimbra\n  nimbra:"), std::string::npos) << readFile(path);
    EXPECT_NE(readFile(path).find("# 我们的服务器"), std::string::npos);
}

TEST_F(HostYaml, HermesRefusalsLeaveTheBytesAlone) {
    struct Case {
        std::string name, text, code;
    };
    const std::vector<Case> cases = {
        {"disabled", "plugins:\n  disabled: [nimbra-work] # off\n", "setup_host_config_conflict"},
        {"duplicate", "mcp_servers: {}\nmcp_servers: {}\n", "setup_host_config_conflict"},
        {"root sequence", "- a\n", "setup_host_config_conflict"},
        {"two documents", "a: 1\n---\nb: 2\n", "setup_host_config_conflict"},
        {"empty", "", "setup_host_config_invalid"},
        {"only comments", "# nothing yet\n", "setup_host_config_invalid"},
        {"malformed", "mcp_servers: [\n", "setup_host_config_invalid"},
        {"theirs", "mcp_servers:\n  nimbra: {command: mine}\n", "setup_host_config_conflict"},
        {"listed", "plugins:\n  enabled: [nimbra-work]\n", "setup_host_config_conflict"},
        {"twice", "plugins:\n  enabled: [nimbra-work, nimbra-work]\n", "setup_host_config_conflict"},
        {"item not scalar", "plugins:\n  enabled: [[a]]\n", "setup_host_config_conflict"},
        {"enabled mapping", "plugins:\n  enabled: {a: 1}\n", "setup_host_config_conflict"},
        {"servers list", "mcp_servers: [a]\n", "setup_host_config_conflict"},
    };
    const auto wanted = hermesSpec();
    for (const auto& c : cases) {
        const std::string path = dir_ / ("bad-" + c.name + "/config.yaml");
        writeFile(path, c.text);
        auto result = hermesConfiguration(path, wanted, std::nullopt, false);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(code(result.error()), c.code) << c.name;
        EXPECT_EQ(readFile(path), c.text) << c.name;
    }
    // A merge that leads back into the mapping being merged.
    const std::string cycle = dir_ / "cycle/config.yaml";
    writeFile(cycle, "mcp_servers: &m\n  <<: *m\n");
    auto looped = hermesConfiguration(cycle, wanted, std::nullopt, false);
    ASSERT_FALSE(looped);
    EXPECT_EQ(code(looped.error()), "setup_host_config_conflict");
    EXPECT_EQ(readFile(cycle), "mcp_servers: &m\n  <<: *m\n");
    // A base reached through two merge branches is no cycle.
    const std::string diamond = dir_ / "diamond/config.yaml";
    writeFile(diamond, "b: &b {k: 1}\nl: &l {<<: *b}\nr: &r {<<: *b}\nmcp_servers: {<<: [*l, *r]}\n");
    ASSERT_TRUE(hermesConfiguration(diamond, wanted, std::nullopt, false));
    EXPECT_EQ(*pythonYaml(diamond).find("b"), parsed(R"({"k":1})"));
    // Fixed by the person, the next install goes through.
    const std::string path = dir_ / "bad-disabled/config.yaml";
    writeFile(path, "plugins:\n  disabled: [] # off\n");
    ASSERT_TRUE(hermesConfiguration(path, wanted, std::nullopt, false));
    EXPECT_TRUE(*hermesConfigured(path, wanted));
    // Removing ignores the disabled list.
    writeFile(path, readFile(path) + "");
    EXPECT_EQ(pythonYaml(path).find("plugins")->find("disabled")->array().size(), 0u);
}

TEST_F(HostYaml, HermesRemovalWithoutPluginsAndFromAMissingFile) {
    const auto wanted = hermesSpec();
    const std::string missing = dir_ / "none/config.yaml";
    ASSERT_TRUE(hermesConfiguration(missing, wanted, wanted, true));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(*hermesConfigured(missing, wanted));
    const std::string path = dir_ / "h/config.yaml";
    writeFile(path, "mcp_servers: {nimbra: {}, keep: 1}\n");
    auto refused = hermesConfiguration(path, wanted, wanted, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code(refused.error()), "setup_host_config_conflict");
    writeFile(path, "mcp_servers: {keep: 1}\n");
    ASSERT_TRUE(hermesConfiguration(path, wanted, wanted, true));
    EXPECT_EQ(readFile(path), "mcp_servers: {keep: 1}\n");
}

TEST_F(HostYaml, DshAddsReplacesAndRemovesItsOneOperation) {
    const std::string path = dir_ / "profile/cordis.patch.yml";
    const auto first = dshSpec();
    ASSERT_TRUE(dshPatch(path, first, std::nullopt, false));
    EXPECT_EQ(pythonYaml(path), protocol::Value(protocol::Array{first}));
    EXPECT_TRUE(*dshConfigured(path, first));

    const std::string text = "# 个人补丁\r\n- remove: [x] # theirs\r\n";
    writeFile(path, text);
    ASSERT_TRUE(dshPatch(path, first, std::nullopt, false));
    std::string edited = readFile(path);
    edited.insert(edited.find("- insert"), "# 我们的条目\r\n");
    writeFile(path, edited);
    input_.dataDirectory = dir_ / "elsewhere";
    const auto second = dshSpec();
    auto replaced = dshPatch(path, second, first, false);
    ASSERT_TRUE(replaced) << replaced.error().text() << "\n" << readFile(path);
    auto value = pythonYaml(path);
    ASSERT_TRUE(value.isArray());
    EXPECT_EQ(value.array().size(), 2u);
    EXPECT_EQ(value.array()[1], second);
    EXPECT_NE(readFile(path).find("# 我们的条目\r\n- "), std::string::npos) << readFile(path);
    expectCommentsKept(text, readFile(path), "dsh");
    EXPECT_TRUE(*dshConfigured(path, second));
    EXPECT_FALSE(*dshConfigured(path, first));

    ASSERT_TRUE(dshPatch(path, second, second, true));
    EXPECT_EQ(readFile(path), "# 个人补丁\r\n- remove: [x] # theirs\r\n# 我们的条目\r\n");
    EXPECT_FALSE(*dshHoldsEntries(path));
    ASSERT_TRUE(dshPatch(path, second, second, true));  // nothing left to remove
}

TEST_F(HostYaml, DshRecognisesItsIdsAnywhereAndRefusesOtherShapes) {
    const auto wanted = dshSpec();
    struct Case {
        std::string name, text, code;
    };
    const std::vector<Case> cases = {
        {"their id", "- insert: [{id: mcp-nimbra, name: mine}]\n", "setup_host_config_conflict"},
        {"via alias", "- x: &m {id: nimbra-work}\n  other: 1\n- y: *m\n", "setup_host_config_conflict"},
        {"alias only", "- define: &m {deep: {id: mcp-nimbra}}\n- use: *m\n", "setup_host_config_conflict"},
        {"mapping root", "insert: []\n", "setup_host_config_conflict"},
        {"empty", "", "setup_host_config_invalid"},
        {"two documents", "- a\n---\n- b\n", "setup_host_config_conflict"},
    };
    for (const auto& c : cases) {
        const std::string path = dir_ / ("dsh-" + c.name + "/cordis.patch.yml");
        writeFile(path, c.text);
        auto result = dshPatch(path, wanted, std::nullopt, false);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(code(result.error()), c.code) << c.name;
        EXPECT_EQ(readFile(path), c.text) << c.name;
    }
    const std::string two = dir_ / "dsh-two/cordis.patch.yml";
    writeFile(two, "- {id: mcp-nimbra}\n- {id: nimbra-work}\n");
    EXPECT_FALSE(dshPatch(two, wanted, wanted, true));
    // The first managed operation differs: not configured, at once.
    EXPECT_FALSE(*dshConfigured(two, wanted));
    const std::string same = dir_ / "dsh-same/cordis.patch.yml";
    ASSERT_TRUE(dshPatch(same, wanted, std::nullopt, false));
    std::string text = readFile(same);
    text.insert(text.rfind(']'), ", {id: nimbra-work}");
    writeFile(same, text);
    auto twice = dshConfigured(same, wanted);
    ASSERT_FALSE(twice);
    EXPECT_EQ(code(twice.error()), "setup_host_config_conflict");
    const std::string other = dir_ / "dsh-other/cordis.patch.yml";
    writeFile(other, "- {id: mcp-other, anchor: &a {id: none}}\n- *a\n");
    EXPECT_FALSE(*dshHoldsEntries(other));
    ASSERT_TRUE(dshPatch(other, wanted, std::nullopt, false));
    auto value = pythonYaml(other);
    ASSERT_TRUE(value.isArray());
    EXPECT_EQ(value.array().size(), 3u);
}

TEST_F(HostYaml, DeepFilesAreRefusedWithTheirBytesLeftAlone) {
    auto nest = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    auto dashes = [](std::size_t depth) {
        std::string out;
        for (std::size_t i = 0; i < depth; ++i) out += "- ";
        return out;
    };
    // Decoding the owned entry follows aliases deeper than the file nests.
    std::string aliased = "x: &x " + nest(300) + "\nmcp_servers:\n  nimbra: " + std::string(300, '[') + "*x" +
                          std::string(300, ']') + "\n";
    struct Case {
        std::string name, file, text, code;
        bool readable;  // the parse alone passes
    };
    const std::vector<Case> cases = {
        {"hermes key", "config.yaml", "a: " + nest(70'000) + "\n", "setup_host_config_invalid", false},
        {"hermes other value", "config.yaml", "other: " + nest(10'000) + "\n", "setup_host_config_invalid", false},
        {"hermes just past the limit", "config.yaml", "other: " + nest(protocol::kMaxNestingDepth) + "\n",
         "setup_host_config_invalid", false},
        {"hermes owned entry through aliases", "config.yaml", aliased, "setup_host_config_invalid", true},
        {"dsh patch list", "cordis.patch.yml", "- " + nest(70'000) + "\n", "setup_host_config_invalid", false},
        {"dsh block items", "cordis.patch.yml", dashes(20'000) + "x\n", "setup_host_config_invalid", false},
    };
    const auto hermes = hermesSpec();
    const auto dsh = dshSpec();
    for (const auto& c : cases) {
        const std::string path = dir_ / ("deep-" + std::to_string(&c - cases.data()) + "/" + c.file);
        writeFile(path, c.text);
        auto readable = yamlHostFileReadable(path);
        EXPECT_EQ(readable.has_value(), c.readable) << c.name;
        if (!readable) {
            EXPECT_EQ(code(readable.error()), c.code) << c.name;
        }
        auto result = c.file == "config.yaml" ? hermesConfiguration(path, hermes, std::nullopt, false)
                                              : dshPatch(path, dsh, std::nullopt, false);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(code(result.error()), c.code) << c.name;
        EXPECT_EQ(readFile(path), c.text) << c.name;
    }
    // A deep value the system does not own, within the limit, stays byte for byte.
    const std::string within = dir_ / "within/config.yaml";
    const std::string kept = "other: " + nest(protocol::kMaxNestingDepth - 1) + " # mine\n";
    writeFile(within, kept);
    ASSERT_TRUE(hermesConfiguration(within, hermes, std::nullopt, false));
    EXPECT_TRUE(readFile(within).starts_with(kept));
    ASSERT_TRUE(hermesConfiguration(within, hermes, hermes, true));
    EXPECT_TRUE(readFile(within).starts_with(kept));

    // A patch list whose items alias one another in a long chain is scanned
    // once: without a managed id it takes the operation, with one at the
    // bottom every item holds it.
    auto chain = [](std::string_view first) {
        std::string text = "- &i0 {id: " + std::string(first) + "}\n";
        for (int i = 1; i < 20'000; ++i) text += "- &i" + std::to_string(i) + " [*i" + std::to_string(i - 1) + "]\n";
        return text;
    };
    const std::string theirs = dir_ / "chain-theirs/cordis.patch.yml";
    writeFile(theirs, chain("mcp-other"));
    EXPECT_FALSE(*dshHoldsEntries(theirs));
    ASSERT_TRUE(dshPatch(theirs, dsh, std::nullopt, false));
    EXPECT_TRUE(*dshConfigured(theirs, dsh));
    const std::string ours = dir_ / "chain-ours/cordis.patch.yml";
    writeFile(ours, chain("mcp-nimbra"));
    auto held = dshHoldsEntries(ours);
    ASSERT_FALSE(held);
    EXPECT_EQ(code(held.error()), "setup_host_config_conflict");
}

}  // namespace
}  // namespace nimbra::native
