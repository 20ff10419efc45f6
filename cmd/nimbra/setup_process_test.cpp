// "nimbra setup" through the executable of a packaged build, for a new user
// whose home, XDG directories and host variables are private: its own
// argument rules, the host menu on standard error, detection, a local-only
// installation and the pending mode of a website out of reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/nimbra/process_test_support.h"
#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::writeText;
using testing::slurp;
using testing::failedLine;
using testing::closedPort;

// The menu exactly as standard error shows it when that is no terminal.
const std::string kMenu =
    "1. OpenCode\n2. Claude Code\n3. GitHub Copilot（VS Code）\n4. GitHub Copilot CLI\n5. Codex\n6. Cursor\n"
    "7. WorkBuddy\n8. TRAE / TraeWork\n9. Hermes Agent\n10. DeepSeek Harness\n请选择宿主编号：";

class SetupCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-setup-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    SetupCommand() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-setup-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        writeText(root_ + "/bin/node", "#!/bin/sh\nexit 0\n");
        ::chmod((root_ + "/bin/node").c_str(), 0755);
        env_ = testing::privateHostEnvironment(root_);
    }
    ~SetupCommand() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string home() const { return root_ + "/home"; }
    std::string data() const { return home() + "/.nimbra"; }
    std::string clientRoot() const { return root_ + "/xdg/data/nimbra/client"; }
    static std::string binary() { return packageRoot_ + "/release/nimbra"; }

    testing::Finished setup(const std::vector<std::string>& args, const std::string& input = "",
                            const std::map<std::string, std::string>& extra = {}) {
        auto env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> words = {"setup"};
        words.insert(words.end(), args.begin(), args.end());
        testing::Program p(binary(), words, env);
        p.write(input);
        return p.finish();
    }
    // A run that succeeds: its one JSON line as an object.
    protocol::Value succeed(const testing::Finished& f) {
        EXPECT_EQ(f.exitCode, 0) << f.err;
        EXPECT_EQ(f.out.find('\n'), f.out.size() - 1) << f.out;
        auto value = protocol::Parse(f.out, {.ordered = true});
        EXPECT_TRUE(value && value->isAnyObject()) << f.out;
        return value ? *value : protocol::Value(protocol::Object{});
    }
    static std::string text(const protocol::Value& value, std::string_view name) {
        const auto* member = value.findString(name);
        return member != nullptr ? *member : std::string("<absent>");
    }
    static bool isTrue(const protocol::Value& value, std::string_view name) {
        const auto* member = value.find(name);
        return member != nullptr && member->isBool() && member->asBool();
    }
    protocol::Value record(const std::string& host) const {
        return *protocol::Parse(slurp(clientRoot() + "/hosts/" + host + ".json"));
    }
    // The server entry that Cursor's configuration holds for this program.
    protocol::Value cursorEntry() const {
        auto config = protocol::Parse(slurp(home() + "/.cursor/mcp.json"));
        EXPECT_TRUE(config) << slurp(home() + "/.cursor/mcp.json");
        const auto* servers = config->find("mcpServers");
        const auto* entry = servers != nullptr ? servers->find("nimbra") : nullptr;
        return entry != nullptr ? *entry : protocol::Value();
    }

    static inline std::string packageRoot_;
    static inline std::string packageFailure_;
    std::string root_;
    std::map<std::string, std::string> env_;
};

