// "nimbra install|repair|uninstall" applying for real through the executable of
// a packaged build, for a new user whose home, XDG directories and host
// variables are private; node is a fake script on PATH.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/nimbra/process_test_support.h"
#include "protocol/json.h"
#include "tests/support/json_member.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::writeText;
using testing::slurp;
using testing::failedLine;

class ManagedInstallCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-install-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    ManagedInstallCommand() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-install-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        writeText(node(), "#!/bin/sh\nexit 0\n");
        ::chmod(node().c_str(), 0755);
        env_ = testing::privateHostEnvironment(root_);
    }
    ~ManagedInstallCommand() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string home() const { return root_ + "/home"; }
    std::string node() const { return root_ + "/bin/node"; }
    std::string data() const { return home() + "/.nimbra"; }
    std::string hosts() const { return root_ + "/xdg/data/nimbra/client/hosts"; }
    static std::string binary() { return packageRoot_ + "/release/nimbra"; }

    testing::Finished nimbra(const std::vector<std::string>& args) {
        testing::Program p(binary(), args, env_);
        return p.finish();
    }
    // A run that succeeds with one JSON line and nothing on standard error.
    protocol::Value succeed(const std::vector<std::string>& args) {
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 0) << args[0] << "\n" << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_EQ(f.out.find('\n'), f.out.size() - 1) << f.out;
        auto value = protocol::Parse(f.out, {.ordered = true});
        EXPECT_TRUE(value) << f.out;
        return value ? *value : protocol::Value();
    }
    // A run that fails with code: its JSON line (or nothing) and the one failure line.
    std::string refuse(const std::vector<std::string>& args, const std::string& code) {
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 1) << args[0];
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(code))) << f.err;
        return f.out;
    }
    // The apply's printed result for a local-only JSON host without hooks, exactly.
    std::string installed(const std::string& host, const std::string& release, bool reused, bool created,
                          bool changed) const {
        auto b = [](bool v) { return std::string(v ? "true" : "false"); };
        return R"({"release":{"directory":")" + release + R"(","executable":")" + release +
               R"(/nimbra","releaseId":"1.2.3","targetOS":"linux","targetArch":"amd64","reused":)" + b(reused) +
               R"(},"host":")" + host + R"(","dataDirectory":")" + data() +
               R"(","releaseInstalled":true,"releaseReused":)" + b(reused) +
               R"(,"hostConfigured":true,"hostRuntimeTested":false,"dataPreserved":true,"identity":{"created":)" +
               b(created) + R"(,"existingIdentityPreserved":)" + b(!created) +
               R"(},"mcpConfigured":true,"skillInstalled":true,"observationStatus":"not-configured","recordPath":")" +
               hosts() + "/" + host + R"(.json","serviceReleaseSelected":true,"serviceReleaseChanged":)" + b(changed) +
               R"(,"installedService":{"executable":")" + release +
               R"(/nimbra","releaseId":"1.2.3"},"serviceAdoption":"not-running"})" + "\n";
    }
    std::string uninstalled(const std::string& host, bool retained) const {
        return R"({"host":")" + host +
               R"(","hostConfigured":false,"dataPreserved":true,"releasesRetained":true,"skillRetained":)" +
               (retained ? "true" : "false") + R"(,"hooksRemoved":true})" + "\n";
    }
    // Runs python3 on the script with the file as its argument; its output.
    std::string python(const std::string& script, const std::string& file) {
        testing::Program p("/usr/bin/python3", {"-c", script, file}, {{"HOME", home()}, {"LANG", "C.UTF-8"}});
        auto f = p.finish();
        EXPECT_EQ(f.exitCode, 0) << f.err;
        return f.out;
    }

    static inline std::string packageRoot_;
    static inline std::string packageFailure_;
    std::string root_;
    std::map<std::string, std::string> env_;
};

std::string releaseOf(const protocol::Value& result) {
    const auto* release = result.find("release");
    return release && release->findString("directory") ? *release->findString("directory") : "";
}

TEST_F(ManagedInstallCommand, InstallsRepairsAndUninstallsClaudeCodeWithItsHooks) {
    const std::string settings = home() + "/.claude/settings.json";
    writeText(settings, "{\n  \"theme\": \"dark\",\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", "
                        "\"command\": \"mine\"}]}]\n  }\n}\n");
    auto first = nimbra({"install", "--host", "claude-code", "--local-only"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.err, "");
    auto result = protocol::Parse(first.out, {.ordered = true});
    ASSERT_TRUE(result) << first.out;
    const std::string release = releaseOf(*result);
    const std::string record = hosts() + "/claude-code.json";
    EXPECT_EQ(first.out,
              R"({"release":{"directory":")" + release + R"(","executable":")" + release +
                  R"(/nimbra","releaseId":"1.2.3","targetOS":"linux","targetArch":"amd64","reused":false},)"
                  R"("host":"claude-code","dataDirectory":")" + data() +
                  R"(","releaseInstalled":true,"releaseReused":false,"hostConfigured":true,"hostRuntimeTested":false,)"
                  R"("dataPreserved":true,"identity":{"created":true,"existingIdentityPreserved":false},)"
                  R"("mcpConfigured":true,"skillInstalled":true,"hooksConfigured":true,"recordPath":")" + record +
                  R"(","hookStatus":"configured","serviceReleaseSelected":true,"serviceReleaseChanged":true,)"
                  R"("installedService":{"executable":")" + release +
                  R"(/nimbra","releaseId":"1.2.3"},"serviceAdoption":"not-running"})" "\n");
    EXPECT_EQ(slurp(home() + "/.claude.json"),
              "{\n  \"mcpServers\": {\n    \"nimbra\": {\n      \"args\": [\n        \"integration-mcp\",\n"
              "        \"--data-dir\",\n        \"" + data() + "\"\n      ],\n      \"command\": \"" + release +
                  "/nimbra\",\n      \"env\": {},\n      \"type\": \"stdio\"\n    }\n  }\n}\n");
    EXPECT_TRUE(fs::exists(home() + "/.claude/skills/nimbra/SKILL.md"));

    // The hooks as the host's own reader sees them: the person's Stop group first.
    const std::string listHooks =
        "import json,sys\nd=json.load(open(sys.argv[1]))\nprint(d['theme'])\n"
        "for e in ['UserPromptSubmit','PostToolUse','Stop','PostToolUseFailure']:\n"
        "  for g in d['hooks'][e]:\n"
        "    h=g['hooks'][0]\n"
        "    print(e, h['type'], h['command'], ' '.join(h.get('args',[])), h.get('timeout'))\n";
    const std::string ours = " command '" + node() + "' '" + release +
                             "/host-adapters/claude-code/hook.mjs' '--executable' '" + release +
                             "/nimbra' '--data-dir' '" + data() + "'  30\n";
    const std::string withHooks = "dark\nUserPromptSubmit" + ours + "PostToolUse" + ours + "Stop command mine  None\n" +
                                  "Stop" + ours + "PostToolUseFailure" + ours;
    EXPECT_EQ(python(listHooks, settings), withHooks);
    auto recorded = protocol::Parse(slurp(record));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(*recorded->findString("hookPath"), settings);
    EXPECT_EQ(*recorded->findString("nodeExecutable"), node());
    ASSERT_NE(recorded->find("hookGroup"), nullptr);
    EXPECT_TRUE(recorded->find("hookGroup")->isAnyObject());
    EXPECT_EQ(recorded->find("hookPrevious"), nullptr);

    // A repair reuses the release and keeps one group per event.
    auto repaired = succeed({"repair", "--host", "claude-code"});
    EXPECT_EQ(releaseOf(repaired), release);
    EXPECT_TRUE(repaired.find("releaseReused")->asBool());
    EXPECT_FALSE(repaired.find("identity")->find("created")->asBool());
    EXPECT_EQ(*repaired.findString("hookStatus"), "configured");
    EXPECT_EQ(python(listHooks, settings), withHooks);

    auto f = nimbra({"uninstall", "--host", "claude-code"});
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(f.err, "");
    EXPECT_EQ(f.out, uninstalled("claude-code", false));
    EXPECT_EQ(python(listHooks, settings), "dark\nStop command mine  None\n");
    EXPECT_EQ(python("import json,sys\nprint(json.load(open(sys.argv[1]))['hooks'])", settings),
              "{'Stop': [{'hooks': [{'type': 'command', 'command': 'mine'}]}], 'UserPromptSubmit': [], "
              "'PostToolUse': [], 'PostToolUseFailure': []}\n");
    // The person's own Stop hook is left as they wrote it, byte for byte.
    EXPECT_NE(slurp(settings).find("\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"mine\"}]}]"),
              std::string::npos)
        << slurp(settings);
    EXPECT_EQ(python("import json,sys\nprint(json.load(open(sys.argv[1])))", home() + "/.claude.json"),
              "{'mcpServers': {}}\n");
    EXPECT_FALSE(fs::exists(home() + "/.claude/skills/nimbra"));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(fs::exists(release + "/nimbra"));
    EXPECT_TRUE(fs::exists(data()));
    refuse({"uninstall", "--host", "claude-code"}, "setup_installation_missing");
}

