// The offline host-configuration package: checks before anything is written,
// host-table order, the documents of each host, digests and the manifest.
#include "native/host/host_configuration_package.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "identityformat/sign.h"
#include "native/host/host_files.h"
#include "native/store/store.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string code(const fault::Error& e) { return std::string(e.code()); }

protocol::Value parsed(std::string_view json) { return *protocol::Parse(json); }

class HostPackage : public ::testing::Test {
protected:
    HostPackage() {
        package_ = dir_ / "release";
        writeFile(package_ + "/native-v2.json",
                  R"({"kind":")" + hostCandidateKind() + R"(","backend":")" + std::string(kHostBackendWord) +
                      R"(","mcp":{"command":"nimbra","args":["native"]}})");
        writeFile(package_ + "/nimbra", "binary");
        writeFile(package_ + "/skills/nimbra/SKILL.md", "skill");
        writeFile(package_ + "/skills/nimbra/refs/more.md", "more");
        writeFile(package_ + "/host-capabilities.json", R"({"z": 1.50, "a": [1e2, 0.10]})");
        writeFile(package_ + "/HOSTS.md", "# Hosts\r\nbytes as they are\n");
        for (std::string name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
            writeFile(package_ + "/" + name, "export {};\n");
        writeFile(package_ + "/host-templates/codex/nimbra-native-v2/.codex-plugin/plugin.json", "{}");
        writeFile(package_ + "/host-templates/codex/nimbra-native-v2/.mcp.json", "template");
        writeFile(dir_ / "nimbra.json", "{}");
    }

    HostConfigurationInput configured() const {
        HostConfigurationInput input;
        input.packageDirectory = package_;
        input.configPath = dir_ / "nimbra.json";
        input.destination = dir_ / "out";
        input.dataDirectory = "/data";
        input.endpoint = "https://api.example";
        return input;
    }
    HostConfigurationInput localOnly() const {
        HostConfigurationInput input;
        input.localOnly = true;
        input.packageDirectory = package_;
        input.destination = dir_ / "out";
        input.dataDirectory = dir_ / "data";
        return input;
    }
    Result<protocol::Object> generate(const HostConfigurationInput& input) {
        return GenerateHostConfigurations(Context::background(), input);
    }
    std::string out(std::string_view name) const { return dir_ / ("out/" + std::string(name)); }

    TempDir dir_;
    std::string package_;
};