TEST_F(SetupCommand, RefusesBadArgumentsBeforeWritingAnything) {
    const std::string invalid = "native_arguments_invalid";
    const std::string unreachable = "https://127.0.0.1:" + std::to_string(closedPort());
    const std::string notText = root_ + "/\xff" "data";
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    const Case cases[] = {
        {{}, invalid},
        {{"--host", "cursor"}, invalid},
        {{"https://www.example", "--local-only", "--host", "cursor"}, invalid},
        {{"--local-only", "--host"}, invalid},
        {{"--local-only", "--hosts", "cursor"}, invalid},
        {{"--local-only", "--host", "cursor", "--dry-run"}, invalid},
        {{"--local-only", "--host=cursor"}, invalid},
        {{"--local-only", "--json-output", "x", "--host", "cursor"}, invalid},
        {{"https://a.example", "https://b.example", "--host", "cursor"}, invalid},
        // Each --upload-privacy is checked as it is read, before the rest.
        {{"--upload-privacy", "", "https://a.example", "https://b.example"}, "upload_privacy_level_invalid"},
        {{"https://a.example", "https://b.example", "--upload-privacy", ""}, invalid},
        {{"--local-only", "--host", "cursor", "--upload-privacy", "everything"}, "upload_privacy_level_invalid"},
        // An option takes the next argument whatever it is.
        {{"--host", "--local-only", "--local-only"}, "setup_host_invalid"},
        {{"--local-only", "--host", "windsurf"}, "setup_host_invalid"},
        {{"--local-only", "--host", "Cursor"}, "setup_host_invalid"},
        {{"--local-only", "--host", "cursor", "--data-dir", "/tmp/x", "--destination", "/tmp/x/"}, "setup_path_invalid"},
        {{"--local-only", "--host", "opencode", "--opencode", "bin/opencode"}, "setup_opencode_not_found"},
        {{"http://www.example", "--host", "cursor"}, "setup_website_invalid"},
        {{"https://user@www.example", "--host", "cursor"}, "setup_website_invalid"},
        {{"www.example", "--host", "cursor"}, "setup_website_invalid"},
        {{"", "--host", "cursor"}, "setup_website_invalid"},
        // No managed installation for these two hosts.
        {{"--local-only", "--host", "workbuddy"}, "setup_host_user_scope_unsupported"},
        {{"--local-only", "--host", "trae-desktop"}, "setup_host_user_scope_unsupported"},
        // A directory without a release manifest, such as a build tree.
        {{"--local-only", "--host", "cursor", "--package-dir", root_}, "setup_package_invalid"},
        // A website out of reach changes nothing of that.
        {{unreachable, "--host", "workbuddy"}, "setup_host_user_scope_unsupported"},
        // A directory that is no UTF-8 text cannot be named in a host file.
        {{"--local-only", "--host", "cursor", "--data-dir", notText}, "setup_path_invalid"},
        {{unreachable, "--host", "cursor", "--data-dir", notText}, "setup_path_invalid"},
        {{"--local-only", "--host", "cursor", "--destination", notText}, "setup_path_invalid"},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " '" + a + "'";
        auto f = setup(c.args);
        EXPECT_EQ(f.exitCode, 1) << shown;
        EXPECT_EQ(f.out, "") << shown;
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << shown << "\n" << f.err;
    }
    // A package directory is taken as given: relative, it is refused by the
    // preview even where it names the package from the working directory.
    testing::Program relative("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", packageRoot_, binary(), "setup",
                                          "--local-only", "--host", "cursor", "--package-dir", "release"},
                              env_);
    auto f = relative.finish();
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_TRUE(RE2::FullMatch(f.err, failedLine("setup_path_invalid"))) << f.err;
    EXPECT_FALSE(fs::exists(clientRoot())) << "a refused set-up wrote the client root";
    EXPECT_FALSE(fs::exists(data()));
    EXPECT_FALSE(fs::exists(notText));
    EXPECT_FALSE(fs::exists(home() + "/.cursor"));
}