TEST_F(ManagedInstallCommand, ClaudeCodeWithoutNodeInstallsWithoutHooks) {
    fs::remove(node());
    auto result = succeed({"install", "--host", "claude-code"});
    EXPECT_EQ(*result.findString("hookStatus"), "node-unavailable");
    EXPECT_FALSE(result.find("hooksConfigured")->asBool());
    EXPECT_FALSE(fs::exists(home() + "/.claude/settings.json"));
    EXPECT_EQ(succeed({"uninstall", "--host", "claude-code"}), *protocol::Parse(uninstalled("claude-code", false), {.ordered = true}));
}

TEST_F(ManagedInstallCommand, KeepsACommentedVsCodeFileByteForByteAndSharesTheSkill) {
    const std::string vscode = root_ + "/hosts/vscode/mcp.json";
    const std::string original =
        "{\n  // my servers\n  \"servers\": {\n    \"other\": { \"command\": \"x\" }, /* kept */\n"
        "    \"last\": { \"command\": \"y\" } // trailing\n  },\n  \"inputs\": []\n}\n";
    writeText(vscode, original);
    auto copilot = nimbra({"install", "--host", "github-copilot"});
    ASSERT_EQ(copilot.exitCode, 0) << copilot.err;
    const std::string release = releaseOf(*protocol::Parse(copilot.out));
    EXPECT_EQ(copilot.out, installed("github-copilot", release, false, true, true));
    const std::string text = slurp(vscode);
    EXPECT_TRUE(text.starts_with("{\n  // my servers\n  \"servers\": {\n    \"other\": { \"command\": \"x\" }, /* kept */\n"
                                 "    \"last\": { \"command\": \"y\" }, // trailing\n"))
        << text;
    EXPECT_TRUE(text.ends_with("      \"type\": \"stdio\"\n    }\n  },\n  \"inputs\": []\n}\n")) << text;

    // The CLI in its default home shares the skill directory and the release.
    env_["COPILOT_HOME"] = "";
    auto cli = nimbra({"install", "--host", "github-copilot-cli"});
    ASSERT_EQ(cli.exitCode, 0) << cli.err;
    EXPECT_EQ(cli.out, installed("github-copilot-cli", release, true, false, false));
    EXPECT_NE(slurp(home() + "/.copilot/mcp-config.json").find("\"tools\": [\n        \"*\"\n      ]"),
              std::string::npos);

    EXPECT_EQ(nimbra({"uninstall", "--host", "github-copilot"}).out, uninstalled("github-copilot", true));
    EXPECT_EQ(slurp(vscode), original);
    EXPECT_TRUE(fs::exists(home() + "/.copilot/skills/nimbra/SKILL.md"));
    EXPECT_EQ(nimbra({"uninstall", "--host", "github-copilot-cli"}).out, uninstalled("github-copilot-cli", false));
    EXPECT_FALSE(fs::exists(home() + "/.copilot/skills/nimbra"));
}

// The CLI reads its skills from COPILOT_HOME. A skill an earlier set-up put
// in ~/.copilot goes once a new set-up has it in COPILOT_HOME, unless the VS
// Code host still uses it.
TEST_F(ManagedInstallCommand, TheCopilotCliSkillFollowsCopilotHomeAndTheEarlierOneGoes) {
    const std::string cliSkill = root_ + "/hosts/copilot/skills/nimbra";
    const std::string earlier = home() + "/.copilot/skills/nimbra";
    const std::string record = hosts() + "/github-copilot-cli.json";
    auto moveBack = [&] {
        // As an earlier set-up left it: the skill in ~/.copilot, recorded there.
        fs::create_directories(fs::path(earlier).parent_path());
        fs::rename(cliSkill, earlier);
        auto r = *protocol::Parse(slurp(record), {.ordered = true});
        r.ordered().set("skillPath", earlier);
        writeText(record, *protocol::Encode(r));
    };
    succeed({"install", "--host", "github-copilot-cli"});
    EXPECT_TRUE(fs::exists(cliSkill + "/SKILL.md"));
    EXPECT_FALSE(fs::exists(earlier));
    moveBack();
    auto again = succeed({"install", "--host", "github-copilot-cli"});
    ASSERT_NE(again.findString("movedSkillRemoved"), nullptr);
    EXPECT_EQ(*again.findString("movedSkillRemoved"), earlier);
    EXPECT_TRUE(fs::exists(cliSkill + "/SKILL.md"));
    EXPECT_FALSE(fs::exists(earlier));

    // Shared with VS Code's host: it stays, and is reported.
    succeed({"install", "--host", "github-copilot"});
    fs::remove_all(cliSkill);
    auto r = *protocol::Parse(slurp(record), {.ordered = true});
    r.ordered().set("skillPath", earlier);
    writeText(record, *protocol::Encode(r));
    auto shared = succeed({"install", "--host", "github-copilot-cli"});
    ASSERT_NE(shared.findString("movedSkillRetained"), nullptr);
    EXPECT_EQ(*shared.findString("movedSkillRetained"), earlier);
    EXPECT_TRUE(fs::exists(earlier + "/SKILL.md"));
    EXPECT_TRUE(fs::exists(cliSkill + "/SKILL.md"));
    succeed({"uninstall", "--host", "github-copilot-cli"});
    EXPECT_FALSE(fs::exists(cliSkill));
    EXPECT_TRUE(fs::exists(earlier + "/SKILL.md"));
}

