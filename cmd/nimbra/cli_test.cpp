// In-process tests of the dispatcher: flags, output settings and the
// configured-command path through the wiring.
#include "cmd/nimbra/cli.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/bridge.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {
namespace {

TEST(Flags, AcceptTheConventionalFormsOnly) {
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string dir;
        bool flag;
        std::vector<std::string> rest;
    };
    for (const Case& c : std::vector<Case>{
             {{"--data-dir", "/a"}, true, "/a", false, {}},
             {{"-data-dir=/b", "-x"}, true, "/b", true, {}},
             {{"--x=false", "--data-dir="}, true, "", false, {}},
             {{"--data-dir", "/a", "tail", "--x"}, true, "/a", false, {"tail", "--x"}},
             {{"--", "--data-dir"}, true, "", false, {"--data-dir"}},
             {{"-", "--x"}, true, "", false, {"-", "--x"}},
             {{"--data-dir"}, false, "", false, {}},
             {{"--x=maybe"}, false, "", false, {}},
             {{"--unknown"}, false, "", false, {}},
             {{"-h"}, false, "", false, {}},
             {{"--help"}, false, "", false, {}},
             {{"---data-dir", "/a"}, false, "", false, {}},
         }) {
        std::string dir;
        bool flag = false;
        FlagSet flags;
        flags.text("data-dir", &dir);
        flags.boolean("x", &flag);
        auto r = flags.parse(c.args);
        ASSERT_EQ(r.has_value(), c.ok) << c.args[0];
        if (!c.ok) {
            EXPECT_TRUE(r.error().is("native_arguments_invalid"));
            continue;
        }
        EXPECT_EQ(dir, c.dir) << c.args[0];
        EXPECT_EQ(flag, c.flag) << c.args[0];
        EXPECT_EQ(flags.remaining(), c.rest) << c.args[0];
    }
}

// Runs the dispatcher with standard output on a file or on the null device (a
// character device: human mode) and returns what it printed.
struct Captured {
    Result<void> result;
    std::string out;
};
Captured capture(const std::vector<std::string>& args, const Wiring& wiring, bool characterDevice = false) {
    std::fflush(stdout);
    int saved = ::dup(1);
    char path[] = "/tmp/nimbra-cli-out-XXXXXX";
    int file = ::mkstemp(path);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(characterDevice ? null : file, 1);
    ::close(null);
    Captured c{run(Context::background(), args, wiring), ""};
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    char buffer[4096];
    ::lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;) c.out.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    ::unlink(path);
    return c;
}

TEST(Dispatch, StripsJsonAndNotesDryRunOnlyAfterHumanWords) {
    Wiring none;
    auto update = capture({"update", "--json", "--dry-run"}, none, true);
    EXPECT_TRUE(update.result.error().is("native_runtime_unavailable"));
    EXPECT_FALSE(outputSettings().human);
    EXPECT_TRUE(outputSettings().dryRun);
    EXPECT_EQ(outputSettings().action, "update");
    // "--dry-run" stays for the command's own parser.
    EXPECT_TRUE(capture({"service", "--dry-run", "stop"}, none).result.error().is("native_arguments_invalid"));

    auto human = capture({"service", "pause"}, none, true);
    EXPECT_TRUE(outputSettings().human);
    EXPECT_FALSE(outputSettings().dryRun);

    auto file = capture({"service", "pause"}, none, false);
    EXPECT_FALSE(outputSettings().human);

    auto notHuman = capture({"integration-mcp", "--json"}, none, true);
    EXPECT_TRUE(notHuman.result.error().is("native_arguments_invalid"));
    EXPECT_FALSE(outputSettings().human);
    EXPECT_EQ(outputSettings().action, "integration-mcp");

    auto bare = capture({"--json"}, none, true);
    EXPECT_EQ(outputSettings().action, "status");
    EXPECT_FALSE(outputSettings().human);
    auto empty = capture({}, none, true);
    EXPECT_EQ(outputSettings().action, "status");
    EXPECT_TRUE(outputSettings().human);
}