TEST_F(HostPackage, DefaultPackageCoversNineHostsWithExactDigests) {
    auto result = generate(configured());
    ASSERT_TRUE(result) << result.error().text();
    const protocol::Object& manifest = *result;
    EXPECT_EQ(manifest.find("hostCount")->second.number().text, "9");
    EXPECT_EQ(manifest.find("destination")->second.string(), dir_ / "out");
    EXPECT_EQ(manifest.find("publicConfigPath")->second.string(), dir_ / "nimbra.json");
    EXPECT_FALSE(fs::exists(out("opencode")));
    EXPECT_EQ(fileMode(dir_ / "out"), 0700);

    const protocol::Object& outputs = manifest.find("outputs")->second.object();
    EXPECT_EQ(outputs.size(), 16u);
    for (const auto& [name, digest] : outputs) {
        EXPECT_EQ(digest.string(), identityformat::Digest(readFile(out(name)))) << name;
        EXPECT_EQ(fileMode(out(name)), 0600) << name;
    }
    // The file lacks its own digest and the destination; the result has both.
    auto written = parsed(readFile(out("generated-configs.json")));
    EXPECT_EQ(written.find("destination"), nullptr);
    EXPECT_EQ(written.find("outputs")->object().size(), outputs.size() - 1);
    EXPECT_EQ(written.find("outputs")->find("generated-configs.json"), nullptr);
    protocol::Object expected = manifest;
    expected.erase("destination");
    protocol::Object fileOutputs = outputs;
    fileOutputs.erase("generated-configs.json");
    expected["outputs"] = fileOutputs;
    EXPECT_EQ(written, protocol::Value(expected));
    EXPECT_EQ(manifest.find("schemaVersion")->second, protocol::Value(1));
    EXPECT_EQ(*manifest.find("hosts")->second.array().begin(), protocol::Value("claude-code"));
    EXPECT_TRUE(readFile(out("generated-configs.json")).starts_with("{\n  \"actualSettingsModified\": false,\n"));

    const protocol::Value entry = parsed(R"({"type":"stdio","command":")" + package_ +
                                         R"(/nimbra","args":["native"],"env":{"NIMBRA_NATIVE_CONFIG":")" +
                                         dir_ / "nimbra.json" + R"("}})");
    for (std::string name : {"claude-code/.mcp.json", "claude-desktop-chat/claude_desktop_config.fragment.json",
                             "cursor/.cursor/mcp.json", "trae-work/mcp.local.json", "workbuddy/nimbra-native-v2/mcp.json",
                             "codex/nimbra-native-v2/.mcp.json"})
        EXPECT_EQ(*parsed(readFile(out(name))).find("mcpServers")->find("nimbra"), entry) << name;
    EXPECT_EQ(*parsed(readFile(out("copilot-vscode/.vscode/mcp.json"))).find("servers")->find("nimbra"), entry);
    auto cli = *parsed(readFile(out("copilot-cli/mcp-config.json"))).find("mcpServers")->find("nimbra");
    EXPECT_EQ(*cli.find("tools"), parsed(R"(["*"])"));
    EXPECT_EQ(readFile(out("codex/config.fragment.toml")),
              "[mcp_servers.nimbra]\ncommand = \"" + package_ + "/nimbra\"\nargs = [\"native\"]\n\n"
              "[mcp_servers.nimbra.env]\nNIMBRA_NATIVE_CONFIG = \"" + dir_ / "nimbra.json" + "\"\n");
    EXPECT_EQ(readFile(out("hermes/config.fragment.yaml")),
              "mcp_servers:\n  nimbra:\n    command: \"" + package_ + "/nimbra\"\n    args: [\"native\"]\n"
              "    env:\n      NIMBRA_NATIVE_CONFIG: \"" + dir_ / "nimbra.json" + "\"\n");
    auto dsh = parsed(readFile(out("deepseek-harness/mcp-plugin.fragment.json")));
    EXPECT_EQ(*dsh.findString("id"), "mcp-nimbra");
    EXPECT_EQ(*dsh.find("config")->findString("transport"), "stdio");

    // Skills are copied whole and unrecorded; the template's own server file is not.
    for (std::string skill : {"claude-code/.claude/skills/nimbra", "copilot-vscode/.github/skills/nimbra",
                              "copilot-cli/.copilot/skills/nimbra", "codex/.agents/skills/nimbra",
                              "codex/nimbra-native-v2/skills/nimbra", "cursor/.cursor/skills/nimbra",
                              "workbuddy/nimbra-native-v2/skills/nimbra", "trae-work/.trae/skills/nimbra",
                              "hermes/skills/nimbra", "deepseek-harness/.dsh/skills/nimbra"})
        EXPECT_EQ(readFile(out(skill + "/refs/more.md")), "more") << skill;
    EXPECT_NE(readFile(out("codex/nimbra-native-v2/.mcp.json")), "template");
    EXPECT_TRUE(fs::exists(out("codex/nimbra-native-v2/.codex-plugin/plugin.json")));

    EXPECT_EQ(readFile(out("INSTALL.md")), "# Hosts\r\nbytes as they are\n");
    EXPECT_EQ(readFile(out("host-capabilities.json")), "{\n  \"a\": [\n    1e2,\n    0.10\n  ],\n  \"z\": 1.50\n}\n");
    EXPECT_TRUE(readFile(out("workbuddy/nimbra-native-v2/icon.svg")).ends_with("</svg>\n"));
    EXPECT_EQ(*parsed(readFile(out("workbuddy/nimbra-native-v2/connector-meta.json"))).findString("name_zh"), "澄屿");
}

