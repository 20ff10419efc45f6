// "nimbra install|repair|uninstall" options and dry runs through the executable
// of a packaged build, for a user whose home, XDG directories and host
// variables are private and whose environment names no running host.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/nimbra/process_test_support.h"
#include "native/installation/installation_opencode_configuration.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_record.h"
#include "protocol/json.h"
#include "tests/support/temp_root.h"

namespace nimbra::cli {
namespace {

namespace fs = std::filesystem;
using testing::writeText;
using testing::failedLine;

void writeExecutable(const std::string& path) {
    writeText(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
}

constexpr const char* kInvalid = "native_arguments_invalid";

class ManagedClientCommand : public ::testing::Test {
protected:
    // One packaged build for the whole suite: packaging takes a while.
    static void SetUpTestSuite() { packageRoot_ = testing::packagedSuiteRoot("nimbra-client-package", packageFailure_); }
    void SetUp() override { ASSERT_EQ(packageFailure_, ""); }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(packageRoot_, ec);
    }

    ManagedClientCommand() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-client-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(home());
        fs::create_directories(root_ + "/bin");
        env_ = {{"HOME", home()},
                {"XDG_CONFIG_HOME", root_ + "/xdg/config"},
                {"XDG_DATA_HOME", root_ + "/xdg/data"},
                {"XDG_CACHE_HOME", root_ + "/xdg/cache"},
                {"XDG_STATE_HOME", root_ + "/xdg/state"},
                {"CODEX_HOME", root_ + "/hosts/codex"},
                {"COPILOT_HOME", root_ + "/hosts/copilot"},
                {"HERMES_HOME", root_ + "/hosts/hermes"},
                {"DSH_HOME", root_ + "/hosts/dsh"},
                {"NIMBRA_VSCODE_PROFILE_DIR", root_ + "/hosts/vscode"},
                {"OPENCODE_CONFIG_DIR", root_ + "/hosts/opencode"},
                {"PATH", root_ + "/bin"},
                {"LANG", "C.UTF-8"}};
        config_ = root_ + "/nimbra.json";
        writeText(config_, R"({"version":2,"endpoint":"https://api.example","website":"https://www.example",)"
                           R"("dataDirectory":")" + root_ + R"(/configured-data/","trustedKeys":{}})");
    }
    ~ManagedClientCommand() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string home() const { return root_ + "/home"; }
    std::string clientRoot() const { return root_ + "/xdg/data/nimbra/client"; }
    static std::string binary() { return packageRoot_ + "/release/nimbra"; }

    testing::Finished nimbra(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
        auto env = env_;
        for (const auto& [k, v] : extra) env[k] = v;
        testing::Program p(binary(), args, env);
        return p.finish();
    }

    // The exact plan line of a local-only dry run.
    std::string plan(const std::string& host, const std::string& config, const std::string& skill,
                     const std::string& tail = R"("pendingRecovery":false)") const {
        return R"({"action":"install","host":")" + host + R"(","hostConfigPath":")" + config + R"(","skillPath":")" +
               skill + R"(","dataDirectory":")" + home() + R"(/.nimbra",)" + tail + "}\n";
    }

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;   // exact
        std::string code;  // empty: nothing on standard error
        std::map<std::string, std::string> env = {};
    };
    void expect(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            std::string shown;
            for (const auto& a : c.args) shown += " " + a;
            auto f = nimbra(c.args, c.env);
            EXPECT_EQ(f.exitCode, c.exitCode) << shown << "\n" << f.err;
            EXPECT_EQ(f.out, c.out) << shown;
            if (c.code.empty()) {
                EXPECT_EQ(f.err, "") << shown;
            } else {
                EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << shown << "\n" << f.err;
            }
        }
    }

    // The client root holds nothing: a dry run writes no record, journal or release.
    void expectNothingWritten() const { EXPECT_FALSE(fs::exists(clientRoot() + "/releases")); }

    static inline std::string packageRoot_;
    static inline std::string packageFailure_;
    std::string root_;
    std::map<std::string, std::string> env_;
    std::string config_;
};