TEST(Dispatch, ReadsTheConfigurationBeforeReportingAnUnknownWord) {
    std::vector<std::string> read;
    Wiring wiring;
    wiring.readConfiguration = [&](const std::string& path) -> Result<nativebridge::ProfileConfiguration> {
        read.push_back(path);
        if (path.empty()) return fail("native_configuration_path_required", 400);
        return nativebridge::ProfileConfiguration{"/data", "https://a", protocol::Object{}};
    };
    std::vector<std::string> stores;
    wiring.openStore = [&](const std::string& dir, const std::string& endpoint) -> Result<void> {
        stores.push_back(dir + "|" + endpoint);
        return {};
    };
    ::unsetenv("NIMBRA_NATIVE_CONFIG");
    EXPECT_TRUE(capture({"dance"}, wiring).result.error().is("native_configuration_path_required"));
    ::setenv("NIMBRA_NATIVE_CONFIG", "/env.json", 1);
    EXPECT_TRUE(capture({"dance"}, wiring).result.error().is("native_command_unknown"));
    EXPECT_TRUE(capture({"dance", "--config", "/a.json", "--config", "/b.json"}, wiring)
                    .result.error()
                    .is("native_command_unknown"));
    EXPECT_EQ(read, (std::vector<std::string>{"", "/env.json", "/b.json"}));
    EXPECT_EQ(stores, (std::vector<std::string>{"/data|https://a", "/data|https://a"}));
    ::unsetenv("NIMBRA_NATIVE_CONFIG");
}

struct Pair {
    std::string zebra = "z";
    int apple = 1;
    static constexpr auto jsonFields =
        std::tuple{protocol::field("zebra", &Pair::zebra), protocol::field("apple", &Pair::apple)};
};

// The nearest command word: within two edits, a swap of two letters counting
// as one; none for a word far from all of them.
TEST(Dispatch, NamesTheNearestCommandWord) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"stauts", "status"}, {"servce", "service"}, {"instal", "install"}, {"unistall", "uninstall"},
        {"hots", "host"},     {"Setup", "setup"},    {"dance", ""},         {"zzzzzzzzzz", ""},
        {"", ""},             {"x", ""},
    };
    for (const auto& [typed, nearest] : cases) EXPECT_EQ(nearestCommandWord(typed), nearest) << typed;
}

// The nearest-command hint offers the dispatch table's words, and those are
// the words the help text names (and "help" itself): a command added to one
// and not to the others fails here.
TEST(Dispatch, TheHintTheHelpAndTheDispatchShareOneTableOfCommandWords) {
    const auto words = commandWords();
    auto help = capture({"help"}, Wiring{});
    ASSERT_TRUE(help.result);
    std::set<std::string> named = {"help"};
    for (std::size_t at = 0; (at = help.out.find("  nimbra ", at)) != std::string::npos;) {
        at += 9;
        const std::size_t end = help.out.find_first_of(" \n", at);
        const std::string spelled = help.out.substr(at, end - at);
        for (std::size_t from = 0, bar; from <= spelled.size(); from = bar + 1) {
            bar = spelled.find('|', from);
            if (bar == std::string::npos) bar = spelled.size();
            named.insert(spelled.substr(from, bar - from));
        }
    }
    EXPECT_EQ(std::set<std::string>(words.begin(), words.end()), named);
    for (std::string_view word : words) {
        EXPECT_EQ(nearestCommandWord(word), word);
        // A word of the table is dispatched as itself, never refused as no command.
        EXPECT_FALSE(word.starts_with("-")) << word;
    }
    EXPECT_EQ(std::count(words.begin(), words.end(), "native-service"), 0);
}

// The ids each kind of word takes, in the host table's order.
TEST(Dispatch, ListsTheHostIdsEachWordTakes) {
    using Ids = std::vector<std::string_view>;
    const Ids installable = {"opencode", "claude-code", "github-copilot", "github-copilot-cli",
                             "codex",    "cursor",      "hermes",         "deepseek-harness"};
    EXPECT_EQ(acceptedHostIds(HostIds::setup), installable);
    Ids managed = installable;
    managed.push_back("custom");
    EXPECT_EQ(acceptedHostIds(HostIds::managed), managed);
    EXPECT_EQ(acceptedHostIds(HostIds::fragments).size(), 10u);
    // An id the word takes, or another refusal, is left as it came.
    for (const auto& [code, host] : std::vector<std::pair<std::string, std::string>>{
             {"setup_host_invalid", "codex"}, {"setup_package_invalid", "claude"}, {"setup_path_invalid", ""}}) {
        fault::Error kept = hostAtFault(fault::Error(code, 409), host, HostIds::setup);
        EXPECT_EQ(kept.code(), code);
        EXPECT_EQ(argumentAtFault(kept), "");
        EXPECT_EQ(adviceFor(kept, true), nullptr);
    }
    fault::Error named = hostAtFault(fault::Error("setup_host_invalid", 409), "custom", HostIds::setup);
    EXPECT_EQ(named.code(), "setup_host_invalid");
    EXPECT_EQ(named.status(), 409);
    EXPECT_EQ(argumentAtFault(named), "custom");
    ASSERT_NE(adviceFor(named, false), nullptr);
    EXPECT_EQ(adviceFor(named, false)->detail(),
              "valid host ids: opencode, claude-code, github-copilot, github-copilot-cli, codex, cursor, hermes, "
              "deepseek-harness; workbuddy and trae-desktop have no configuration of the user: add the fragments of "
              "nimbra host-configs by hand");
}