TEST_F(HostPackage, LocalOnlyPackageHasNoEnvironmentAndNoConfiguration) {
    auto input = localOnly();
    input.hosts = std::vector<std::string>{"codex", "hermes", "opencode", "github-copilot-cli"};
    auto result = generate(input);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->find("publicConfigPath")->second.string(), "");
    EXPECT_EQ(result->find("localOnly")->second, protocol::Value(true));
    const std::string args = "[\"integration-mcp\",\"--data-dir\",\"" + (dir_ / "data") + "\"]";
    EXPECT_EQ(readFile(out("codex/config.fragment.toml")),
              "[mcp_servers.nimbra]\ncommand = \"" + package_ + "/nimbra\"\nargs = " + args + "\n");
    EXPECT_EQ(readFile(out("hermes/config.fragment.yaml")),
              "mcp_servers:\n  nimbra:\n    command: \"" + package_ + "/nimbra\"\n    args: " + args + "\n");
    auto cli = parsed(readFile(out("copilot-cli/mcp-config.json")));
    EXPECT_EQ(*cli.find("mcpServers")->find("nimbra")->find("env"), protocol::Value(protocol::Object{}));
    auto opencode = parsed(readFile(out("opencode/opencode.json")));
    EXPECT_EQ(*opencode.find("mcp")->find("servers")->find("nimbra"),
              parsed(R"({"type":"local","command":[")" + package_ + R"(/nimbra","integration-mcp","--data-dir",")" +
                     dir_ / "data" + R"("],"environment":{}})"));
}

TEST_F(HostPackage, OpenCodeLayoutsWriteTheirOwnFiles) {
    auto input = configured();
    input.hosts = std::vector<std::string>{"opencode"};
    input.openCodeLayout = "v1";
    ASSERT_TRUE(generate(input));
    EXPECT_TRUE(fs::exists(out("opencode/nimbra.tui.mjs")));
    EXPECT_FALSE(fs::exists(out("opencode/nimbra-native")));
    auto v1 = parsed(readFile(out("opencode/opencode.json")));
    EXPECT_EQ(*v1.find("mcp")->find("nimbra")->find("enabled"), protocol::Value(true));
    EXPECT_EQ(*v1.find("skills"), parsed(R"({"paths":[")" + out("opencode/.agents/skills") + R"("]})"));
    EXPECT_EQ(v1.find("plugins"), nullptr);
    // The module is a server plugin: listed where OpenCode 1.x loads those,
    // and no tui.json whose TUI would import it and never call it.
    EXPECT_EQ(*v1.find("plugin"),
              protocol::Value(protocol::Array{protocol::Value(hostFileURL(out("opencode/nimbra.tui.mjs")))}));
    EXPECT_FALSE(fs::exists(out("opencode/tui.json")));
    EXPECT_EQ(readFile(out("opencode/nimbra.tui.mjs")), hostOpenCodePlugin(input));
    EXPECT_EQ(readFile(out("opencode/.agents/skills/nimbra/SKILL.md")), "skill");

    input.destination = dir_ / "out2";
    input.openCodeLayout = "";
    ASSERT_TRUE(generate(input));
    const std::string v2dir = dir_ / "out2/opencode";
    EXPECT_FALSE(fs::exists(v2dir + "/tui.json"));
    EXPECT_EQ(readFile(v2dir + "/nimbra-native/tui.js"), hostOpenCodeV2Plugin(input));
    EXPECT_EQ(readFile(v2dir + "/nimbra-native/server.js"), hostOpenCodeV2ServerPlugin(input));
    EXPECT_EQ(readFile(v2dir + "/nimbra-native/package.json").size(), 106u);
    auto v2 = parsed(readFile(v2dir + "/opencode.json"));
    EXPECT_EQ(*v2.find("plugins"),
              protocol::Value(protocol::Array{protocol::Value(hostFileURL(v2dir + "/nimbra-native"))}));
    EXPECT_EQ(*v2.find("mcp")->find("servers")->find("nimbra")->find("environment"),
              parsed(R"({"NIMBRA_NATIVE_CONFIG":")" + dir_ / "nimbra.json" + R"("})"));
}