TEST_F(SetupCommand, InstallsLocalOnlyHostsForANewUser) {
    // The last --host wins, and so does the last --upload-privacy.
    auto cursor = succeed(setup({"--local-only", "--host", "codex", "--upload-privacy", "local-only", "--host", "cursor",
                                 "--upload-privacy", "history-overview"}));
    EXPECT_EQ(text(cursor, "host"), "cursor");
    EXPECT_EQ(text(cursor, "dataDirectory"), data());
    EXPECT_TRUE(isTrue(cursor, "releaseInstalled") && isTrue(cursor, "hostConfigured"));
    EXPECT_EQ(text(cursor, "serviceAdoption"), "not-running");
    EXPECT_EQ(cursor.find("serviceConnection"), nullptr);
    EXPECT_EQ(cursor.find("installed"), nullptr);
    ASSERT_TRUE(cursor.find("identity") != nullptr);
    EXPECT_TRUE(isTrue(*cursor.find("identity"), "created"));
    // The new identity's first upload level is the one chosen.
    auto state = protocol::Parse(slurp(data() + "/nimbra-local-state.json"));
    ASSERT_TRUE(state && state->find("uploadPrivacy") != nullptr) << slurp(data() + "/nimbra-local-state.json");
    EXPECT_EQ(text(*state->find("uploadPrivacy"), "level"), "history-overview");
    const std::string release = text(*cursor.find("release"), "directory");
    EXPECT_TRUE(release.starts_with(clientRoot() + "/releases/release-")) << release;
    EXPECT_EQ(*protocol::Encode(cursorEntry()),
              R"({"args":["integration-mcp","--data-dir",")" + data() + R"("],"command":")" + release +
                  R"(/nimbra","env":{},"type":"stdio"})");
    auto cursorRecord = record("cursor");
    EXPECT_TRUE(isTrue(cursorRecord, "localOnly"));
    EXPECT_EQ(text(cursorRecord, "configPath"), "<absent>");
    EXPECT_FALSE(fs::exists(clientRoot() + "/connections"));

    // The other JSON hosts in the same home keep the identity and the release.
    for (const std::string host : {"claude-code", "github-copilot", "github-copilot-cli"}) {
        auto result = succeed(setup({"--host", host, "--local-only"}));
        EXPECT_EQ(text(result, "host"), host);
        EXPECT_TRUE(isTrue(result, "hostConfigured")) << host;
        EXPECT_TRUE(isTrue(*result.find("identity"), "existingIdentityPreserved")) << host;
        EXPECT_EQ(text(*result.find("release"), "directory"), release) << host;
    }
    // Claude Code's observation hooks run with the node found on PATH.
    EXPECT_NE(slurp(home() + "/.claude/settings.json").find(root_ + "/bin/node"), std::string::npos);

    // Again for Cursor: an update of the same installation.
    auto again = succeed(setup({"--local-only", "--host", "cursor"}));
    EXPECT_TRUE(isTrue(*again.find("identity"), "existingIdentityPreserved"));
    EXPECT_TRUE(isTrue(again, "releaseReused"));
}

TEST_F(SetupCommand, ChoosesTheHostFromTheMenu) {
    // A number with white space around it and a line feed.
    auto chosen = setup({"--local-only"}, " 6 \n");
    EXPECT_EQ(chosen.err, kMenu);
    EXPECT_EQ(text(succeed(chosen), "host"), "cursor");
    auto workbuddy = setup({"--local-only"}, "7\n");
    EXPECT_EQ(workbuddy.exitCode, 1);
    EXPECT_TRUE(RE2::FullMatch(workbuddy.err, RE2::QuoteMeta(kMenu) + failedLine("setup_host_user_scope_unsupported")))
        << workbuddy.err;

    struct Case {
        std::string input, code;
    };
    const Case cases[] = {
        {"0\n", "setup_host_invalid"},  {"11\n", "setup_host_invalid"},   {"five\n", "setup_host_invalid"},
        {"\n", "setup_host_invalid"},   {"6 7\n", "setup_host_invalid"},  {"5", "setup_choice_required"},
        {"", "setup_choice_required"},
    };
    for (const Case& c : cases) {
        auto f = setup({"--local-only"}, c.input);
        EXPECT_EQ(f.exitCode, 1) << c.input;
        EXPECT_EQ(f.out, "") << c.input;
        EXPECT_TRUE(RE2::FullMatch(f.err, RE2::QuoteMeta(kMenu) + failedLine(c.code))) << c.input << "\n" << f.err;
    }
}

TEST_F(SetupCommand, TakesTheOneDetectedHostAndAsksWhenThereAreSeveral) {
    auto one = setup({"--local-only"}, "", {{"CLAUDECODE", "1"}});
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(text(succeed(one), "host"), "claude-code");
    // Several detected hosts are no failure: the menu decides.
    auto several = setup({"--local-only"}, "6\n", {{"CLAUDECODE", "1"}, {"CODEX_THREAD_ID", "t"}});
    EXPECT_EQ(several.err, kMenu);
    EXPECT_EQ(text(succeed(several), "host"), "cursor");
}

// Runs setup with standard output on a colour terminal and input written to
// standard input; the terminal's bytes replace the output.
testing::Finished onColourTerminal(const std::string& binary, const std::vector<std::string>& args,
                                   std::map<std::string, std::string> env, const std::string& input) {
    env["TERM"] = "xterm-256color";
    int master = -1, slave = -1;
    termios mode{};
    ::cfmakeraw(&mode);
    if (::openpty(&master, &slave, nullptr, &mode, nullptr) != 0) return {};
    std::string screen;
    std::atomic<bool> stop = false;
    std::thread reader([&] {
        char buffer[4096];
        // The terminal hands what the program wrote to this side a moment
        // later, after the program may have ended: read on until it has been
        // quiet for 300 ms after the end.
        int quiet = 0;
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n <= 0) return;
                screen.append(buffer, static_cast<std::size_t>(n));
                quiet = 0;
            } else if (stop && ++quiet >= 15) {
                return;
            }
        }
    });
    testing::Program p(binary, args, env, false, slave);
    p.write(input);
    auto f = p.finish();
    stop = true;
    reader.join();
    ::close(slave);
    ::close(master);
    f.out = screen;
    return f;
}