TEST_F(ManagedClientCommand, ParsesOneOptionSyntaxForEveryWord) {
    const std::string cursor = plan("cursor", home() + "/.cursor/mcp.json", home() + "/.cursor/skills/nimbra");
    expect({
        {{"install", "--host=cursor", "--dry-run"}, 0, cursor, ""},
        {{"install", "-host", "cursor", "-dry-run"}, 0, cursor, ""},
        {{"install", "--host", "cursor", "--dry-run=true", "--json"}, 0, cursor, ""},
        {{"install", "--host", "codex", "--host", "cursor", "--dry-run", "--"}, 0, cursor, ""},
        {{"install", "--dry-run=T", "--host", "--dry-run"}, 1, "", "setup_path_invalid"},
        {{"install", "--host", "cursor", "--dry-run", "extra"}, 1, "", kInvalid},
        {{"install", "--host", "cursor", "--dry-run", "--", "extra"}, 1, "", kInvalid},
        {{"install", "--host", "cursor", "--dry-run", "-"}, 1, "", kInvalid},
        {{"install", "--host"}, 1, "", kInvalid},
        {{"install", "---host", "cursor"}, 1, "", kInvalid},
        {{"install", "--=x"}, 1, "", kInvalid},
        {{"install", "--dry-run=maybe", "--host", "cursor"}, 1, "", kInvalid},
        {{"install", "-h"}, 1, "", kInvalid},
        {{"install", "--help"}, 1, "", kInvalid},
        {{"install", "--restart-legacy"}, 1, "", kInvalid},
        {{"install", "--if-needed"}, 1, "", kInvalid},
        {{"repair", "--host", "cursor", "--upload-privacy", "standard"}, 1, "", kInvalid},
        {{"uninstall", "--host", "cursor", "--upload-privacy=x"}, 1, "", kInvalid},
        {{"repair", "--host", "opencode", "--if-needed", "--dry-run"}, 1, "", kInvalid},
        {{"update", "--restart-legacy", "--if-needed"}, 1, "", kInvalid},
        {{"update", "--restart-legacy", "--dry-run"}, 1, "", "setup_host_required"},
        {{"install", "--host", "cursor", "--dry-run", "--upload-privacy="}, 1, "", "upload_privacy_level_invalid"},
        {{"install", "--host", "cursor", "--dry-run", "--local-only", "--config", config_}, 1, "",
         "setup_configuration_conflict"},
        {{"install", "--host", "cursor", "--dry-run", "--local-only"}, 1, "", "setup_configuration_conflict",
         {{"NIMBRA_NATIVE_CONFIG", config_}}},
        {{"install", "--dry-run"}, 1, "", "setup_host_required"},
        {{"install", "--host", "workbuddy", "--dry-run"}, 1, "", "setup_path_invalid"},
        {{"install", "--host", "Cursor", "--dry-run"}, 1, "", "setup_path_invalid"},
        {{"repair", "--host", "cursor", "--dry-run"}, 1, "", "setup_installation_missing"},
        {{"uninstall", "--host", "hermes"}, 1, "", "setup_installation_missing"},
        {{"repair", "--host", "cursor", "--if-needed"}, 1, "", "setup_installation_missing"},
        {{"repair", "--host", "cursor"}, 1, "", "setup_installation_missing"},
        {{"uninstall", "--host", "cursor"}, 1, "", "setup_installation_missing"},
        {{"update", "--host", "cursor"}, 1, "", "setup_installation_missing"},
    });
    expectNothingWritten();
}

