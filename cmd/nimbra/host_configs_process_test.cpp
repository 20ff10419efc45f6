// "nimbra host-configs" through the built executable of a packaged build, for
// a new user whose home, XDG directories and host variables are private.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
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

constexpr const char* kPython = "/usr/bin/python3";

// The build directory of the executable under test.

class HostConfigsCommand : public ::testing::Test {
protected:
    HostConfigsCommand() {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-host-configs-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/bin");
        env_ = {{"HOME", root_ + "/home"},
                {"XDG_CONFIG_HOME", root_ + "/xdg/config"},
                {"XDG_DATA_HOME", root_ + "/xdg/data"},
                {"XDG_CACHE_HOME", root_ + "/xdg/cache"},
                {"XDG_STATE_HOME", root_ + "/xdg/state"},
                {"CODEX_HOME", root_ + "/hosts/codex"},
                {"COPILOT_HOME", root_ + "/hosts/copilot"},
                {"HERMES_HOME", root_ + "/hosts/hermes"},
                {"DSH_HOME", root_ + "/hosts/dsh"},
                {"NIMBRA_VSCODE_PROFILE_DIR", root_ + "/hosts/vscode"},
                {"PATH", root_ + "/bin"},
                {"LANG", "C.UTF-8"}};
        // A packaged build, as a new user downloads it.
        package_ = root_ + "/release";
        auto packaged = testing::packageRelease(package_, "1.2.3", root_ + "/home");
        EXPECT_EQ(packaged.exitCode, 0) << packaged.err;
        binary_ = package_ + "/nimbra";
        // A configuration file in a directory whose name needs escaping everywhere.
        odd_ = root_ + "/c\"o&<n>f 配置\x7f";
        config_ = odd_ + "/nimbra.json";
        writeText(config_, R"({"version":2,"endpoint":"https://api.example","website":"https://www.example",)"
                           R"("dataDirectory":")" + root_ + R"(/configured-data","trustedKeys":{}})");
    }
    ~HostConfigsCommand() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    testing::Finished nimbra(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"host-configs"};
        all.insert(all.end(), args.begin(), args.end());
        testing::Program p(binary_, all, env_);
        return p.finish();
    }
    // A successful run: exit 0, nothing on standard error, one JSON line.
    protocol::Value succeed(const std::vector<std::string>& args) {
        auto f = nimbra(args);
        EXPECT_EQ(f.exitCode, 0) << f.err;
        EXPECT_EQ(f.err, "");
        EXPECT_TRUE(f.out.ends_with("}\n"));
        EXPECT_EQ(f.out.find('\n'), f.out.size() - 1);
        auto value = protocol::Parse(f.out);
        EXPECT_TRUE(value) << f.out;
        return value ? *value : protocol::Value();
    }
    void fakeOpenCode(const std::string& body) {
        writeText(root_ + "/bin/opencode", "#!/bin/sh\n" + body + "\n");
        ::chmod((root_ + "/bin/opencode").c_str(), 0755);
    }
    // Every output's digest as sha256sum computes it.
    void expectDigests(const protocol::Value& manifest) {
        const std::string destination = *manifest.findString("destination");
        std::vector<std::string> names, files;
        for (const auto& [name, _] : manifest.find("outputs")->object()) {
            names.push_back(name);
            files.push_back(destination + "/" + name);
        }
        testing::Program sum("/usr/bin/sha256sum", files, {{"LANG", "C"}});
        auto summed = sum.finish();
        ASSERT_EQ(summed.exitCode, 0) << summed.err;
        std::istringstream lines(summed.out);
        for (const auto& name : names) {
            std::string line;
            std::getline(lines, line);
            EXPECT_EQ(line.substr(0, 64), manifest.find("outputs")->find(name)->string()) << name;
        }
    }
    // The fragments as the hosts' own readers see them: python's json, tomllib and yaml.
    void expectFragmentsRead(const std::string& destination, const std::vector<std::string>& args,
                             const std::string& configPath) {
        static const std::string kCheck = R"PY(
import json, os, sys, tomllib, yaml
out, command, args, config = sys.argv[1], sys.argv[2], json.loads(sys.argv[3]), sys.argv[4]
env = {"NIMBRA_NATIVE_CONFIG": config} if config else {}
for base, _, files in os.walk(out):
    for name in files:
        path = os.path.join(base, name)
        if name.endswith('.json'):
            json.load(open(path, encoding='utf-8'))
toml = tomllib.load(open(os.path.join(out, 'codex/config.fragment.toml'), 'rb'))['mcp_servers']['nimbra']
assert toml['command'] == command and toml['args'] == args, toml
assert toml.get('env', {}) == env, toml
y = yaml.safe_load(open(os.path.join(out, 'hermes/config.fragment.yaml'), encoding='utf-8'))['mcp_servers']['nimbra']
assert y['command'] == command and y['args'] == args and y.get('env', {}) == env, y
entry = json.load(open(os.path.join(out, 'cursor/.cursor/mcp.json'), encoding='utf-8'))['mcpServers']['nimbra']
assert entry == {'type': 'stdio', 'command': command, 'args': args, 'env': env}, entry
print('ok')
)PY";
        std::string argsJSON;
        protocol::Array array;
        for (const auto& a : args) array.emplace_back(a);
        ASSERT_TRUE(protocol::appendValue(argsJSON, protocol::Value(array)));
        testing::Program check(kPython, {"-c", kCheck, destination, binary_, argsJSON, configPath},
                               {{"LANG", "C.UTF-8"}});
        auto f = check.finish();
        EXPECT_EQ(f.out, "ok\n") << f.err;
        EXPECT_EQ(f.exitCode, 0);
    }

    std::string root_, package_, binary_, odd_, config_;
    std::map<std::string, std::string> env_;
};