TEST_F(ManagedInstallCommand, RefusesAnEditedSkillAndLeavesTheConfigurationAlone) {
    succeed({"install", "--host", "cursor"});
    const std::string cursor = home() + "/.cursor/mcp.json";
    const std::string before = slurp(cursor);
    writeText(home() + "/.cursor/skills/nimbra/notes.md", "mine\n");
    // Refused before its first change: no hook was taken out either.
    EXPECT_EQ(refuse({"uninstall", "--host", "cursor"}, "setup_skill_conflict"),
              R"({"host":"cursor","hostConfigured":true,"dataPreserved":true,"releasesRetained":true,)"
              R"("skillRetained":false})" "\n");
    EXPECT_EQ(slurp(cursor), before);
    EXPECT_TRUE(fs::exists(hosts() + "/cursor.json"));
    // The repair refuses the same tree before it writes anything.
    refuse({"repair", "--host", "cursor"}, "setup_skill_conflict");
    EXPECT_EQ(slurp(cursor), before);
    EXPECT_EQ(slurp(home() + "/.cursor/skills/nimbra/notes.md"), "mine\n");
}

// A repair's receipt names what it put back, and says so when nothing was missing.
TEST_F(ManagedInstallCommand, ARepairNamesWhatItPutBack) {
    succeed({"install", "--host", "cursor"});
    const std::string cursor = home() + "/.cursor/mcp.json";
    const std::string skill = home() + "/.cursor/skills/nimbra";
    fs::remove_all(skill);
    auto restored = succeed({"repair", "--host", "cursor"});
    ASSERT_NE(restored.find("restored"), nullptr) << protocol::Encode(restored).value_or("");
    EXPECT_EQ(protocol::Encode(*restored.find("restored")).value_or(""), "[\"" + skill + "\"]");
    writeText(cursor, "{}\n");
    fs::remove_all(skill);
    EXPECT_EQ(protocol::Encode(*succeed({"repair", "--host", "cursor"}).find("restored")).value_or(""),
              "[\"" + cursor + "\",\"" + skill + "\"]");
    EXPECT_EQ(protocol::Encode(*succeed({"repair", "--host", "cursor"}).find("restored")).value_or(""), "[]");
    auto human = testing::onTerminal(binary(), {"repair", "--host", "cursor"}, env_);
    EXPECT_EQ(human.exitCode, 0) << human.err;
    // Nothing missing: it says just that, and names no file as written.
    EXPECT_TRUE(human.out.ends_with("宿主：Cursor（cursor）。\n检查完毕，宿主的接入文件完好，没有需要恢复的内容。\n"))
        << human.out;
    EXPECT_EQ(human.out.find("已写入"), std::string::npos) << human.out;
    fs::remove_all(skill);
    human = testing::onTerminal(binary(), {"repair", "--host", "cursor"}, env_);
    EXPECT_NE(human.out.find("已恢复：" + skill + "\n"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find("已写入"), std::string::npos) << human.out;

    // The uninstall's receipt names the host and what left which file.
    auto removed = testing::onTerminal(binary(), {"uninstall", "--host", "cursor"}, env_);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "已移除当前宿主的澄屿接入。 本地资料已保留。\n宿主：Cursor（cursor）。\n已从宿主配置中移除澄屿：" +
                               cursor + "\n已移除技能：" + skill + "\n");
}

TEST_F(ManagedInstallCommand, AFirstInstallRefusedByThePersonsEntryLeavesNoJournal) {
    const std::string cursor = home() + "/.cursor/mcp.json";
    const std::string mine = "{\"mcpServers\": {\"nimbra\": {\"command\": \"mine\"}}}\n";
    writeText(cursor, mine);
    const std::string out = refuse({"install", "--host", "cursor"}, "setup_host_config_conflict");
    auto partial = protocol::Parse(out, {.ordered = true});
    ASSERT_TRUE(partial) << out;
    ASSERT_NE(partial->find("hostConfigured"), nullptr) << out;
    EXPECT_FALSE(partial->find("hostConfigured")->asBool());
    EXPECT_EQ(partial->find("recoveryJournal"), nullptr) << out;
    EXPECT_EQ(slurp(cursor), mine);
    EXPECT_FALSE(fs::exists(home() + "/.cursor/skills/nimbra"));
    EXPECT_FALSE(fs::exists(hosts() + "/cursor.json.pending"));
    // Nothing holds the next commands in recovery: they meet the entry itself.
    refuse({"install", "--host", "cursor"}, "setup_host_config_conflict");
    EXPECT_EQ(*succeed({"install", "--host", "cursor", "--dry-run"}).findString("action"), "install");
    refuse({"uninstall", "--host", "cursor"}, "setup_installation_missing");
    // A person at a terminal reads one sentence instead of the result.
    auto human = testing::onTerminal(binary(), {"install", "--host", "cursor"}, env_);
    EXPECT_EQ(human.exitCode, 1);
    EXPECT_EQ(human.out, "澄屿安装未完成。\n");

    writeText(cursor, "{\"mcpServers\": {}}\n");
    auto result = succeed({"install", "--host", "cursor"});
    EXPECT_TRUE(result.find("hostConfigured")->asBool());
    EXPECT_EQ(result.find("recoveryJournal"), nullptr);
    EXPECT_FALSE(fs::exists(hosts() + "/cursor.json.pending"));
    EXPECT_TRUE(fs::exists(hosts() + "/cursor.json"));
}