TEST_F(ManagedClientCommand, PlansEveryJsonHostForANewUser) {
    const std::string copilot = home() + "/.copilot/skills/nimbra";
    expect({
        {{"install", "--host", "claude-code", "--dry-run"}, 0,
         plan("claude-code", home() + "/.claude.json", home() + "/.claude/skills/nimbra",
              R"("pendingRecovery":false,"hookRuntimeAvailable":false)"),
         ""},
        {{"install", "--host", "github-copilot", "--dry-run"}, 0,
         plan("github-copilot", root_ + "/hosts/vscode/mcp.json", copilot), ""},
        {{"install", "--host", "github-copilot-cli", "--dry-run"}, 0,
         plan("github-copilot-cli", root_ + "/hosts/copilot/mcp-config.json", root_ + "/hosts/copilot/skills/nimbra"), ""},
        {{"install", "--host", "opencode", "--dry-run"}, 0, plan("opencode", root_ + "/hosts/opencode", ""), ""},
        {{"install", "--mcp-config", root_ + "/custom/mcp.json", "--skill-dir", root_ + "/custom-skill", "--mcp-format",
          "json-servers", "--dry-run"},
         0, plan("custom", root_ + "/custom/mcp.json", root_ + "/custom-skill"), ""},
        {{"install", "--mcp-config", root_ + "/custom/mcp.json", "--skill-dir", "custom-skill", "--mcp-format",
          "json-servers", "--dry-run"},
         1, "", "setup_path_invalid"},
        {{"install", "--mcp-config", root_ + "/custom/mcp.json", "--dry-run"}, 1, "", "setup_path_invalid"},
        // A configured installation takes its data directory from the configuration.
        {{"install", "--host", "cursor", "--dry-run", "--config", config_}, 0,
         R"({"action":"install","host":"cursor","hostConfigPath":")" + home() + R"(/.cursor/mcp.json","skillPath":")" +
             home() + R"(/.cursor/skills/nimbra","dataDirectory":")" + root_ + "/configured-data\",\"pendingRecovery\":false}\n",
         ""},
        {{"install", "--host", "cursor", "--dry-run", "--data-dir", root_ + "/mine"}, 0,
         R"({"action":"install","host":"cursor","hostConfigPath":")" + home() + R"(/.cursor/mcp.json","skillPath":")" +
             home() + R"(/.cursor/skills/nimbra","dataDirectory":")" + root_ + "/mine\",\"pendingRecovery\":false}\n",
         ""},
        {{"install", "--host", "cursor", "--dry-run", "--data-dir", root_ + "/mine"}, 1, "",
         "setup_configuration_conflict", {{"NIMBRA_NATIVE_CONFIG", config_}}},
    });
    expectNothingWritten();
}

TEST_F(ManagedClientCommand, FindsNodeForCodexOnlyInAbsoluteSearchPathElements) {
    const std::string codex =
        plan("codex", root_ + "/hosts/codex/config.toml", home() + "/.agents/skills/nimbra",
             R"("pendingRecovery":false,"hookRuntimeAvailable":false)");
    expect({{{"install", "--host", "codex", "--dry-run"}, 0, codex, ""}});

    // A node in the working directory, reachable only through "." or an empty element.
    const std::string work = root_ + "/work";
    writeExecutable(work + "/node");
    writeExecutable(work + "/bin/node");
    auto env = env_;
    env["PATH"] = ".::bin:" + root_ + "/bin";
    testing::Program inWork("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", work, binary(), "install", "--host", "codex", "--dry-run"}, env);
    auto relative = inWork.finish();
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_EQ(relative.out, codex);

    writeExecutable(root_ + "/bin/node");
    expect({{{"install", "--host", "codex", "--dry-run"}, 0,
             plan("codex", root_ + "/hosts/codex/config.toml", home() + "/.agents/skills/nimbra",
                  R"("pendingRecovery":false,"hookRuntimeAvailable":true)"),
             ""},
            {{"install", "--host", "codex", "--dry-run", "--node", root_ + "/missing"}, 0, codex, ""}});
}