TEST_F(HostPackage, EveryCheckComesBeforeTheDestination) {
    struct Case {
        std::string name;
        std::function<void(HostConfigurationInput&)> change;
        std::string code;
    };
    const std::vector<Case> cases = {
        {"local-only with endpoint before path tests",
         [](auto& in) {
             in.localOnly = true;
             in.configPath = "";
             in.endpoint = "https://api.example";
             in.packageDirectory = "relative";
         },
         "setup_configuration_conflict"},
        {"local-only with configuration", [](auto& in) { in.localOnly = true; }, "setup_configuration_conflict"},
        {"relative package", [](auto& in) { in.packageDirectory = "release"; }, "setup_path_invalid"},
        {"empty destination", [](auto& in) { in.destination = ""; }, "setup_path_invalid"},
        {"relative configuration", [](auto& in) { in.configPath = "nimbra.json"; }, "setup_path_invalid"},
        {"destination not UTF-8", [this](auto& in) { in.destination = dir_ / "out\xff"; }, "setup_path_invalid"},
        {"local-only without data directory",
         [](auto& in) {
             in.localOnly = true;
             in.configPath = in.endpoint = in.dataDirectory = "";
         },
         "setup_path_invalid"},
        {"package fails its test", [this](auto& in) { in.packageDirectory = dir_.path(); }, "setup_package_invalid"},
        {"configuration is a directory", [this](auto& in) { in.configPath = dir_.path(); }, "setup_package_invalid"},
        {"empty host list", [](auto& in) { in.hosts = std::vector<std::string>{}; }, "setup_host_invalid"},
        {"repeated host", [](auto& in) { in.hosts = std::vector<std::string>{"codex", "codex"}; }, "setup_host_invalid"},
        {"unknown host", [](auto& in) { in.hosts = std::vector<std::string>{"cursor", " codex"}; }, "setup_host_invalid"},
        {"empty host id", [](auto& in) { in.hosts = std::vector<std::string>{"cursor", ""}; }, "setup_host_invalid"},
        {"opencode endpoint not an origin",
         [](auto& in) {
             in.hosts = std::vector<std::string>{"opencode"};
             in.endpoint = "https://api.example/path";
         },
         "setup_path_invalid"},
        {"opencode relative data directory",
         [](auto& in) {
             in.hosts = std::vector<std::string>{"opencode"};
             in.dataDirectory = "data";
         },
         "setup_path_invalid"},
    };
    for (const auto& c : cases) {
        auto input = configured();
        c.change(input);
        auto result = generate(input);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(code(result.error()), c.code) << c.name << ": " << result.error().text();
        EXPECT_FALSE(fs::exists(dir_ / "out")) << c.name;
    }

    // Missing package files and the configuration file are the system's failures.
    fs::remove(package_ + "/opencode-v2.js");
    auto input = configured();
    input.hosts = std::vector<std::string>{"opencode"};
    EXPECT_TRUE(hostErrno(generate(input).error(), ENOENT));
    input.openCodeLayout = "v1";  // v1 needs only opencode.js
    input.destination = dir_ / "v1";
    EXPECT_TRUE(generate(input));
    fs::remove(package_ + "/host-templates/codex/nimbra-native-v2/.codex-plugin/plugin.json");
    input = configured();
    input.hosts = std::vector<std::string>{"codex"};
    EXPECT_TRUE(hostErrno(generate(input).error(), ENOENT));
    input.hosts = std::vector<std::string>{"cursor"};
    fs::remove(dir_ / "nimbra.json");
    EXPECT_TRUE(hostErrno(generate(input).error(), ENOENT));
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(HostPackage, AnExistingDestinationOrMissingParentIsLeftAlone) {
    fs::create_directory(dir_ / "out");
    writeFile(out("mine.txt"), "mine");
    auto existing = generate(configured());
    ASSERT_FALSE(existing);
    EXPECT_TRUE(hostErrno(existing.error(), EEXIST));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "out"), fs::directory_iterator()), 1);
    auto input = configured();
    input.destination = dir_ / "no/parent";
    EXPECT_TRUE(hostErrno(generate(input).error(), ENOENT));
    EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(HostPackage, HostsAreWrittenInTableOrderAndAFailureKeepsWhatCameBefore) {
    fs::create_symlink("/etc/passwd", package_ + "/skills/nimbra/link");
    auto input = configured();
    input.hosts = std::vector<std::string>{"cursor", "claude-code"};
    auto result = generate(input);
    ASSERT_FALSE(result);
    EXPECT_EQ(code(result.error()), "setup_package_invalid");
    // claude-code came first: its first file is there, cursor's is not, and no manifest.
    EXPECT_TRUE(fs::exists(out("claude-code/.mcp.json")));
    EXPECT_FALSE(fs::exists(out("cursor")));
    EXPECT_FALSE(fs::exists(out("generated-configs.json")));

    fs::remove(package_ + "/skills/nimbra/link");
    input.destination = dir_ / "ordered";
    auto ordered = generate(input);
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->find("hosts")->second, parsed(R"(["cursor","claude-code"])"));
}