TEST_F(ManagedInstallCommand, InstallsACustomJsonHostAndRefusesAFileChangedByThePerson) {
    const std::string config = root_ + "/custom/mcp.json";
    const std::string skill = root_ + "/custom-skill";
    auto result = succeed({"install", "--mcp-config", config, "--skill-dir", skill, "--mcp-format", "json-servers"});
    EXPECT_EQ(*result.findString("host"), "custom");
    EXPECT_NE(slurp(config).find("\"servers\": {\n    \"nimbra\""), std::string::npos);
    // The person's own edit of the entry makes the repair refuse before it
    // writes anything, so it leaves no journal: nothing of the file is lost,
    // and the uninstall refuses the edited entry itself.
    const std::string original = slurp(config);
    std::string edited = original;
    edited.replace(edited.find("\"stdio\""), 7, "\"sse\"");
    writeText(config, edited);
    const std::string journal = hosts() + "/custom.json.pending";
    EXPECT_EQ(refuse({"repair", "--mcp-config", config}, "setup_host_config_conflict").find("recoveryJournal"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(journal));
    refuse({"uninstall", "--mcp-config", config}, "setup_host_config_changed");
    EXPECT_EQ(slurp(config), edited);
    writeText(config, original);
    EXPECT_EQ(nimbra({"uninstall", "--mcp-config", config}).out, uninstalled("custom", false));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(slurp(config), "{\n  \"servers\": {}\n}\n");
    EXPECT_FALSE(fs::exists(skill));
}

// Each refusal of a custom host's arguments names the argument at fault and
// what it takes, at a terminal and in the log line, before anything is made.
TEST_F(ManagedInstallCommand, ACustomHostsRefusalsNameTheArgumentAndWhatItTakes) {
    const std::string config = root_ + "/custom/mcp.json";
    const std::string skill = root_ + "/custom-skill";
    const std::string failed = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
    const std::string formats = "json-mcpServers、json-servers、toml-mcp_servers 之一";
    const std::string configTakes = "--mcp-config 后面需要宿主 MCP 配置文件的绝对路径。\n";
    const std::string skillTakes = "--skill-dir 后面需要技能自己的文件夹的绝对路径（尚不存在、为空，或是澄屿以前放入的）。\n";
    struct Case {
        std::vector<std::string> args;
        std::string fault;  // the argument at fault
        std::string shown;  // the advice at a terminal
        std::string logged;  // the advice in the log line
    };
    for (const Case& c : std::vector<Case>{
             {{"install", "--mcp-config", config, "--skill-dir", skill, "--mcp-format", "json"}, "json",
              "--mcp-format 后面需要 " + formats + "。\n",
              "--mcp-format takes one of json-mcpServers, json-servers, toml-mcp_servers"},
             {{"install", "--mcp-config", "mcp.json", "--skill-dir", skill, "--mcp-format", "json-mcpServers"},
              "mcp.json", configTakes, "--mcp-config takes the absolute path of the host's MCP configuration file"},
             {{"install", "--mcp-config", config, "--skill-dir", "skill", "--mcp-format", "json-mcpServers"}, "skill",
              skillTakes,
              "--skill-dir takes the absolute path of the skill's own folder \\(a new, empty or earlier Nimbra one\\)"},
             {{"install", "--mcp-config", config, "--mcp-format", "json-servers"}, "--skill-dir", skillTakes,
              "--skill-dir takes the absolute path of the skill's own folder \\(a new, empty or earlier Nimbra one\\)"},
             {{"install", "--skill-dir", skill, "--mcp-format", "json-servers"}, "--mcp-config", configTakes,
              "--mcp-config takes the absolute path of the host's MCP configuration file"},
             {{"uninstall", "--mcp-config", "mcp.json"}, "mcp.json", configTakes,
              "--mcp-config takes the absolute path of the host's MCP configuration file"},
         }) {
        auto terminal = testing::onTerminal(binary(), c.args, env_);
        EXPECT_EQ(terminal.exitCode, 1) << c.fault;
        EXPECT_EQ(terminal.err, failed + "代码：setup_path_invalid，有误的参数：\"" + c.fault + "\"\n" + c.shown);
        auto piped = nimbra(c.args);
        EXPECT_EQ(piped.exitCode, 1) << c.fault;
        EXPECT_EQ(piped.out, "") << c.fault;
        EXPECT_TRUE(RE2::FullMatch(piped.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed: )" +
                                                  c.logged + " code=setup_path_invalid error=\"argument at fault: " +
                                                  RE2::QuoteMeta(c.fault) + "\"\n"))
            << piped.err;
    }
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(data() + "/nimbra-id.json"));

    // A skill folder holding something else is named.
    fs::create_directories(root_ + "/skills/theirs");
    auto conflict = testing::onTerminal(
        binary(), {"install", "--mcp-config", config, "--skill-dir", root_ + "/skills", "--mcp-format", "json-mcpServers"},
        env_);
    EXPECT_NE(conflict.err.find("代码：setup_skill_conflict，有误的参数：\"" + root_ + "/skills\"\n技能文件夹中有其他内容"),
              std::string::npos)
        << conflict.err;

    // A host listing its servers under "mcp" would never see the entry: refused, its file as it was.
    const std::string kilo = root_ + "/kilo/kilo.json";
    const std::string theirs = "{\n  \"mcp\": {\"other\": {\"type\": \"local\", \"command\": [\"x\"]}}\n}\n";
    writeText(kilo, theirs);
    auto refusedKilo = nimbra({"install", "--mcp-config", kilo, "--skill-dir", skill, "--mcp-format", "json-mcpServers",
                               "--local-only"});
    EXPECT_EQ(refusedKilo.exitCode, 1);
    EXPECT_TRUE(RE2::FullMatch(
        refusedKilo.err,
        failedLine("setup_host_config_invalid", RE2::QuoteMeta(R"(the file lists its servers under \"mcp\")") + ".*")))
        << refusedKilo.err;
    EXPECT_EQ(slurp(kilo), theirs);
    EXPECT_FALSE(fs::exists(skill));
    EXPECT_FALSE(fs::exists(data() + "/nimbra-id.json"));
}

// The custom host's receipts name its file; a second uninstall says nothing was removed.
TEST_F(ManagedInstallCommand, ACustomHostsReceiptsNameItsFile) {
    const std::string config = root_ + "/custom/mcp.json";
    const std::string skill = root_ + "/custom-skill";
    auto installed = testing::onTerminal(
        binary(), {"install", "--mcp-config", config, "--skill-dir", skill, "--mcp-format", "json-mcpServers", "--local-only"},
        env_);
    EXPECT_EQ(installed.exitCode, 0) << installed.err;
    EXPECT_NE(installed.out.find("宿主：自定义宿主（custom），配置文件 " + config + "。\n已写入宿主配置：" + config +
                                 "\n已放入技能：" + skill + "\n"),
              std::string::npos)
        << installed.out;
    EXPECT_NE(installed.out.find("下一步：重新启动读取 " + config + " 的宿主，使澄屿接入生效。\n"), std::string::npos)
        << installed.out;
    EXPECT_EQ(installed.out.find("重新启动 custom"), std::string::npos) << installed.out;

    auto removed = testing::onTerminal(binary(), {"uninstall", "--mcp-config", config}, env_);
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_EQ(removed.out, "已移除当前宿主的澄屿接入。 本地资料已保留。\n宿主：自定义宿主（custom）。\n已从宿主配置中移除澄屿：" +
                               config + "\n已移除技能：" + skill + "\n");
    auto again = testing::onTerminal(binary(), {"uninstall", "--mcp-config", config}, env_);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "澄屿未能完成操作，请让当前 Agent 协助处理。\n代码：setup_installation_missing\n宿主文件 \"" + config +
                             "\" 中没有安装澄屿，没有移除任何内容。\n");
    auto piped = nimbra({"uninstall", "--mcp-config", config});
    EXPECT_TRUE(RE2::FullMatch(piped.err, R"(.* ERROR nimbra command failed: nothing of Nimbra is installed for the )"
                                          R"(host file ".*": nothing was removed code=setup_installation_missing\n)"))
        << piped.err;
}