TEST_F(ManagedClientCommand, PlansFromTheRecordAJournalOrRefusesAnotherInstallation) {
    const std::string hosts = clientRoot() + "/hosts";
    const std::string cursorConfig = home() + "/.cursor/mcp.json";
    // An interrupted first installation: only the journal exists.
    writeText(hosts + "/cursor.json.pending", "{}");
    const std::string recover =
        R"({"action":"recover","host":"cursor","hostConfigPath":")" + cursorConfig + R"(","skillPath":")" + home() +
        R"(/.cursor/skills/nimbra","dataDirectory":")" + home() + R"(/.nimbra","pendingRecovery":true})" "\n";
    expect({{{"install", "--host", "cursor", "--dry-run"}, 0, recover, ""}});
    auto human = testing::onTerminal(binary(), {"install", "--host", "cursor", "--dry-run"}, env_);
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_EQ(human.out, "已完成安装检查，尚未应用更改。 发现需要恢复的上次安装操作。\n");
    fs::remove(hosts + "/cursor.json.pending");

    // A second install takes the recorded data directory and executables but
    // installs the running release; repair reinstalls the recorded release.
    writeText(hosts + "/cursor.json",
              R"({"version":1,"host":"cursor","dataDirectory":")" + root_ + R"(/recorded","localOnly":true,)"
              R"("hostConfigPath":")" + cursorConfig + R"(/","releaseDirectory":")" + packageRoot_ + R"(/release"})");
    const std::string again =
        R"({"action":"update-or-repair","host":"cursor","hostConfigPath":")" + cursorConfig + R"(","skillPath":")" +
        home() + R"(/.cursor/skills/nimbra","dataDirectory":")" + root_ + R"(/recorded","previousRelease":")" +
        packageRoot_ + R"(/release","pendingRecovery":false})" "\n";
    expect({{{"install", "--host", "cursor", "--dry-run"}, 0, again, ""},
            {{"repair", "--host", "cursor", "--dry-run"}, 0, again, ""}});
    auto humanPlan = testing::onTerminal(binary(), {"repair", "--host", "cursor", "--dry-run"}, env_);
    EXPECT_EQ(humanPlan.out, "已完成安装检查，尚未应用更改。\n");

    // The plain record belongs to Cursor: Claude Code's record is its own.
    writeText(hosts + "/claude-code.json", R"({"version":1,"host":"cursor","hostConfigPath":"/x"})");
    // A keyed record of another configuration file, a custom record of another format.
    writeText(hosts + "/custom.json", R"({"version":1,"host":"custom","configFormat":"json-servers","dataDirectory":"/d",)"
                                      R"("localOnly":true,"hostConfigPath":")" + root_ + R"(/c.json","releaseDirectory":"/r"})");
    expect({
        {{"install", "--host", "claude-code", "--dry-run"}, 1, "", "setup_host_config_conflict"},
        {{"install", "--mcp-config", root_ + "/c.json", "--skill-dir", root_ + "/s", "--mcp-format", "json-mcpServers",
          "--dry-run"},
         1, "", "setup_existing_installation_conflict"},
    });
    writeText(hosts + "/cursor.json", "{");
    expect({{{"install", "--host", "cursor", "--dry-run"}, 1, "", "internal_error"}});
}

TEST_F(ManagedClientCommand, RepairIfNeededAnswersFromTheOpenCodeInstallation) {
    // A release copy with the OpenCode plugin implementations, installed in
    // the second layout into the private OpenCode directory, and its record.
    const std::string release = root_ + "/release";
    fs::copy(packageRoot_ + "/release", release, fs::copy_options::recursive);
    for (const char* name : {"opencode.js", "opencode-v2.js", "opencode-v2-server.js"})
        writeText(release + "/" + name, "export default {};\n");
    const std::string directory = root_ + "/hosts/opencode";
    native::HostConfigurationInput input;
    input.openCodeLayout = "v2";
    input.localOnly = true;
    input.packageDirectory = release;
    input.dataDirectory = root_ + "/data";
    const Context ctx = Context::background();
    auto plan = native::PreviewOpenCodeConfiguration(ctx, directory, input);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    ASSERT_TRUE(native::InstallOpenCodeConfigurationReviewed(ctx, &*plan, true).has_value());
    native::ManagedNativeRecord record;
    record.host = "opencode";
    record.openCodeLayout = "v2";
    record.openCodeVersion = "2.0.1";
    record.dataDirectory = input.dataDirectory;
    record.localOnly = true;
    record.hostConfigPath = directory;
    record.releaseDirectory = release;
    record.managedSpec = **native::managedOpenCodeSpec(record);
    fs::create_directories(clientRoot() + "/hosts");
    ASSERT_TRUE(native::writeNewManagedRecord(*native::managedRecordPath(clientRoot(), "opencode", directory), record)
                    .has_value());

    expect({{{"repair", "--host", "opencode", "--if-needed"}, 0,
             R"({"action":"repair","host":"opencode","alreadyReady":true})" "\n", ""}});
    // The plugin module gone: not ready, so the repair applies, keeping the
    // identity, which this data directory does not have yet.
    fs::remove(directory + "/nimbra-native/tui.js");
    expect({{{"repair", "--host", "opencode", "--if-needed"}, 1, "", "native_update_identity_missing"}});
    // A person's module in its place: refused before any repair.
    writeText(directory + "/nimbra-native/tui.js", "// mine\n");
    expect({{{"repair", "--host", "opencode", "--if-needed"}, 1, "", "setup_host_config_changed"}});
}