TEST(Output, PrintsRecordsInFieldOrderAndValuesCompact) {
    std::fflush(stdout);
    int saved = ::dup(1);
    char path[] = "/tmp/nimbra-cli-out-XXXXXX";
    int file = ::mkstemp(path);
    ::dup2(file, 1);
    ASSERT_TRUE(printValue(Pair{}));
    protocol::Object map;
    map["b"] = protocol::Value("<&>");
    map["a"] = protocol::Value(protocol::Array{1, true, nullptr});
    ASSERT_TRUE(printValue(protocol::Value(map)));
    ::dup2(saved, 1);
    ::close(saved);
    char buffer[256];
    ::lseek(file, 0, SEEK_SET);
    ssize_t n = ::read(file, buffer, sizeof buffer);
    ::close(file);
    ::unlink(path);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
              "{\"zebra\":\"z\",\"apple\":1}\n{\"a\":[1,true,null],\"b\":\"<&>\"}\n");
}

protocol::Value json(std::string_view text) {
    auto v = protocol::Parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : protocol::Value();
}

nativebridge::Info serviceInfo(std::string instance, std::string release) {
    nativebridge::Info info;
    info.protocolVersion = 1;
    info.instanceId = std::move(instance);
    info.releaseId = std::move(release);
    return info;
}