// --skill-dir names the skill's own folder: an empty one the person made for
// it takes the skill; one holding anything else is refused before the
// identity or a release copy is made.
TEST_F(ManagedInstallCommand, ACustomSkillFolderThatIsEmptyTakesTheSkillAndAnotherIsRefusedFirst) {
    const std::string config = root_ + "/custom/mcp.json";
    const std::string skill = root_ + "/skills/nimbra";
    fs::create_directories(root_ + "/skills/theirs");
    const std::string releases = root_ + "/xdg/data/nimbra/client/releases";
    auto refused = refuse({"install", "--mcp-config", config, "--skill-dir", root_ + "/skills", "--mcp-format",
                           "json-mcpServers", "--local-only"},
                          "setup_skill_conflict");
    EXPECT_FALSE(fs::exists(data() + "/nimbra-id.json")) << refused;
    EXPECT_FALSE(fs::exists(releases)) << refused;
    EXPECT_FALSE(fs::exists(config));
    EXPECT_TRUE(fs::is_directory(root_ + "/skills/theirs"));

    fs::create_directories(skill);
    auto result = succeed(
        {"install", "--mcp-config", config, "--skill-dir", skill, "--mcp-format", "json-mcpServers", "--local-only"});
    EXPECT_EQ(*result.findString("host"), "custom");
    EXPECT_TRUE(fs::exists(skill + "/SKILL.md"));
    EXPECT_TRUE(fs::exists(data() + "/nimbra-id.json"));
}

TEST_F(ManagedInstallCommand, AServiceOfThePackageAdoptsTheInstalledRelease) {
    // Services started by the handover are reparented to this test, which reaps them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A failed step still ends the service this test started.
    std::shared_ptr<void> stopService(nullptr, [this](void*) { nimbra({"service", "stop"}); });
    auto started = nimbra({"service", "start"});
    ASSERT_EQ(started.exitCode, 0) << started.err;
    EXPECT_EQ(*protocol::Parse(started.out)->findString("executable"), binary());

    auto result = succeed({"install", "--host", "cursor"});
    const std::string executable = releaseOf(result) + "/nimbra";
    EXPECT_EQ(*result.findString("serviceAdoption"), "current");
    EXPECT_EQ(*result.find("installedService")->findString("executable"), executable);
    EXPECT_EQ(*result.find("service")->findString("executable"), executable);
    EXPECT_EQ(*result.find("service")->findString("switchState"), "current");
    auto status = protocol::Parse(nimbra({"service", "status"}).out);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status->find("service")->findString("executable"), executable);

    EXPECT_EQ(nimbra({"service", "stop"}).exitCode, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r < 0) break;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The parsed view of a host file as the host's own reader sees it, with the
// release directory and the file's directory written R and D: python3's
// tomllib, yaml or json (after dropping the comments of a JSONC file). An
// optional third argument is a statement run on the parsed document first.
constexpr const char* kHostFileView = R"(import json, os, sys
path, release, fmt = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path, encoding='utf-8').read()
if fmt == 'toml':
    import tomllib
    d = tomllib.loads(text)
elif fmt == 'yaml':
    import yaml
    d = yaml.safe_load(text)
else:
    out, i, quoted = [], 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            out.append(c)
            if c == '\\':
                out.append(text[i + 1]); i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True; out.append(c)
        elif text.startswith('//', i):
            i = text.find('\n', i) - 1
        elif text.startswith('/*', i):
            i = text.find('*/', i) + 1
        else:
            out.append(c)
        i += 1
    d = json.loads(''.join(out))
if len(sys.argv) > 4:
    exec(sys.argv[4])
view = json.dumps(d, sort_keys=True, ensure_ascii=False)
if release:
    view = view.replace(release, 'R')
print(view.replace(os.path.dirname(path), 'D'))
)";

// The lines of text that are comments (after leading blanks: # or //).
std::vector<std::string> commentLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto start = line.find_first_not_of(" \t");
        if (start != std::string::npos && (line.compare(start, 1, "#") == 0 || line.compare(start, 2, "//") == 0))
            lines.push_back(line.substr(start));
    }
    return lines;
}

