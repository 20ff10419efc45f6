// The YAML hosts' installation steps: skill, Hermes plugin directory and
// configuration published together and rolled back together, their removal,
// and the state checks recovery relies on.
#include "native/installation/installation_yaml_hosts.h"

#include <filesystem>

#include "native/host/host_configuration_yaml.h"
#include "native/installation/installation_state.h"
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

class YamlHosts : public InstallationTest {
protected:
    void SetUp() override {
        InstallationTest::SetUp();
        for (const char* name : {"HERMES_HOME", "DSH_HOME", "DSH_PROFILE", "DSH_PROFILE_DIR"}) {
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, (dir_ / name).c_str(), 1);
        }
        writeFile(release() + "/skills/nimbra/SKILL.md", "# Nimbra\n");
        writeFile(release() + "/host-adapters/hermes/__init__.py", "def register(ctx): pass\n");
        writeFile(release() + "/host-adapters/hermes/plugin.yaml", "name: nimbra-work\n");
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
        InstallationTest::TearDown();
    }
    std::string release() const { return dir_ / "client/releases/release-1"; }

    ManagedNativeRecord record(const std::string& host) const {
        ManagedNativeRecord r;
        r.host = host;
        r.localOnly = true;
        r.dataDirectory = dir_ / "data";
        r.releaseDirectory = release();
        if (host == "hermes") {
            r.hostConfigPath = dir_ / "HERMES_HOME/config.yaml";
            r.skillPath = dir_ / "HERMES_HOME/skills/nimbra";
            r.managedPluginPath = dir_ / "HERMES_HOME/plugins/nimbra-work";
            r.managedSpec = *protocol::Parse(R"({"mcp":{"args":["native"],"command":"/r/nimbra"},)"
                                             R"("settings":{"config":"/c.json","executable":"/r/nimbra"}})");
        } else {
            r.hostConfigPath = dir_ / "DSH_PROFILE_DIR/cordis.patch.yml";
            r.skillPath = dir_ / "DSH_HOME/skills/nimbra";
            r.managedSpec = *protocol::Parse(R"({"insert":[{"id":"mcp-nimbra","name":"c","config":{}}]})");
        }
        return r;
    }

    TempDir dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(YamlHosts, HermesInstallsAndRemovesSkillPluginAndEntries) {
    const ManagedNativeRecord target = record("hermes");
    const std::string person = "# 我的 Hermes 配置\nmodel: m # 模型\nplugins:\n  enabled: [a]\n";
    writeFile(target.hostConfigPath, person);
    EXPECT_TRUE(*managedYamlStateEmpty(target));
    auto applied = applyManagedHermes(ctx(), target, std::nullopt);
    ASSERT_TRUE(applied) << applied.error().text();
    EXPECT_EQ(readFile(target.managedPluginPath + "/plugin.yaml"), "name: nimbra-work\n");
    EXPECT_TRUE(fs::exists(target.skillPath + "/SKILL.md"));
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), target));
    EXPECT_FALSE(*managedYamlStateEmpty(target));
    EXPECT_NE(readFile(target.hostConfigPath).find("# 模型"), std::string::npos);

    // Hermes compiles the plugin where it lies; the copy is still the system's.
    writeFile(target.managedPluginPath + "/__pycache__/__init__.cpython-312.pyc", "bytecode");
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), target));
    // A second apply over the same release changes nothing.
    ASSERT_TRUE(applyManagedHermes(ctx(), target, target));

    auto removed = uninstallManagedHermes(ctx(), target, false);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(fs::exists(target.managedPluginPath));
    EXPECT_FALSE(fs::exists(target.skillPath));
    EXPECT_FALSE(*hermesHoldsEntries(target.hostConfigPath));
    EXPECT_NE(readFile(target.hostConfigPath).find("# 我的 Hermes 配置\nmodel: m # 模型\n"), std::string::npos);
    EXPECT_TRUE(*managedYamlStateEmpty(target));
}

TEST_F(YamlHosts, HermesRefusedFirstInstallRollsBackAndStaysRecoverable) {
    const ManagedNativeRecord target = record("hermes");
    const std::string person = "plugins:\n  disabled: [nimbra-work] # 暂时关闭\n";
    writeFile(target.hostConfigPath, person);
    auto applied = applyManagedHermes(ctx(), target, std::nullopt);
    ASSERT_FALSE(applied);
    EXPECT_EQ(code(applied.error()), "setup_host_config_conflict");
    EXPECT_EQ(readFile(target.hostConfigPath), person);
    EXPECT_FALSE(fs::exists(target.managedPluginPath));
    EXPECT_FALSE(fs::exists(target.skillPath));
    // Nothing of the system is there, so recovery may start over.
    EXPECT_TRUE(*managedNativeStateEmpty(ctx(), target));

    writeFile(target.hostConfigPath, "plugins:\n  disabled: [] # 暂时关闭\n");
    ASSERT_TRUE(applyManagedHermes(ctx(), target, std::nullopt));
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), target));
}

TEST_F(YamlHosts, HermesRemovalRefusesAPluginThePersonChanged) {
    const ManagedNativeRecord target = record("hermes");
    ASSERT_TRUE(applyManagedHermes(ctx(), target, std::nullopt));
    writeFile(target.managedPluginPath + "/mine.py", "x = 1\n");
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), target));
    auto removed = uninstallManagedHermes(ctx(), target, false);
    ASSERT_FALSE(removed);
    EXPECT_EQ(code(removed.error()), "setup_skill_conflict");
    EXPECT_TRUE(*hermesHoldsEntries(target.hostConfigPath));
    EXPECT_TRUE(fs::exists(target.skillPath));

    ManagedNativeRecord relative = target;
    relative.managedPluginPath = "plugins/nimbra-work";
    EXPECT_EQ(code(uninstallManagedHermes(ctx(), relative, false).error()), "setup_path_invalid");
    ManagedNativeRecord noSpec = target;
    noSpec.managedSpec = protocol::Value("x");
    EXPECT_EQ(code(uninstallManagedHermes(ctx(), noSpec, false).error()), "setup_host_config_changed");
    EXPECT_FALSE(*managedNativeStateMatches(ctx(), noSpec));
}

TEST_F(YamlHosts, DeepSeekHarnessPatchesAndRemovesItsOperation) {
    const ManagedNativeRecord target = record("deepseek-harness");
    const std::string person = "# 补丁\n- remove: [old]\n";
    writeFile(target.hostConfigPath, person);
    ASSERT_TRUE(applyManagedDsh(ctx(), target, std::nullopt));
    EXPECT_TRUE(*managedNativeStateMatches(ctx(), target));
    EXPECT_FALSE(*managedNativeStateEmpty(ctx(), target));
    ASSERT_TRUE(uninstallManagedDsh(ctx(), target, false));
    EXPECT_EQ(readFile(target.hostConfigPath), person);
    EXPECT_FALSE(fs::exists(target.skillPath));
    EXPECT_TRUE(*managedNativeStateEmpty(ctx(), target));

    writeFile(target.hostConfigPath, "insert: []\n");
    auto refused = applyManagedDsh(ctx(), target, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(code(refused.error()), "setup_host_config_conflict");
    EXPECT_FALSE(fs::exists(target.skillPath));
}

}  // namespace
}  // namespace nimbra::native