TEST_F(SetupCommand, ShowsTheHeadingsOnAColourTerminal) {
    const std::string accent = "\33[38;5;218m澄屿 / ORV NIMBRA\33[0m  ";
    auto named = onColourTerminal(binary(), {"setup", "--local-only", "--host", "cursor"}, env_, "");
    EXPECT_EQ(named.exitCode, 0) << named.err;
    EXPECT_TRUE(named.out.starts_with(accent + "正在接入\n" + accent + "安装回执\n")) << named.out;
    // Chosen from the menu: no "正在接入".
    auto chosen = onColourTerminal(binary(), {"setup", "--local-only"}, env_, "6\n");
    EXPECT_EQ(chosen.exitCode, 0) << chosen.err;
    EXPECT_TRUE(chosen.out.starts_with(accent + "安装回执\n")) << chosen.out;
    // Without a terminal there is no heading at all (the other tests read
    // one JSON line); NO_COLOR leaves them out on a terminal too.
    auto env = env_;
    env["NO_COLOR"] = "1";
    auto plain = onColourTerminal(binary(), {"setup", "--local-only", "--host", "cursor"}, env, "");
    EXPECT_EQ(plain.out.find("ORV NIMBRA"), std::string::npos) << plain.out;
}

// The receipt on a terminal names the host, the files that changed, what
// still keeps work from being recorded and the next step.
TEST_F(SetupCommand, TheTerminalReceiptNamesTheHostItsFilesAndTheNextStep) {
    auto env = env_;
    env["NO_COLOR"] = "1";
    const std::string website = "https://127.0.0.1:" + std::to_string(closedPort());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
        std::vector<std::string> absent = {};
        std::map<std::string, std::string> env = {};
    };
    writeText(root_ + "/hosts/hermes-root/active_profile", "work\n");
    const std::vector<Case> cases{
        {{"setup", "--local-only", "--host", "cursor"},
         {"宿主：Cursor（cursor）。", "已写入宿主配置：" + home() + "/.cursor/mcp.json",
          "此宿主没有观察钩子，只记录模型用 nimbra_local_work_note 写下的内容",
          "下一步：重新启动 Cursor，使澄屿接入生效。"}},
        // Without node no hook is written, and the receipt names no hook file.
        {{"setup", "--local-only", "--host", "claude-code"},
         {"已写入宿主配置：" + home() + "/.claude.json", "澄屿的钩子未能配置，工作暂不会被记录。"},
         {"已写入钩子配置"},
         {{"PATH", root_ + "/no-bin"}}},
        {{"setup", "--local-only", "--host", "codex"},
         {"宿主：Codex（codex）。", "codex/config.toml\n",
          "宿主尚未信任澄屿的钩子，信任之前不会记录工作：请在 Codex 中输入 /hooks，或在 Codex 桌面版的“设置 > "
          "Hooks”页面中信任它们。\n",
          "记录内容：钩子记下你的提示、每次工具调用、每轮结束",
          "下一步：重新启动 Codex，使澄屿接入生效。"}},
        {{"setup", website, "--host", "claude-code"},
         {"澄屿已安装，暂未连接服务。", "宿主：Claude Code（claude-code）。",
          "已写入宿主配置：" + home() + "/.claude.json", "网站 " + website + " 暂时无法连接",
          "钩子记下你的提示、每次工具调用及失败", "下一步：重新启动 Claude Code，使澄屿接入生效。"}},
        {{"setup", "--local-only", "--host", "hermes"},
         {"宿主：Hermes Agent（hermes）。", "hermes/config.yaml\n",
          "已放入插件：" + root_ + "/hosts/hermes/plugins/nimbra-work\n",
          "插件钩子记下你的提示、每次工具调用及失败、助手回答、每轮结束和会话结束；选入存档的会话另存其消息。",
          "已写入 Hermes 默认配置档的 config.yaml。"}},
        // HERMES_HOME naming the Hermes root: Hermes follows the root's active profile, and so does set-up.
        {{"setup", "--local-only", "--host", "hermes"},
         {"已写入宿主配置：" + root_ + "/hosts/hermes-root/profiles/work/config.yaml\n",
          "已写入 Hermes 配置档 work 的 config.yaml（Hermes 当前使用的配置档）。",
          "已放入插件：" + root_ + "/hosts/hermes-root/profiles/work/plugins/nimbra-work\n"},
         {"默认配置档"},
         {{"HERMES_HOME", root_ + "/hosts/hermes-root"}}},
        // No OpenCode on PATH to print its version: the receipt says which was assumed.
        {{"setup", "--local-only", "--host", "opencode"},
         {"宿主：OpenCode（opencode）。", "未能读出 OpenCode 的版本，已按 OpenCode 1.x 的配置（opencode.json 的 plugin 列表）写入。",
          "插件在 OpenCode 进程内记下你的提示"}},
    };
    for (const auto& c : cases) {
        auto caseEnv = env;
        for (const auto& [k, v] : c.env) caseEnv[k] = v;
        auto shown = onColourTerminal(binary(), c.args, caseEnv, "");
        EXPECT_EQ(shown.exitCode, 0) << c.args[3] << ": " << shown.err;
        for (const auto& line : c.lines) EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
        for (const auto& line : c.absent) EXPECT_EQ(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
        if (c.env.contains("PATH")) {
            EXPECT_FALSE(fs::exists(home() + "/.claude/settings.json"));
        }
    }
    // A pipe gets the JSON result alone.
    auto piped = setup({"--local-only", "--host", "cursor"});
    EXPECT_EQ(piped.out.find("宿主："), std::string::npos) << piped.out;
}