TEST(Presentation, TellsEachResultInOneSentence) {
    struct Case {
        std::string action;
        bool dryRun;
        HumanValue value;
        std::string sentence;
    };
    const std::string unconfirmed = "结果尚未确认。";
    for (
        const Case& c : std::vector<Case>{
            {"status", false, HumanValue{}, unconfirmed},
            {"install", true, InstallationPlanView{false}, "已完成安装检查，尚未应用更改。"},
            {"install", true, InstallationPlanView{true},
             "已完成安装检查，尚未应用更改。 发现需要恢复的上次安装操作。"},
            {"service", false, serviceInfo("ab", "1.2.3"), "澄屿服务正在运行。 运行版本：1.2.3。"},
            {"service", false, serviceInfo("ab", ""), "澄屿服务正在运行。"},
            {"service", false, serviceInfo("", "1.2.3"), unconfirmed},
            {"status", false, serviceInfo("ab", "1.2.3"), unconfirmed},
            // Host selection.
            {"setup", false, json(R"({"requiresHostSelection":true,"detectedHosts":["codex","cursor"]})"),
             "检测到多个宿主，请选择当前宿主：codex、cursor。"},
            {"setup", false, json(R"({"requiresHostSelection":true,"detectedHosts":[]})"), "请选择当前宿主。"},
            {"setup", false, json(R"({"requiresHostSelection":true,"detectedHosts":["codex",7]})"), "请选择当前宿主。"},
            {"service", false, json(R"({"requiresHostSelection":"true","running":true})"), "澄屿服务正在运行。"},
            // Update states, before every row of the action.
            {"update", false, json(R"({"updateState":"preview","upgradeAvailable":"yes"})"), "更新结果尚未确认。"},
            {"update", false,
             json(R"({"updateState":"preview","upgradeAvailable":false,"localPackageCheckRequired":true})"),
             "版本相同；应用时将检查并安装所选包。"},
            {"update", false, json(R"({"updateState":"preview","upgradeAvailable":true,"runningVersion":"1.0.0"})"),
             "发现可用更新，尚未应用。 当前运行版本：1.0.0。"},
            {"update", false, json(R"({"updateState":"preview","upgradeAvailable":false,"runningVersion":""})"),
             "所检查的版本没有比已安装版本更新。"},
            {"update", false, json(R"({"updateState":"activated"})"), "客户端已切换到所检查的版本。"},
            {"update", false, json(R"({"updateState":"up_to_date","runningVersion":"2.0.0"})"),
             "所检查的版本已安装并运行。 当前运行版本：2.0.0。"},
            {"update", false, json(R"({"updateState":"installed_not_running"})"), "所检查的版本已安装，服务尚未运行。"},
            {"update", false,
             json(R"({"updateState":"activation_pending","reason":"native_handover_legacy_connection"})"),
             "所检查的版本已安装，尚未完成切换。 请完成当前工作、关闭旧宿主连接后，使用 update --restart-legacy "
             "再次更新。"},
            {"update", false, json(R"({"updateState":"activation_pending","reason":"native_handover_waiting_choice"})"),
             "所检查的版本已安装，尚未完成切换。"},
            {"update", false, json(R"({"updateState":"download_or_verification_failed"})"), "澄屿更新未完成。"},
            {"update", false, json(R"({"updateState":"check_failed","runningVersion":7})"), "澄屿更新未完成。"},
            {"service", false, json(R"({"updateState":"unheard_of","running":true})"), "更新结果尚未确认。"},
            // The service word.
            {"service", false,
             json(
                 R"({"handoverError":"native_handover_waiting_choice","running":true,"service":{"instanceId":"ab","releaseId":"2.0.0"}})"),
             "服务尚未完成切换。 请先完成当前选择，再重试。 运行版本：2.0.0。"},
            {"service", false, json(R"({"handoverError":"native_handover_legacy_unsupported","running":false})"),
             "服务尚未完成切换。 请完成当前工作后停止并重新启动服务；现有连接会关闭。"},
            {"service", false, json(R"({"handoverError":"native_update_in_progress","statusError":"x"})"),
             "服务尚未完成切换。"},
            {"service", false, json(R"({"handoverError":null,"running":false,"paused":true})"), "澄屿服务已停止。"},
            {"service", false, json(R"({"running":false,"paused":false})"), "澄屿服务未运行。"},
            {"service", false, json(R"({"running":false,"paused":"yes"})"), "澄屿服务未运行。"},
            {"service", false, json(R"({"running":"true"})"), unconfirmed},
            {"service", false,
             protocol::Value(protocol::Object{
                 {"running", true}, {"service", protocol::Raw{R"({"instanceId":"ab","releaseId":"1.4.0"})"}}}),
             "澄屿服务正在运行。 运行版本：1.4.0。"},
            {"status", false, json(R"({"running":true})"), unconfirmed},
            // Removal.
            {"uninstall", true, json(R"({"action":"uninstall","hostConfigured":true})"),
             "已完成移除检查，尚未应用更改。"},
            {"uninstall", false, json(R"({"action":"uninstall","hostConfigured":false,"dataPreserved":true})"),
             "已移除当前宿主的澄屿接入。 本地资料已保留。"},
            {"uninstall", false, json(R"({"hostConfigured":false,"dataPreserved":"yes"})"),
             "已移除当前宿主的澄屿接入。"},
            {"uninstall", false, json(R"({"hostConfigured":true})"), unconfirmed},
            // Installation.
            {"install", false,
             json(
                 R"({"releaseInstalled":true,"hostConfigured":true,"serviceConnection":"ready","release":{"releaseId":"3.1.0"},"serviceReleaseSelected":false})"),
             "澄屿客户端已安装，当前身份已连接所选服务。 客户端版本：3.1.0。 已沿用原先选定的共享服务版本。"},
            {"setup", false,
             json(
                 R"({"releaseInstalled":true,"hostConfigured":true,"serviceConnection":"pending","release":{"releaseId":""},"serviceReleaseSelected":true})"),
             "澄屿已安装，暂未连接服务。"},
            {"repair", false, json(R"({"releaseInstalled":true,"hostConfigured":true,"release":"3.1.0"})"),
             "澄屿客户端和当前宿主的接入配置已准备。"},
            {"update", false, json(R"({"releaseInstalled":true,"hostConfigured":true})"), unconfirmed},
            {"install", false, json(R"({"releaseInstalled":true,"hostConfigured":false,"recoveryJournal":"/j"})"),
             "操作未完成，需要处理上次操作的恢复记录。"},
            {"install", false, json(R"({"recoveryJournal":null})"), unconfirmed},
            {"status", false, json(R"([{"running":true}])"), unconfirmed},
            {"status", false, json(R"("text")"), unconfirmed},
        }) {
        mutableOutputSettings() = OutputSettings{.human = true, .action = c.action, .dryRun = c.dryRun};
        EXPECT_EQ(humanSentence(c.value), c.sentence) << c.action << " " << c.sentence;
    }
    mutableOutputSettings() = OutputSettings{};
}