TEST_F(ManagedInstallCommand, InstallsRepairsAndUninstallsEveryOtherHostKeepingThePersonsFile) {
    struct Case {
        std::string host;
        std::string file;                 // the host file, relative to the test root
        std::string format;               // toml, yaml or jsonc
        std::string original;             // the person's file, comments included
        std::string foreign;              // a value of the person's, kept while installed
        std::vector<std::string> owned;   // paths (relative to the root) there only while installed
        std::map<std::string, std::string> members;  // result members (JSON text) of the install
        std::string residue;              // what uninstall leaves in the parsed document, as a statement
        std::vector<std::string> select = {};  // the options naming the host, when not --host
    };
    const std::vector<Case> cases = {
        {"codex", "hosts/codex/config.toml", "toml",
         "# My Codex settings\nmodel = \"o4\" # the one I like\n\n[mcp_servers.other]\n# a server of mine\n"
         "command = \"other-server\"\nargs = [\"--quiet\"]\n",
         "other-server",
         {"home/.agents/skills/nimbra/SKILL.md", "hosts/codex/hooks.json"},
         {{"hooksConfigured", "true"},
          {"hookStatus", "\"unavailable\""},
          {"hookError", "\"codex_hook_trust_unavailable\""},
          {"hookTrustHelp", "\"Codex /hooks or Desktop Settings > Hooks\""}},
         ""},
        {"custom", "custom/mcp.toml", "toml",
         "# servers of mine\n[mcp_servers.other]\ncommand = \"other-server\"\n",
         "other-server",
         {"custom/skill/SKILL.md"},
         {{"observationStatus", "\"not-configured\""}},
         "",
         {"--mcp-config", root_ + "/custom/mcp.toml", "--skill-dir", root_ + "/custom/skill", "--mcp-format",
          "toml-mcp_servers"}},
        {"hermes", "hosts/hermes/config.yaml", "yaml",
         "# Hermes 的设置（我的）\nmodel: gpt-5   # favourite\nmcp_servers:\n  # servers of mine\n  other:\n"
         "    command: other-server\nplugins:\n  enabled: [a]\n",
         "other-server",
         {"hosts/hermes/skills/nimbra/SKILL.md", "hosts/hermes/plugins/nimbra-work/plugin.yaml"},
         {{"pluginConfigured", "true"}, {"hostConfigPath", "\"" + root_ + "/hosts/hermes/config.yaml\""}},
         "d['plugins']['entries'] = {'nimbra-work': {}}"},
        {"deepseek-harness", "hosts/dsh/profiles/work/cordis.patch.yml", "yaml",
         "# 我的补丁\n- remove: [old-plugin]   # an old one\n",
         "old-plugin",
         {"hosts/dsh/skills/nimbra/SKILL.md"},
         {{"observationPluginConfigured", "true"}},
         ""},
        {"opencode", "hosts/opencode/opencode.jsonc", "jsonc",
         "{\n  // my OpenCode\n  \"model\": \"m\",\n  \"mcp\": {\n    /* mine */ \"other\": {\"type\": \"local\", "
         "\"command\": [\"other-server\"]}\n  }\n}\n",
         "other-server",
         {"hosts/opencode/nimbra-native.tui.mjs", "hosts/opencode/nimbra-installation.json"},
         {},
         "d['skills'] = {'paths': []}; d['plugin'] = []"},
    };
    env_["DSH_PROFILE"] = "work";
    writeText(root_ + "/hosts/dsh/profiles/work/package.json", "{}\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string file = root_ + "/" + c.file;
        writeText(file, c.original);
        auto viewOf = [&](const std::string& path, const std::string& release, const std::string& statement) {
            std::vector<std::string> args = {"-c", kHostFileView, path, release, c.format};
            if (!statement.empty()) args.push_back(statement);
            testing::Program p("/usr/bin/python3", args, {{"HOME", home()}, {"LANG", "C.UTF-8"}});
            auto f = p.finish();
            EXPECT_EQ(f.exitCode, 0) << f.err;
            return f.out;
        };
        auto view = [&](const std::string& release) { return viewOf(file, release, ""); };
        auto comments = [&]() {
            const std::string text = slurp(file);
            for (const auto& line : commentLines(c.original)) EXPECT_NE(text.find(line), std::string::npos) << line;
        };
        const std::string before = view("");

        auto command = [&](const std::string& word) {
            std::vector<std::string> args = {word};
            if (c.select.empty()) args.insert(args.end(), {"--host", c.host});
            args.insert(args.end(), c.select.begin(), c.select.end());
            return args;
        };
        auto installed = nimbra(command("install"));
        ASSERT_EQ(installed.exitCode, 0) << installed.err << installed.out;
        EXPECT_EQ(installed.err, "");
        auto result = protocol::Parse(installed.out, {.ordered = true});
        ASSERT_TRUE(result) << installed.out;
        const std::string release = releaseOf(*result);
        EXPECT_TRUE(result->find("hostConfigured")->asBool());
        EXPECT_EQ(*result->findString("recordPath"), hosts() + "/" + c.host + ".json");
        if (!c.members.contains("observationStatus")) {
            EXPECT_EQ(result->find("observationStatus"), nullptr);
        }
        EXPECT_EQ(result->find("recoveryJournal"), nullptr);
        for (const auto& [member, json] : c.members) {
            ASSERT_NE(result->find(member), nullptr) << member;
            EXPECT_EQ(*protocol::Encode(*result->find(member)), json) << member;
        }
        const std::string withUs = view(release);
        EXPECT_NE(withUs, before);
        EXPECT_NE(withUs.find("R/nimbra"), std::string::npos) << withUs;
        EXPECT_NE(withUs.find(c.foreign), std::string::npos) << withUs;
        comments();
        for (const auto& path : c.owned) EXPECT_TRUE(fs::exists(root_ + "/" + path)) << path;

        // A repair reuses the release and leaves the host file as it was.
        auto repaired = succeed(command("repair"));
        EXPECT_EQ(releaseOf(repaired), release);
        EXPECT_TRUE(repaired.find("releaseReused")->asBool());
        EXPECT_EQ(view(release), withUs);
        comments();

        auto removed = nimbra(command("uninstall"));
        EXPECT_EQ(removed.exitCode, 0) << removed.err;
        EXPECT_EQ(removed.out, uninstalled(c.host, false));
        // The person's document, with only the emptied containers the
        // removal leaves behind.
        writeText(file + ".before", c.original);
        EXPECT_EQ(view(release), viewOf(file + ".before", "", c.residue));
        fs::remove(file + ".before");
        comments();
        for (const auto& path : c.owned) {
            if (!path.ends_with("hooks.json")) {
                EXPECT_FALSE(fs::exists(root_ + "/" + path)) << path;
            }
        }
        EXPECT_FALSE(fs::exists(hosts() + "/" + c.host + ".json"));
        EXPECT_TRUE(fs::exists(release + "/nimbra"));
        refuse(command("uninstall"), "setup_installation_missing");
    }
}

// The lines the fake app server received for method, as parsed values.
std::vector<protocol::Value> received(const std::string& log, std::string_view method) {
    std::vector<protocol::Value> lines;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
        auto value = protocol::Parse(line);
        if (value && value->findString("method") && *value->findString("method") == method) lines.push_back(*value);
    }
    return lines;
}