TEST_F(ManagedClientCommand, UninstallDryRunNamesTheHostFileAndKeepsData) {
    expect({
        {{"uninstall", "--host", "cursor", "--dry-run"}, 0,
         R"({"action":"uninstall","host":"cursor","installRoot":")" + clientRoot() + R"(","hostConfigPath":")" + home() +
             R"(/.cursor/mcp.json","dataPreserved":true})" "\n",
         ""},
        {{"uninstall", "--host", "workbuddy", "--dry-run"}, 1, "", "setup_host_user_scope_unsupported"},
    });
    // A relative client root is taken against the working directory.
    testing::Program inRoot("/bin/sh", {"-c", "cd \"$0\" && exec \"$@\"", root_, binary(), "uninstall", "--skill-dir",
                                        "/s", "--dry-run", "--install-root", "client"},
                            env_);
    auto relative = inRoot.finish();
    EXPECT_EQ(relative.exitCode, 0) << relative.err;
    EXPECT_EQ(relative.out, R"({"action":"uninstall","host":"custom","installRoot":")" + root_ +
                                R"(/client","hostConfigPath":"","dataPreserved":true})" "\n");

    // Without XDG_DATA_HOME the client root follows the home option.
    auto env = env_;
    env.erase("XDG_DATA_HOME");
    testing::Program p(binary(), {"uninstall", "--host", "codex", "--home", "/tmp/h", "--dry-run"}, env);
    auto f = p.finish();
    EXPECT_EQ(f.exitCode, 0) << f.err;
    EXPECT_EQ(f.out, R"({"action":"uninstall","host":"codex","installRoot":"/tmp/h/.local/share/nimbra/client",)"
                     R"("hostConfigPath":")" + root_ + R"(/hosts/codex/config.toml","dataPreserved":true})" "\n");
    auto human = testing::onTerminal(binary(), {"uninstall", "--host", "cursor", "--dry-run"}, env_);
    EXPECT_EQ(human.out, "已完成移除检查，尚未应用更改。\n");
}

TEST_F(ManagedClientCommand, SeveralDetectedHostsAskForAChoice) {
    const std::map<std::string, std::string> two = {{"CLAUDECODE", "1"}, {"CODEX_THREAD_ID", "t"}};
    expect({
        {{"install", "--dry-run"}, 1, R"({"detectedHosts":["claude-code","codex"],"requiresHostSelection":true})" "\n",
         "setup_host_required", two},
        {{"uninstall", "--dry-run"}, 1, R"({"detectedHosts":["claude-code","codex"],"requiresHostSelection":true})" "\n",
         "setup_host_required", two},
        {{"uninstall", "--dry-run"}, 0,
         R"({"action":"uninstall","host":"codex","installRoot":")" + clientRoot() + R"(","hostConfigPath":")" + root_ +
             R"(/hosts/codex/config.toml","dataPreserved":true})" "\n",
         "", {{"CODEX_THREAD_ID", "t"}}},
        {{"install", "--dry-run", "--host", "cursor"}, 0,
         plan("cursor", home() + "/.cursor/mcp.json", home() + "/.cursor/skills/nimbra"), "", two},
    });
}

}  // namespace
}  // namespace nimbra::cli
