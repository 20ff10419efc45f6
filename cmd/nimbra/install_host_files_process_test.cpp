// "nimbra install|repair|uninstall" over host files of unusual shapes, through
// the executable of a packaged build in a private home: files nested too
// deep, files an uninstall could not undo, repeated installs and byte-exact
// round trips of the JSON hosts' files.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "cmd/nimbra/process_test_support.h"
#include "native/host/host_configuration_jsonc.h"
#include "tests/support/jsonc_corpus.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::failedLine;
using testing::slurp;
using testing::writeText;

class InstallHostFiles : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-host-files-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    InstallHostFiles() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-host-files-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        writeText(root_ + "/bin/node", "#!/bin/sh\nexit 0\n");
        ::chmod((root_ + "/bin/node").c_str(), 0755);
        writeText(root_ + "/hosts/dsh/profiles/work/package.json", "{}\n");
        env_ = testing::privateHostEnvironment(root_);
        env_["DSH_PROFILE"] = "work";
    }
    ~InstallHostFiles() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string home() const { return root_ + "/home"; }
    std::string hosts() const { return root_ + "/xdg/data/nimbra/client/hosts"; }
    // The host file of each host, as the install finds it in this home.
    std::string hostFile(const std::string& host) const {
        static const std::map<std::string, std::string> files = {
            {"claude-code", "/home/.claude.json"},
            {"cursor", "/home/.cursor/mcp.json"},
            {"github-copilot", "/hosts/vscode/mcp.json"},
            {"github-copilot-cli", "/hosts/copilot/mcp-config.json"},
            {"codex", "/hosts/codex/config.toml"},
            {"hermes", "/hosts/hermes/config.yaml"},
            {"deepseek-harness", "/hosts/dsh/profiles/work/cordis.patch.yml"},
            {"opencode", "/hosts/opencode/opencode.jsonc"},
        };
        return root_ + files.at(host);
    }
    std::string skill(const std::string& host) const {
        static const std::map<std::string, std::string> skills = {
            {"claude-code", "/home/.claude/skills/nimbra"},
            {"cursor", "/home/.cursor/skills/nimbra"},
            {"github-copilot", "/home/.copilot/skills/nimbra"},
            {"github-copilot-cli", "/home/.copilot/skills/nimbra"},
            {"codex", "/home/.agents/skills/nimbra"},
            {"hermes", "/hosts/hermes/skills/nimbra"},
            {"deepseek-harness", "/hosts/dsh/skills/nimbra"},
        };
        return root_ + skills.at(host);
    }

    testing::Finished nimbra(const std::vector<std::string>& args) {
        testing::Program p(packageRoot_ + "/release/nimbra", args, env_);
        return p.finish();
    }
    void succeed(const std::vector<std::string>& args) {
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 0) << args[0] << " " << args[2] << "\n" << f.err << f.out;
        EXPECT_EQ(f.err, "");
    }
    void refuse(const std::vector<std::string>& args, const std::string& code) {
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 1) << args[0] << " " << args[2];
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(code))) << f.err;
    }
    // A refused install left nothing behind: the file as it was, no record,
    // no journal, no skill (and for Hermes no plugin), no identity.
    void expectNothingWritten(const std::string& host, const std::string& original) {
        EXPECT_EQ(slurp(hostFile(host)), original) << host;
        EXPECT_FALSE(fs::exists(hosts() + "/" + host + ".json")) << host;
        EXPECT_FALSE(fs::exists(hosts() + "/" + host + ".json.pending")) << host;
        EXPECT_FALSE(fs::exists(skill(host))) << host;
        EXPECT_FALSE(fs::exists(root_ + "/hosts/hermes/plugins/nimbra-work")) << host;
        EXPECT_FALSE(fs::exists(home() + "/.nimbra")) << host;
    }

    static inline std::string packageRoot_;
    static inline std::string packageFailure_;
    std::string root_;
    std::map<std::string, std::string> env_;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST_F(InstallHostFiles, ADeepHermesFileIsRefusedAndTheInstallationStaysUsable) {
    const std::string deep = "a: " + nested(70'000) + "\n";
    writeText(hostFile("hermes"), deep);
    refuse({"install", "--host", "hermes"}, "setup_host_config_invalid");
    expectNothingWritten("hermes", deep);
    // No journal was left, so nothing asks for a recovery.
    refuse({"uninstall", "--host", "hermes"}, "setup_installation_missing");
    refuse({"install", "--host", "hermes"}, "setup_host_config_invalid");

    // Fixed by the person, the next install goes through, and so does its removal.
    writeText(hostFile("hermes"), "a: [[1]]   # mine\n");
    succeed({"install", "--host", "hermes"});
    EXPECT_TRUE(fs::exists(root_ + "/hosts/hermes/plugins/nimbra-work"));
    EXPECT_TRUE(slurp(hostFile("hermes")).starts_with("a: [[1]]   # mine\n"));
    succeed({"uninstall", "--host", "hermes"});
}

TEST_F(InstallHostFiles, DeepValuesInEveryFormatAreRefusedOrKeptWhole) {
    struct Case {
        std::string host, text, code;  // code empty: the install goes through
    };
    const std::vector<Case> cases = {
        {"hermes", "other: " + nested(10'000) + "\nmcp_servers: {}\n", "setup_host_config_invalid"},
        {"deepseek-harness", "- " + nested(70'000) + "\n", "setup_host_config_invalid"},
        {"cursor", "{\"mcpServers\": {}, \"x\": " + nested(70'000) + "}\n", "setup_host_config_invalid"},
        {"claude-code", "{\"mcpServers\": {\"a\": " + nested(600) + "}}\n", "setup_host_config_invalid"},
        // The TOML block is appended without reading the person's TOML.
        {"codex", "a = " + nested(70'000) + "\n", ""},
    };
    for (const auto& c : cases) {
        writeText(hostFile(c.host), c.text);
        if (c.code.empty()) {
            succeed({"install", "--host", c.host, "--local-only"});
            EXPECT_TRUE(slurp(hostFile(c.host)).starts_with(c.text)) << c.host;
            succeed({"uninstall", "--host", c.host});
            EXPECT_TRUE(slurp(hostFile(c.host)).starts_with(c.text)) << c.host;  // the block's blank line stays
            fs::remove_all(home() + "/.nimbra");
            continue;
        }
        refuse({"install", "--host", c.host, "--local-only"}, c.code);
        expectNothingWritten(c.host, c.text);
    }
}

TEST_F(InstallHostFiles, AFileNamingItsServersTwiceIsRefusedBeforeAnyWrite) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cursor", "{\n  \"mcpServers\": {\"a\": {\"command\": \"x\"}},\n  \"mcpServers\": {}\n}\n"},
        {"github-copilot", "{\"servers\": {}, \"servers\": {\"b\": {}}}"},
        {"claude-code", "{\"mcpServers\": {\"nimbra\": {}, \"nimbra\": {}}}\n"},
    };
    for (const auto& [host, text] : cases) {
        writeText(hostFile(host), text);
        refuse({"install", "--host", host, "--local-only"}, "setup_host_config_conflict");
        expectNothingWritten(host, text);
        refuse({"uninstall", "--host", host}, "setup_installation_missing");
    }
}

TEST_F(InstallHostFiles, RepeatedInstallsLeaveTheBytesOfTheFirst) {
    const std::string pretty = "{\n  \"mcpServers\": {\n    \"mine\": {\"command\": \"x\"}\n  }\n}\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"claude-code", pretty},
        {"cursor", pretty},
        {"github-copilot", "{\n  // mine\n  \"servers\": {}\n}\n"},
        {"github-copilot-cli", ""},  // no file yet
        {"opencode",
         "{\n  // mine\n  \"mcp\": {\n    \"other\": {\"type\": \"local\", \"command\": [\"x\"]}\n  }\n}\n"},
    };
    const std::string settings = home() + "/.claude/settings.json";
    writeText(settings, "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": "
                        "\"mine\"}]}]\n  }\n}\n");
    for (const auto& [host, text] : cases) {
        if (!text.empty()) writeText(hostFile(host), text);
        succeed({"install", "--host", host, "--local-only"});
        const std::string first = slurp(hostFile(host)), hooks = slurp(settings);
        ASSERT_NE(first.find("\"nimbra\""), std::string::npos) << host;
        struct stat before {};
        ::stat(hostFile(host).c_str(), &before);
        for (const char* again : {"install", "repair"}) {
            succeed({again, "--host", host});
            EXPECT_EQ(slurp(hostFile(host)), first) << host << " " << again;
            EXPECT_EQ(slurp(settings), hooks) << host << " " << again;
        }
        // Nothing was written: the file is the one the first install left.
        struct stat after {};
        ::stat(hostFile(host).c_str(), &after);
        EXPECT_EQ(after.st_ino, before.st_ino) << host;
        succeed({"uninstall", "--host", host});
        // OpenCode keeps the emptied skill paths it added.
        if (!text.empty() && host != "opencode") {
            EXPECT_EQ(slurp(hostFile(host)), text) << host;
        }
    }
}

TEST_F(InstallHostFiles, InstallThenUninstallGivesBackTheJsonFileByteForByte) {
    const std::vector<std::string> originals = {
        "{\r\n  \"mcpServers\": {\r\n    \"mine\": {\r\n      \"command\": \"x\"\r\n    }\r\n  }\r\n}\r\n",
        "{\"mcpServers\":{\"mine\":{\"command\":\"x\"}}}",
        "{\"mcpServers\": {\"mine\": {\"command\": \"x\"}}}\n",
        "{\"mcpServers\": {}}",
        "{\n  \"mcpServers\": {\n    \"mine\": {\"command\": \"x\"},\n  },\n}\n",
        "{\n  \"mcpServers\": {\n    \"mine\": {\"command\": \"x\"}, // trailing\n  }\n}\n",
    };
    for (const auto& original : originals) {
        writeText(hostFile("cursor"), original);
        succeed({"install", "--host", "cursor", "--local-only"});
        const std::string installed = slurp(hostFile("cursor"));
        EXPECT_NE(installed.find("\"nimbra\""), std::string::npos) << original;
        if (original.find('\r') != std::string::npos) {
            EXPECT_EQ(installed.find("\n"), installed.find("\r\n") + 1);
            EXPECT_FALSE(RE2::PartialMatch(installed, "[^\r]\n")) << installed;
        }
        succeed({"uninstall", "--host", "cursor"});
        EXPECT_EQ(slurp(hostFile("cursor")), original) << installed;
    }
}

// The file a person wrote for VS Code with a comment behind the last server:
// the install keeps the comment's line and the final line feed, the uninstall
// gives back every byte and takes the skill along.
TEST_F(InstallHostFiles, AnEntryBehindATrailingCommentIsInstalledAndRemovedWholly) {
    const std::string original = "{\"servers\": {\"docs\": {\"url\": \"https://x\"} // keep\n}}\n";
    writeText(hostFile("github-copilot"), original);
    succeed({"install", "--host", "github-copilot", "--local-only"});
    const std::string installed = slurp(hostFile("github-copilot"));
    EXPECT_TRUE(installed.starts_with("{\"servers\": {\"docs\": {\"url\": \"https://x\"}, // keep\n")) << installed;
    EXPECT_TRUE(installed.ends_with("}}\n")) << installed;
    ASSERT_TRUE(fs::exists(skill("github-copilot")));
    auto f = nimbra({"uninstall", "--host", "github-copilot", "--json"});
    EXPECT_EQ(f.exitCode, 0) << f.err << f.out;
    EXPECT_NE(f.out.find("\"hostConfigured\":false"), std::string::npos) << f.out;
    EXPECT_EQ(slurp(hostFile("github-copilot")), original);
    EXPECT_FALSE(fs::exists(skill("github-copilot")));
    EXPECT_FALSE(fs::exists(hosts() + "/github-copilot.json"));
}

// Install then uninstall over generated shapes of every JSON host's file.
TEST_F(InstallHostFiles, EveryJsonHostGivesBackGeneratedFilesByteForByte) {
    const std::vector<std::pair<std::string, std::string>> hostsAndMembers = {
        {"claude-code", "mcpServers"},
        {"cursor", "mcpServers"},
        {"github-copilot", "servers"},
        {"github-copilot-cli", "mcpServers"},
    };
    std::mt19937 random(95);
    for (const auto& [host, member] : hostsAndMembers) {
        for (int i = 0; i < 12; ++i) {
            const std::string original = nimbra::testing::jsoncShape(random, member);
            writeText(hostFile(host), original);
            succeed({"install", "--host", host, "--local-only"});
            const std::string installed = slurp(hostFile(host));
            auto read = native::hostConfigurationObject(installed);
            ASSERT_TRUE(read) << host << "\n" << original << "\n---\n" << installed;
            EXPECT_NE(read->find(member)->second.find("nimbra"), nullptr) << installed;
            EXPECT_TRUE(installed.ends_with(original.substr(original.rfind('}')))) << host << "\n" << installed;
            succeed({"uninstall", "--host", host});
            EXPECT_EQ(slurp(hostFile(host)), original) << host << "\n---\n" << installed;
            EXPECT_FALSE(fs::exists(skill(host))) << host;
        }
    }
    // A JSON file the person names, in either layout.
    const std::string config = root_ + "/custom/mcp.json", skillDir = root_ + "/custom/skill";
    for (const auto& [format, member] : std::vector<std::pair<std::string, std::string>>{
             {"json-servers", "servers"}, {"json-mcpServers", "mcpServers"}}) {
        for (int i = 0; i < 6; ++i) {
            const std::string original = nimbra::testing::jsoncShape(random, member);
            writeText(config, original);
            auto f = nimbra({"install", "--mcp-config", config, "--skill-dir", skillDir, "--mcp-format", format,
                             "--local-only"});
            ASSERT_EQ(f.exitCode, 0) << format << "\n" << f.err << f.out;
            ASSERT_TRUE(native::hostConfigurationObject(slurp(config))) << format << "\n" << slurp(config);
            auto removed = nimbra({"uninstall", "--mcp-config", config});
            ASSERT_EQ(removed.exitCode, 0) << format << "\n" << removed.err << removed.out;
            EXPECT_EQ(slurp(config), original) << format;
            EXPECT_FALSE(fs::exists(skillDir)) << format;
        }
    }
}

// The person's hook files of generated shapes: the uninstall takes out the
// system's groups and nothing else. The events it added stay as empty lists,
// so a second round trip changes no byte.
TEST_F(InstallHostFiles, HookFilesKeepEveryCommentAndMemberThroughARoundTrip) {
    const std::vector<std::pair<std::string, std::string>> hookFiles = {
        {"claude-code", "/home/.claude/settings.json"},
        {"codex", "/hosts/codex/hooks.json"},
    };
    auto comments = [](const std::string& text) {
        std::size_t n = 0;
        for (std::string_view marker : {"// c", "/* c */", "/* a", "// head", "/* head */", "// tail"})
            for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
        return n;
    };
    std::mt19937 random(115);
    for (const auto& [host, file] : hookFiles) {
        const std::string path = root_ + file;
        for (int i = 0; i < 8; ++i) {
            const std::string original = nimbra::testing::jsoncShape(random, "hooks");
            writeText(path, original);
            succeed({"install", "--host", host, "--local-only"});
            const std::string installed = slurp(path);
            ASSERT_NE(installed.find("hook.mjs"), std::string::npos) << host << "\n" << installed;
            succeed({"uninstall", "--host", host});
            const std::string removed = slurp(path);
            auto before = native::hostConfigurationObject(original);
            auto after = native::hostConfigurationObject(removed);
            ASSERT_TRUE(before && after) << host << "\n" << removed;
            protocol::Value want(*before);
            for (const char* event : {"UserPromptSubmit", "PostToolUse", "Stop", "PostToolUseFailure"}) {
                if (host == "codex" && std::string_view(event) == "PostToolUseFailure") continue;
                auto& hooks = want.object()["hooks"];
                if (!hooks.object().contains(event)) hooks.object()[event] = protocol::Array{};
            }
            EXPECT_EQ(protocol::Value(*after), want) << host << "\n" << original << "\n---\n" << removed;
            EXPECT_EQ(comments(removed), comments(original)) << host << "\n" << original << "\n---\n" << removed;
            succeed({"install", "--host", host, "--local-only"});
            succeed({"uninstall", "--host", host});
            EXPECT_EQ(slurp(path), removed) << host;
            fs::remove_all(home() + "/.nimbra");
        }
    }
}

// An uninstall that refuses leaves the host as it was: the hooks, the entry,
// the skill and the record; once the person mends the cause it goes through.
TEST_F(InstallHostFiles, ARefusedUninstallChangesNothing) {
    const std::string settings = home() + "/.claude/settings.json";
    writeText(hostFile("claude-code"), "{\"mcpServers\": {\"mine\": {}}}\n");
    succeed({"install", "--host", "claude-code", "--local-only"});
    const std::string installed = slurp(hostFile("claude-code")), hooks = slurp(settings);
    ASSERT_NE(hooks.find("hook.mjs"), std::string::npos);
    struct Case {
        std::string name, code;
        std::function<void()> spoil, mend;
    };
    const std::vector<Case> cases = {
        {"a host file that no longer reads", "setup_host_config_invalid",
         [&] { writeText(hostFile("claude-code"), installed + "}"); },
         [&] { writeText(hostFile("claude-code"), installed); }},
        {"a hook file that no longer reads", "setup_host_config_invalid", [&] { writeText(settings, hooks + "/*"); },
         [&] { writeText(settings, hooks); }},
        {"a skill the person added to", "setup_skill_conflict",
         [&] { writeText(skill("claude-code") + "/mine.md", "x"); },
         [&] { fs::remove(skill("claude-code") + "/mine.md"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        const std::string file = slurp(hostFile("claude-code")), hookFile = slurp(settings);
        auto f = nimbra({"uninstall", "--host", "claude-code", "--json"});
        EXPECT_EQ(f.exitCode, 1);
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << f.err;
        EXPECT_NE(f.out.find("\"hostConfigured\":true"), std::string::npos) << f.out;
        EXPECT_EQ(slurp(hostFile("claude-code")), file);
        EXPECT_EQ(slurp(settings), hookFile);
        EXPECT_TRUE(fs::exists(skill("claude-code") + "/SKILL.md"));
        EXPECT_TRUE(fs::exists(hosts() + "/claude-code.json"));
        c.mend();
    }
    succeed({"uninstall", "--host", "claude-code"});
    EXPECT_EQ(slurp(hostFile("claude-code")), "{\"mcpServers\": {\"mine\": {}}}\n");
    EXPECT_FALSE(fs::exists(skill("claude-code")));
}

}  // namespace
}  // namespace nimbra::cli