TEST_F(HostPackage, ACodexTemplateWithItsOwnSkillFailsTheSkillCopy) {
    writeFile(package_ + "/host-templates/codex/nimbra-native-v2/skills/nimbra/SKILL.md", "theirs");
    auto input = configured();
    input.hosts = std::vector<std::string>{"codex"};
    auto result = generate(input);
    ASSERT_FALSE(result);
    EXPECT_TRUE(hostErrno(result.error(), EEXIST));
    EXPECT_TRUE(fs::exists(out("codex/nimbra-native-v2/.mcp.json")));
}

TEST_F(HostPackage, ACancelledGenerationStopsBeforeTheNextSave) {
    Context ctx = Context::background();
    ctx.cancel();
    auto result = GenerateHostConfigurations(ctx, configured());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), contextError().text());
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(HostPackage, FragmentsEscapeWhatTomlAndYamlRefuseRaw) {
    auto input = configured();
    const std::string odd = dir_ / "c\"o&<n>f 配置\x7f\xC2\x85.json";
    writeFile(odd, "{}");
    input.configPath = odd;
    input.hosts = std::vector<std::string>{"codex", "hermes"};
    ASSERT_TRUE(generate(input));
    const std::string quoted = "\"" + (dir_ / "c\\\"o&<n>f 配置\\u007f\\u0085.json") + "\"";
    EXPECT_NE(readFile(out("codex/config.fragment.toml")).find("NIMBRA_NATIVE_CONFIG = " + quoted + "\n"),
              std::string::npos);
    EXPECT_NE(readFile(out("hermes/config.fragment.yaml")).find("NIMBRA_NATIVE_CONFIG: " + quoted + "\n"),
              std::string::npos);
}

TEST(HostPackageTime, GeneratedAtHasThreeDigitMilliseconds) {
    using namespace std::chrono;
    EXPECT_EQ(hostGeneratedAt(system_clock::time_point(milliseconds(5))), "1970-01-01T00:00:00.005Z");
    EXPECT_EQ(hostGeneratedAt(system_clock::time_point(milliseconds(1798416000123))), "2026-12-28T00:00:00.123Z");
}

}  // namespace
}  // namespace nimbra::native