// With the service stopped by the person, a set-up still installs, and its
// receipt says that hosts cannot connect until "nimbra service start".
TEST_F(SetupCommand, TheReceiptOfASetUpWhileTheServiceIsPausedNamesTheStart) {
    // Not paused (no service yet): the receipt holds nothing about a pause.
    auto fresh = succeed(setup({"--local-only", "--host", "cursor"}));
    EXPECT_EQ(text(fresh, "serviceAdoption"), "not-running");
    EXPECT_EQ(fresh.find("servicePaused"), nullptr);
    EXPECT_EQ(fresh.find("nextAction"), nullptr);

    testing::Program stop(binary(), {"service", "stop"}, env_);
    ASSERT_EQ(stop.finish().exitCode, 0);
    auto paused = succeed(setup({"--local-only", "--host", "cursor"}));
    EXPECT_TRUE(isTrue(paused, "hostConfigured"));
    EXPECT_EQ(text(paused, "serviceAdoption"), "not-running");
    EXPECT_TRUE(isTrue(paused, "servicePaused"));
    EXPECT_NE(text(paused, "nextAction").find("nimbra service start"), std::string::npos);

    auto env = env_;
    env["NO_COLOR"] = "1";
    auto shown = onColourTerminal(binary(), {"setup", "--local-only", "--host", "cursor"}, env, "");
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    const auto next = shown.out.find("下一步：重新启动 Cursor，使澄屿接入生效。");
    const auto pause = shown.out.find("澄屿服务已暂停，宿主暂时无法接入；请先运行 nimbra service start，再重新启动宿主。");
    ASSERT_NE(next, std::string::npos) << shown.out;
    ASSERT_NE(pause, std::string::npos) << shown.out;
    EXPECT_GT(pause, next) << shown.out;
    // The set-up did not start the service: the pause stands.
    testing::Program status(binary(), {"service", "status"}, env_);
    EXPECT_EQ(status.finish().out, "{\"paused\":true,\"running\":false}\n");
}