TEST_F(ManagedInstallCommand, CodexTrustsItsHooksThroughTheAppServerAndWithdrawsTheTrustOnUninstall) {
    fs::copy_file(std::string(NIMBRA_SOURCE_DIR) + "/tests/fixtures/fake-codex/codex", root_ + "/bin/codex");
    const std::string codexHome = root_ + "/hosts/codex";
    const std::string scenario = root_ + "/scenario.json";
    const std::string log = root_ + "/codex.log";
    writeText(scenario, R"({"hookFile":true,"layers":[{"name":{"type":"user","file":")" + codexHome +
                            R"(/config.toml"},"version":"v1","config":{}}]})");
    env_["FAKE_CODEX_SCENARIO"] = scenario;
    env_["FAKE_CODEX_LOG"] = log;

    auto result = succeed({"install", "--host", "codex"});
    EXPECT_TRUE(result.find("hooksConfigured")->asBool());
    EXPECT_EQ(*result.findString("hookStatus"), "trusted");
    EXPECT_EQ(result.find("hookTrustHelp"), nullptr);
    EXPECT_EQ(result.find("hookError"), nullptr);
    EXPECT_TRUE(result.find("hookTrustRecordSaved")->asBool());
    // One write trusting the three hooks, and the record naming them in event order.
    auto writes = received(log, "config/batchWrite");
    ASSERT_EQ(writes.size(), 1u);
    const auto& upsert = writes[0].find("params")->find("edits")->array().at(0);
    EXPECT_EQ(*upsert.findString("mergeStrategy"), "upsert");
    EXPECT_EQ(upsert.find("value")->object().size(), 3u);
    auto record = protocol::Parse(slurp(hosts() + "/codex.json"));
    ASSERT_TRUE(record);
    const auto& trust = record->find("codexHookTrust")->array();
    ASSERT_EQ(trust.size(), 3u);
    std::vector<std::string> events;
    for (const auto& entry : trust) events.push_back(*entry.findString("eventName"));
    EXPECT_EQ(events, (std::vector<std::string>{"userPromptSubmit", "postToolUse", "stop"}));
    EXPECT_EQ(python("import json,sys\nd=json.load(open(sys.argv[1]))['hooks']\nprint(sorted(d), [len(v) for v in d.values()])",
                     codexHome + "/hooks.json"),
              "['PostToolUse', 'Stop', 'UserPromptSubmit'] [1, 1, 1]\n");

    // A repair writes the same group: the trust stands and nothing is written to Codex.
    auto repaired = succeed({"repair", "--host", "codex"});
    EXPECT_EQ(*repaired.findString("hookStatus"), "trusted");
    EXPECT_EQ(repaired.find("hookTrustCleanup"), nullptr);
    EXPECT_EQ(received(log, "config/batchWrite").size(), 1u);
    EXPECT_EQ(protocol::Parse(slurp(hosts() + "/codex.json"))->find("codexHookTrust")->array().size(), 3u);

    // The uninstall withdraws exactly that trust against the layer's version.
    EXPECT_EQ(nimbra({"uninstall", "--host", "codex"}).out,
              R"({"host":"codex","hostConfigured":false,"dataPreserved":true,"releasesRetained":true,)"
              R"("skillRetained":false,"hookTrustCleanup":"removed","hooksRemoved":true})" "\n");
    writes = received(log, "config/batchWrite");
    ASSERT_EQ(writes.size(), 2u);
    const auto& params = *writes[1].find("params");
    EXPECT_EQ(*params.findString("expectedVersion"), "v1+");
    EXPECT_EQ(params.find("edits")->array().size(), 3u);
    EXPECT_EQ(python("import json,sys\ns=json.load(open(sys.argv[1]))['layers'][0]['config']['hooks']['state']\n"
                     "print(sorted((k.split(':')[-2], v) for k, v in s.items()))",
                     scenario),
              "[('PostToolUse', {}), ('Stop', {}), ('UserPromptSubmit', {})]\n");
    EXPECT_EQ(python("import json,sys\nprint(json.load(open(sys.argv[1])))", codexHome + "/hooks.json"),
              "{'hooks': {'UserPromptSubmit': [], 'PostToolUse': [], 'Stop': []}}\n");

    // At a terminal the receipt says that Codex need not be asked to trust them.
    auto human = testing::onTerminal(binary(), {"install", "--host", "codex"}, env_);
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_NE(human.out.find("Codex 已信任澄屿的钩子，无需再在 /hooks 中信任。\n"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find("尚未信任"), std::string::npos) << human.out;
}