TEST_F(HostConfigsCommand, RefusesArgumentsAndInputsBeforeWritingAnything) {
    const std::string out = root_ + "/out";
    struct Case {
        std::vector<std::string> args;
        std::string code;
    };
    const std::vector<Case> cases = {
        {{}, "native_arguments_invalid"},
        {{out}, "native_arguments_invalid"},
        {{"--local-only", out}, "native_arguments_invalid"},
        {{out, "--local-only", "--json"}, "native_arguments_invalid"},
        {{config_, out, "--data-dir", "/d"}, "native_arguments_invalid"},
        {{config_, out, "left", "over"}, "native_arguments_invalid"},
        {{config_, out, "--hosts"}, "native_arguments_invalid"},
        {{out, "--local-only", "--hosts", "codex, cursor"}, "setup_host_invalid"},
        {{out, "--local-only", "--hosts="}, "setup_host_invalid"},
        {{out, "--local-only", "--hosts", "codex,,cursor"}, "setup_host_invalid"},
        {{out, "--local-only", "--hosts", "codex,codex"}, "setup_host_invalid"},
        {{config_, out, "--local-only=true"}, "setup_configuration_conflict"},
        {{"relative.json", out, "--hosts", "opencode"}, "native_configuration_path_required"},
        {{"relative.json", out, "--hosts", "codex,cursor"}, "setup_path_invalid"},
        {{config_, "relative-out"}, "setup_path_invalid"},
        {{config_, out, "--package-dir", root_}, "setup_package_invalid"},
        {{root_ + "/absent.json", out}, "internal_error"},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += " " + a;
        auto f = nimbra(c.args);
        EXPECT_EQ(f.exitCode, 1) << shown;
        EXPECT_EQ(f.out, "") << shown;
        EXPECT_TRUE(RE2::FullMatch(f.err, failedLine(c.code))) << shown << "\n" << f.err;
    }
    // The entry at fault is named: the first that is no host, else a repeat.
    for (const auto& [hosts, named] : std::vector<std::pair<std::string, std::string>>{
             {"codex, cursor", " cursor"}, {"codex,claude", "claude"}, {"codex,codex", "codex"}}) {
        auto f = nimbra({out, "--local-only", "--hosts", hosts});
        EXPECT_TRUE(RE2::PartialMatch(f.err, "code=setup_host_invalid error=\"argument at fault: " + named + "\"\n$"))
            << f.err;
        EXPECT_EQ(f.err.find("valid host ids: opencode, ") != std::string::npos, named != "codex") << f.err;
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(root_ + "/home/.nimbra"));

    // An existing output directory stays as it was.
    fs::create_directories(out);
    auto existing = nimbra({config_, out});
    EXPECT_EQ(existing.exitCode, 1);
    EXPECT_TRUE(fs::is_empty(out));
}