// A person's first stumbles after set-up, at a terminal and in JSON: a host
// id that set-up does not take names itself and the ids it takes; the status
// lines say the service starts with the host set up; a second uninstall of
// the same host says that nothing is installed (still a failure).
TEST_F(SetupCommand, SaysWhatAWrongHostIdTheFirstStatusAndASecondUninstallMean) {
    const std::string failed = "澄屿未能完成操作，请让当前 Agent 协助处理。\n";
    const std::string line = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed: )";
    auto wrong = testing::onTerminal(binary(), {"setup", "--local-only", "--host", "claude"}, env_);
    EXPECT_EQ(wrong.exitCode, 1);
    EXPECT_EQ(wrong.out, "");
    EXPECT_EQ(wrong.err, failed +
                             "代码：setup_host_invalid，有误的参数：\"claude\"\n"
                             "可用的宿主 ID：opencode、claude-code、github-copilot、github-copilot-cli、codex、cursor、"
                             "hermes、deepseek-harness；workbuddy、trae-desktop 没有用户级配置，请按 nimbra host-configs "
                             "生成的片段手动添加。\n");
    auto wrongJson = setup({"--local-only", "--host", "claude", "--json"});
    EXPECT_EQ(wrongJson.exitCode, 1);
    EXPECT_EQ(wrongJson.out, "");
    EXPECT_TRUE(RE2::FullMatch(wrongJson.err,
                               line + "valid host ids: opencode, claude-code, github-copilot, github-copilot-cli, "
                                      "codex, cursor, hermes, deepseek-harness; workbuddy and trae-desktop have no "
                                      "configuration of the user: add the fragments of nimbra host-configs by hand "
                                      "code=setup_host_invalid error=\"argument at fault: claude\"\n"))
        << wrongJson.err;
    EXPECT_FALSE(fs::exists(clientRoot() + "/hosts"));
    // A host set-up knows but cannot install is refused for what it is.
    auto fragments = setup({"--local-only", "--host", "workbuddy"});
    EXPECT_TRUE(RE2::FullMatch(fragments.err, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERROR nimbra command failed )"
                                              "code=setup_host_user_scope_unsupported\n"))
        << fragments.err;

    succeed(setup({"--local-only", "--host", "cursor"}));
    auto identity = protocol::Parse(slurp(data() + "/nimbra-id.json"));
    ASSERT_TRUE(identity && identity->findString("id") != nullptr);
    const std::string id = *identity->findString("id");
    auto status = [&] { return testing::onTerminal(binary(), {"status"}, env_); };
    auto first = status();
    EXPECT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(first.out, "本机澄屿 ID：" + id + "。\n未检测到可用的本机服务。已接入的宿主（Cursor）启动澄屿时，服务会随之启动。\n");

    testing::Program uninstall(binary(), {"uninstall", "--host", "cursor"}, env_);
    ASSERT_EQ(uninstall.finish().exitCode, 0);
    EXPECT_EQ(status().out, "本机澄屿 ID：" + id + "。\n未检测到可用的本机服务。\n");
    auto again = testing::onTerminal(binary(), {"uninstall", "--host", "cursor"}, env_);
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, failed + "代码：setup_installation_missing\n宿主 cursor 中没有安装澄屿，没有需要移除的内容。\n");
    testing::Program againJson(binary(), {"uninstall", "--host", "cursor"}, env_);
    auto f = againJson.finish();
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_TRUE(RE2::FullMatch(f.err, line + "nothing of Nimbra is installed in the host cursor: there is nothing to "
                                             "remove code=setup_installation_missing\n"))
        << f.err;
}

TEST_F(SetupCommand, InstallsLocalOnlyAndRemembersAWebsiteOutOfReach) {
    const int port = closedPort();
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    auto result = succeed(setup({"HTTPS://127.0.0.1:" + std::to_string(port) + "/join?x=1#y", "--host", "cursor"}));
    EXPECT_TRUE(isTrue(result, "installed"));
    EXPECT_EQ(text(result, "serviceConnection"), "pending");
    EXPECT_EQ(text(result, "pendingWebsite"), origin);
    // The completion never connects in pending mode.
    EXPECT_EQ(result.find("connection"), nullptr);
    EXPECT_EQ(result.find("serviceConnectionError"), nullptr);
    EXPECT_EQ(text(result, "serviceAdoption"), "not-running");
    auto cursorRecord = record("cursor");
    EXPECT_TRUE(isTrue(cursorRecord, "localOnly"));
    EXPECT_EQ(text(cursorRecord, "pendingWebsite"), origin);
    EXPECT_EQ(text(cursorRecord, "configPath"), "<absent>");
    EXPECT_EQ(protocol::Encode(*cursorEntry().find("args")).value(),
              R"(["integration-mcp","--data-dir",")" + data() + R"("])");
    EXPECT_FALSE(fs::exists(clientRoot() + "/connections"));

    // A later local-only set-up of the same host forgets the pending website.
    auto local = succeed(setup({"--local-only", "--host", "cursor"}));
    EXPECT_EQ(local.find("pendingWebsite"), nullptr);
    EXPECT_EQ(text(record("cursor"), "pendingWebsite"), "<absent>");
}

}  // namespace
}  // namespace nimbra::cli