TEST_F(ManagedInstallCommand, AHermesInstallRefusedByThePersonsFileInstallsOnceItIsFixed) {
    const std::string config = root_ + "/hosts/hermes/config.yaml";
    const std::string refused = "# mine\nplugins:\n  disabled: [nimbra-work]   # not now\n";
    writeText(config, refused);
    const std::string out = refuse({"install", "--host", "hermes"}, "setup_host_config_conflict");
    EXPECT_EQ(out.find("recoveryJournal"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(hosts() + "/hermes.json.pending"));
    EXPECT_EQ(slurp(config), refused);
    EXPECT_FALSE(fs::exists(root_ + "/hosts/hermes/skills/nimbra"));
    EXPECT_FALSE(fs::exists(root_ + "/hosts/hermes/plugins/nimbra-work"));
    EXPECT_EQ(testsupport::member(succeed({"install", "--host", "hermes", "--dry-run"}), {"action"}).string(), "install");

    // The refusal left nothing behind, so the next install installs.
    writeText(config, "# mine\nplugins:\n  disabled: []   # not now\n");
    auto result = succeed({"install", "--host", "hermes"});
    EXPECT_TRUE(testsupport::member(result, {"pluginConfigured"}).asBool());
    EXPECT_FALSE(fs::exists(hosts() + "/hermes.json.pending"));
    EXPECT_EQ(python("import yaml,sys\nd=yaml.safe_load(open(sys.argv[1]))\nprint(d['plugins']['enabled'], "
                     "d['plugins']['disabled'], sorted(d['mcp_servers']))",
                     config),
              "['nimbra-work'] [] ['nimbra']\n");
    EXPECT_NE(slurp(config).find("# not now"), std::string::npos);
}

// HERMES_HOME naming the Hermes root, as Hermes's own service examples set it:
// Hermes reads the config.yaml of the root's active profile, and install,
// repair and uninstall all find that one file; the root's own stays untouched.
TEST_F(ManagedInstallCommand, AHermesRootWithAnActiveProfileIsInstalledIntoThatProfile) {
    const std::string hermesRoot = root_ + "/hosts/hermes-root";
    const std::string profile = hermesRoot + "/profiles/work";
    env_["HERMES_HOME"] = hermesRoot;
    writeText(hermesRoot + "/active_profile", "work\n");
    writeText(hermesRoot + "/config.yaml", "model: root-model\n");
    writeText(profile + "/config.yaml", "model: work-model\n");
    auto installed = succeed({"install", "--host", "hermes"});
    ASSERT_NE(installed.findString("hostConfigPath"), nullptr);
    EXPECT_EQ(*installed.findString("hostConfigPath"), profile + "/config.yaml");
    EXPECT_EQ(slurp(hermesRoot + "/config.yaml"), "model: root-model\n");
    EXPECT_EQ(python("import yaml,sys\nd=yaml.safe_load(open(sys.argv[1]))\nprint(d['model'], d['plugins']['enabled'], "
                     "sorted(d['mcp_servers']))",
                     profile + "/config.yaml"),
              "work-model ['nimbra-work'] ['nimbra']\n");
    EXPECT_TRUE(fs::exists(profile + "/plugins/nimbra-work/plugin.yaml"));
    EXPECT_TRUE(fs::exists(profile + "/skills/nimbra/SKILL.md"));
    EXPECT_FALSE(fs::exists(hermesRoot + "/plugins"));
    fs::remove_all(profile + "/plugins/nimbra-work");
    auto repaired = succeed({"repair", "--host", "hermes"});
    ASSERT_NE(repaired.findString("hostConfigPath"), nullptr);
    EXPECT_EQ(*repaired.findString("hostConfigPath"), profile + "/config.yaml");
    EXPECT_TRUE(fs::exists(profile + "/plugins/nimbra-work/plugin.yaml"));
    auto removed = nimbra({"uninstall", "--host", "hermes"});
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    EXPECT_FALSE(fs::exists(profile + "/plugins/nimbra-work"));
    EXPECT_FALSE(fs::exists(profile + "/skills/nimbra"));
    EXPECT_EQ(python("import yaml,sys\nd=yaml.safe_load(open(sys.argv[1]))\nprint(d['model'], d['plugins']['enabled'], "
                     "sorted(d['mcp_servers']))",
                     profile + "/config.yaml"),
              "work-model [] []\n");
    EXPECT_EQ(slurp(hermesRoot + "/config.yaml"), "model: root-model\n");
}

TEST_F(ManagedInstallCommand, RepairsAnOpenCodeInstallationOnlyWhenItsPluginIsGone) {
    const std::string directory = root_ + "/hosts/opencode";
    succeed({"install", "--host", "opencode"});
    EXPECT_EQ(nimbra({"repair", "--host", "opencode", "--if-needed"}).out,
              R"({"action":"repair","host":"opencode","alreadyReady":true})" "\n");
    const std::string module = fs::exists(directory + "/nimbra-native/tui.js") ? directory + "/nimbra-native/tui.js"
                                                                               : directory + "/nimbra-native.tui.mjs";
    const std::string text = slurp(module);
    fs::remove(module);
    auto repaired = succeed({"repair", "--host", "opencode", "--if-needed"});
    EXPECT_TRUE(repaired.find("hostConfigured")->asBool());
    EXPECT_TRUE(repaired.find("identity")->find("existingIdentityPreserved")->asBool());
    EXPECT_EQ(slurp(module), text);
    EXPECT_EQ(nimbra({"repair", "--host", "opencode", "--if-needed"}).out,
              R"({"action":"repair","host":"opencode","alreadyReady":true})" "\n");
    EXPECT_EQ(nimbra({"uninstall", "--host", "opencode"}).out, uninstalled("opencode", false));
    EXPECT_FALSE(fs::exists(module));
    EXPECT_FALSE(fs::exists(directory + "/nimbra-installation.json"));
}

TEST_F(ManagedInstallCommand, AnOpenCodeUpdateToTheSecondLayoutCarriesTheDisabledEntryOver) {
    const std::string config = root_ + "/hosts/opencode/opencode.json";
    writeText(config, "{\"mcp\": {\"other\": {\"type\": \"local\", \"command\": [\"other-server\"]}}}\n");
    EXPECT_EQ(*succeed({"install", "--host", "opencode"}).findString("host"), "opencode");
    EXPECT_EQ(*protocol::Parse(slurp(hosts() + "/opencode.json"))->findString("openCodeLayout"), "v1");
    // The person switches the server off, then OpenCode 2 arrives.
    python("import json,sys\nd=json.load(open(sys.argv[1]))\nd['mcp']['nimbra']['enabled']=False\n"
           "json.dump(d, open(sys.argv[1],'w'))",
           config);
    writeText(root_ + "/bin/opencode", "#!/bin/sh\necho 2.0.1\n");
    ::chmod((root_ + "/bin/opencode").c_str(), 0755);
    succeed({"install", "--host", "opencode"});
    EXPECT_EQ(*protocol::Parse(slurp(hosts() + "/opencode.json"))->findString("openCodeLayout"), "v2");
    EXPECT_EQ(python("import json,sys\nd=json.load(open(sys.argv[1]))['mcp']\n"
                     "print(sorted(d), sorted(d['servers']), d['servers']['nimbra'].get('disabled'))",
                     config),
              "['other', 'servers'] ['nimbra'] True\n");
    EXPECT_TRUE(fs::exists(root_ + "/hosts/opencode/nimbra-native/tui.js"));
    EXPECT_EQ(nimbra({"repair", "--host", "opencode", "--if-needed"}).out,
              R"({"action":"repair","host":"opencode","alreadyReady":true})" "\n");
    EXPECT_EQ(nimbra({"uninstall", "--host", "opencode"}).out, uninstalled("opencode", false));
    EXPECT_EQ(python("import json,sys\nd=json.load(open(sys.argv[1]))['mcp']\nprint(sorted(d), d.get('servers'))", config),
              "['other', 'servers'] {}\n");
    EXPECT_FALSE(fs::exists(root_ + "/hosts/opencode/nimbra-native"));
}

// An earlier set-up that found no OpenCode on PATH guessed the second layout,
// whose plugins member OpenCode 1.x ignores: repair --if-needed moves it to
// the server plugin list of the first layout, keeping the switched-off entry.
TEST_F(ManagedInstallCommand, ARepairMovesAGuessedSecondLayoutToTheOneOpenCode1Loads) {
    const std::string config = root_ + "/hosts/opencode/opencode.json";
    const std::string record = hosts() + "/opencode.json";
    writeText(root_ + "/bin/opencode", "#!/bin/sh\necho 2.0.1\n");
    ::chmod((root_ + "/bin/opencode").c_str(), 0755);
    succeed({"install", "--host", "opencode"});
    fs::remove(root_ + "/bin/opencode");
    // As the earlier set-up left it: no version, and the person's switch.
    python("import json,sys\nd=json.load(open(sys.argv[1]))\nd.pop('openCodeVersion', None)\n"
           "json.dump(d, open(sys.argv[1],'w'), indent=2)",
           record);
    python("import json,sys\nd=json.load(open(sys.argv[1]))\nd['mcp']['servers']['nimbra']['disabled']=True\n"
           "json.dump(d, open(sys.argv[1],'w'))",
           config);

    auto repaired = succeed({"repair", "--host", "opencode", "--if-needed"});
    EXPECT_TRUE(repaired.find("hostConfigured")->asBool());
    EXPECT_EQ(*protocol::Parse(slurp(record))->findString("openCodeLayout"), "v1");
    EXPECT_EQ(python("import json,sys\nd=json.load(open(sys.argv[1]))\n"
                     "print(sorted(d['mcp']['servers']), d['mcp']['nimbra']['enabled'], d['plugins'], "
                     "[p.rsplit('/', 1)[1] for p in d['plugin']])",
                     config),
              "[] False [] ['nimbra-native.tui.mjs']\n");
    EXPECT_FALSE(fs::exists(root_ + "/hosts/opencode/tui.json"));
    EXPECT_EQ(nimbra({"repair", "--host", "opencode", "--if-needed"}).out,
              R"({"action":"repair","host":"opencode","alreadyReady":true})" "\n");
    EXPECT_EQ(nimbra({"uninstall", "--host", "opencode"}).out, uninstalled("opencode", false));
    EXPECT_EQ(python("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(d['plugin'], d['mcp'].get('nimbra'))", config),
              "[] None\n");
    EXPECT_FALSE(fs::exists(root_ + "/hosts/opencode/nimbra-native")) << "the second layout's files left behind";
}

}  // namespace
}  // namespace nimbra::cli