TEST_F(HostConfigsCommand, ANewUserGetsALocalOnlyPackageOfTheNineDefaultHosts) {
    auto manifest = succeed({root_ + "/out", "--local-only"});
    EXPECT_EQ(*manifest.findString("destination"), root_ + "/out");
    EXPECT_EQ(*manifest.findString("packageDirectory"), package_);
    EXPECT_EQ(manifest.find("hostCount")->number().text, "9");
    EXPECT_EQ(*manifest.find("localOnly"), protocol::Value(true));
    EXPECT_TRUE(RE2::FullMatch(*manifest.findString("generatedAt"), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"));
    EXPECT_FALSE(fs::exists(root_ + "/out/opencode"));
    expectDigests(manifest);
    const std::string data = root_ + "/home/.nimbra";
    expectFragmentsRead(root_ + "/out", {"integration-mcp", "--data-dir", data}, "");
    // The package refers to the packaged executable; the person's hosts are untouched.
    EXPECT_EQ(slurp(root_ + "/out/INSTALL.md"), slurp(package_ + "/HOSTS.md"));
    EXPECT_FALSE(fs::exists(root_ + "/hosts"));
    EXPECT_FALSE(fs::exists(data));

    // The data directory: the flag made absolute, else NIMBRA_DATA_DIR.
    char cwd[PATH_MAX];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    auto flagged = succeed({root_ + "/out2", "--local-only", "--data-dir", "rel/data", "--hosts", "cursor"});
    EXPECT_EQ(*flagged.find("hosts"), *protocol::Parse(R"(["cursor"])"));
    auto cursor = protocol::Parse(slurp(root_ + "/out2/cursor/.cursor/mcp.json"));
    EXPECT_EQ(cursor->find("mcpServers")->find("nimbra")->find("args")->array()[2],
              protocol::Value(std::string(cwd) + "/rel/data"));
    // Local-only with OpenCode: the layout is detected, no configuration is read.
    fakeOpenCode("echo 'opencode v2.3.4'");
    auto opencode = succeed({root_ + "/out-oc", "--local-only", "--hosts", "opencode"});
    EXPECT_EQ(*opencode.findString("publicConfigPath"), "");
    EXPECT_TRUE(fs::exists(root_ + "/out-oc/opencode/nimbra-native/server.js"));
    const std::string server = slurp(root_ + "/out-oc/opencode/nimbra-native/server.js");
    EXPECT_NE(server.find("{\"configPath\":\"\",\"dataDirectory\":\"" + data + "\",\"executable\":\"" + binary_ +
                          "\"}"),
              std::string::npos)
        << server;
    env_["NIMBRA_DATA_DIR"] = root_ + "/env-data";
    succeed({root_ + "/out3", "--hosts", "cursor", "--local-only"});
    cursor = protocol::Parse(slurp(root_ + "/out3/cursor/.cursor/mcp.json"));
    EXPECT_EQ(cursor->find("mcpServers")->find("nimbra")->find("args")->array()[2],
              protocol::Value(root_ + "/env-data"));
}

TEST_F(HostConfigsCommand, AllTenHostsWithTheOpenCodeLayoutOfTheInstalledProgram) {
    const std::string all =
        "deepseek-harness,hermes,trae-desktop,workbuddy,cursor,codex,github-copilot-cli,github-copilot,claude-code,"
        "opencode";
    struct Case {
        std::string name, opencode, layout;
    };
    // Without a usable version OpenCode 1.x is assumed.
    writeText(root_ + "/xdg/config/opencode/opencode.json", "// mine\n{\"mcp\": {\"other\": {},},}\n");
    const std::vector<Case> cases = {
        {"one", "echo 'opencode 1.4.2'", "v1"},
        {"two", "echo 2.0.0", "v2"},
        {"failing", "echo 2.0.0; exit 3", "v1"},
    };
    for (const auto& c : cases) {
        fakeOpenCode(c.opencode);
        const std::string out = root_ + "/out-" + c.name;
        auto manifest = succeed({config_, out, "--hosts", all});
        EXPECT_EQ(manifest.find("hostCount")->number().text, "10") << c.name;
        EXPECT_EQ(*manifest.findString("publicConfigPath"), config_);
        EXPECT_EQ(manifest.find("hosts")->array().back(), protocol::Value("opencode"));
        expectDigests(manifest);
        expectFragmentsRead(out, {"native"}, config_);
        auto opencode = protocol::Parse(slurp(out + "/opencode/opencode.json"));
        ASSERT_TRUE(opencode) << c.name;
        if (c.layout == "v1") {
            EXPECT_FALSE(fs::exists(out + "/opencode/tui.json")) << c.name;
            EXPECT_NE(opencode->find("mcp")->find("nimbra"), nullptr) << c.name;
            EXPECT_NE(opencode->find("plugin"), nullptr) << c.name;
        } else {
            EXPECT_TRUE(fs::exists(out + "/opencode/nimbra-native/server.js")) << c.name;
            EXPECT_NE(opencode->find("mcp")->find("servers"), nullptr) << c.name;
        }
        // The data directory and endpoint of the configuration reach the plugin.
        const std::string plugin =
            slurp(out + (c.layout == "v1" ? "/opencode/nimbra.tui.mjs" : "/opencode/nimbra-native/tui.js"));
        EXPECT_NE(plugin.find("\"dataDirectory\":\"" + root_ + "/configured-data\""), std::string::npos) << plugin;
        EXPECT_NE(plugin.find("\"endpoint\":\"https://api.example\""), std::string::npos) << plugin;
        EXPECT_NE(plugin.find("\"backend\":\"cpp\""), std::string::npos) << plugin;
    }
    // The person's OpenCode configuration was only read.
    EXPECT_EQ(slurp(root_ + "/xdg/config/opencode/opencode.json"), "// mine\n{\"mcp\": {\"other\": {},},}\n");
}

}  // namespace
}  // namespace nimbra::cli