// Sets environment variables for one scope and restores them after.
class ScopedEnvironment {
public:
    void set(const char* name, std::optional<std::string> value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }
    ~ScopedEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

private:
    static void apply(const char* name, const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SetupStyle, ColoursOnlyAHumanTerminalThatAllowsIt) {
    std::FILE* device = std::fopen("/dev/null", "w");
    std::FILE* file = std::tmpfile();
    ASSERT_NE(device, nullptr);
    ASSERT_NE(file, nullptr);
    struct Case {
        bool human;
        std::optional<std::string> term, noColor, colorfgbg, colorterm, wtSession;
        bool toFile;
        std::string accent;
    };
    const std::string magenta = "\33[35m", dark256 = "\33[38;5;218m", light256 = "\33[38;5;132m",
                      darkTrue = "\33[38;2;239;179;207m", lightTrue = "\33[38;2;164;65;104m";
    for (const Case& c : std::vector<Case>{
             {true, "xterm", {}, {}, {}, {}, false, magenta},
             {false, "xterm", {}, {}, {}, {}, false, ""},
             {true, "xterm", {}, {}, {}, {}, true, ""},
             {true, "xterm", "1", {}, {}, {}, false, ""},
             {true, "xterm", "", {}, {}, {}, false, magenta},
             {true, "dumb", {}, {}, {}, {}, false, ""},
             {true, "", {}, {}, {}, {}, false, ""},
             {true, {}, {}, {}, {}, {}, false, ""},
             {true, "xterm", {}, "0;15", {}, {}, false, magenta},
             {true, "xterm-256color", {}, {}, {}, {}, false, dark256},
             {true, "xterm-256color", {}, "0;15", {}, {}, false, light256},
             {true, "xterm-256color", {}, "15;0", {}, {}, false, dark256},
             {true, "xterm-256color", {}, "0;8", {}, {}, false, dark256},
             {true, "xterm-256color", {}, "7", {}, {}, false, light256},
             {true, "xterm-256color", {}, "0;default;16", {}, {}, false, dark256},
             {true, "xterm-256color", {}, "default;default", {}, {}, false, dark256},
             {true, "xterm", {}, {}, "truecolor", {}, false, darkTrue},
             {true, "xterm-256color", {}, "0;15", "24bit", {}, false, lightTrue},
             {true, "xterm", {}, {}, "256", "", false, darkTrue},
             {true, "xterm", "yes", {}, "truecolor", {}, false, ""},
         }) {
        ScopedEnvironment env;
        env.set("TERM", c.term);
        env.set("NO_COLOR", c.noColor);
        env.set("COLORFGBG", c.colorfgbg);
        env.set("COLORTERM", c.colorterm);
        env.set("WT_SESSION", c.wtSession);
        mutableOutputSettings() = OutputSettings{.human = c.human, .action = "setup"};
        EXPECT_EQ(setupAccent(c.toFile ? file : device), c.accent)
            << c.term.value_or("-") << " " << c.colorfgbg.value_or("-") << " " << c.colorterm.value_or("-");
    }
    mutableOutputSettings() = OutputSettings{};
    std::fclose(device);
    std::fclose(file);
}

// A pseudo-terminal whose output is passed on unchanged (no carriage returns).
struct Terminal {
    int master = -1;
    int slave = -1;
    Terminal() {
        termios mode{};
        ::cfmakeraw(&mode);
        EXPECT_EQ(::openpty(&master, &slave, nullptr, &mode, nullptr), 0);
    }
    ~Terminal() {
        ::close(master);
        ::close(slave);
    }
    std::string drain() {
        std::string out;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(SetupStyle, WritesTheBannerAndMenuLinesWithAndWithoutColour) {
    ScopedEnvironment env;
    env.set("TERM", "xterm");
    env.set("NO_COLOR", std::nullopt);
    env.set("COLORTERM", std::nullopt);
    env.set("WT_SESSION", std::nullopt);
    env.set("COLORFGBG", std::nullopt);
    mutableOutputSettings() = OutputSettings{.human = true, .action = "setup"};

    Terminal terminal;
    std::FILE* out = ::fdopen(::dup(terminal.slave), "w");
    setupHeading(out, "首次接入");
    std::fclose(out);
    std::fflush(stderr);
    int saved = ::dup(2);
    ::dup2(terminal.slave, 2);
    setupHostOption(3, "Claude Code");
    ::dup2(saved, 2);
    EXPECT_EQ(terminal.drain(), "\33[35m澄屿 / ORV NIMBRA\33[0m  首次接入\n\33[35m3.\33[0m Claude Code\n");

    std::FILE* file = std::tmpfile();
    setupHeading(file, "安装回执");
    EXPECT_EQ(std::ftell(file), 0);
    ::dup2(::fileno(file), 2);
    setupHostOption(3, "Claude Code");
    ::dup2(saved, 2);
    ::close(saved);
    std::rewind(file);
    char buffer[64] = {};
    EXPECT_EQ(std::string(buffer, std::fread(buffer, 1, sizeof buffer, file)), "3. Claude Code\n");
    std::fclose(file);
    mutableOutputSettings() = OutputSettings{};
}

TEST(Failure, OneSentenceInHumanModeAndOneLogLineOtherwise) {
    struct Case {
        bool human;
        fault::Error error;
        int exitCode;
        std::string line;  // exact in human mode, the tail of the log line otherwise
    };
    for (const Case& c : std::vector<Case>{
             {true, nativebridge::ErrPaused(), 75, "澄屿服务已停止。\n"},
             {false, nativebridge::ErrPaused(), 75, " INFO nimbra service stopped code=native_service_paused\n"},
             {true, fault::Error("native_arguments_invalid", 400), 1,
              "澄屿未能完成操作，请让当前 Agent 协助处理。\n代码：native_arguments_invalid\n"},
             {false, fault::Error("native_arguments_invalid", 400), 1,
              " ERROR nimbra command failed code=native_arguments_invalid\n"},
             // An argument error names the argument at fault in both modes.
             {true, invalidArguments("--hots").error(), 1,
              "澄屿未能完成操作，请让当前 Agent 协助处理。\n代码：native_arguments_invalid，有误的参数：\"--hots\"\n"},
             {false, invalidArguments("--hots").error(), 1,
              " ERROR nimbra command failed code=native_arguments_invalid error=\"argument at fault: --hots\"\n"},
             // A failure without a code says what failed, quoted byte for byte.
             {false, fault::Error::plain("disk on fire"), 1,
              " ERROR nimbra command failed code=internal_error error=\"disk on fire\"\n"},
             // A relay its host ended with SIGTERM: the cancellation is no detail.
             {false, fault::Error::wrap("relay", nativebridge::canceledError()), 1,
              " ERROR nimbra command failed code=internal_error\n"},
             {false, fault::Error::plain("open /a\xff\"b\\\n\x01/d\xc3\xa9: Permission denied"), 1,
              " ERROR nimbra command failed code=internal_error error=\"open /a\\xff\\\"b\\\\\\n\\x01/d\xc3\xa9: "
              "Permission denied\"\n"},
             // A system failure says what failed where, in both modes, and keeps its code.
             {false, fault::Error::wrap("saving", fault::Error::system("write", "/d/\"x\".tmp", ENOSPC)), 1,
              " ERROR nimbra command failed code=internal_error error=\"write /d/\\\"x\\\".tmp: No space left on "
              "device\"\n"},
             {true, fault::Error::system("open", "/d/f", EROFS), 1,
              "澄屿未能完成操作，请让当前 Agent 协助处理。原因：open /d/f: Read-only file system\n代码：internal_error\n"},
             {false, fault::Error::wrapCoded("native_x", 403, fault::Error::because("use chmod 700 /d")), 1,
              " ERROR nimbra command failed code=native_x error=\"use chmod 700 /d\"\n"},
             {false, fault::Error::wrap("while reading", nativebridge::ErrPaused()), 75,
              " INFO nimbra service stopped code=native_service_paused\n"},
         }) {
        mutableOutputSettings() = OutputSettings{.human = c.human};
        std::FILE* file = std::tmpfile();
        std::fflush(stderr);
        int saved = ::dup(2);
        ::dup2(::fileno(file), 2);
        int code = reportFailure(c.error);
        ::dup2(saved, 2);
        ::close(saved);
        std::rewind(file);
        char buffer[256];
        std::string line(buffer, std::fread(buffer, 1, sizeof buffer, file));
        std::fclose(file);
        EXPECT_EQ(code, c.exitCode) << c.line;
        if (c.human) {
            EXPECT_EQ(line, c.line);
        } else {
            EXPECT_EQ(line.size(), 19 + c.line.size()) << line;  // "yyyy/mm/dd hh:mm:ss"
            EXPECT_TRUE(line.ends_with(c.line)) << line;
        }
    }
    mutableOutputSettings() = OutputSettings{};
}

}  // namespace
}  // namespace nimbra::cli
