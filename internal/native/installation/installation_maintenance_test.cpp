// Completing an installation input from its record, and its plan.
#include "native/installation/installation_maintenance.h"

#include <filesystem>

#include "native/installation/installation.h"
#include "native/installation/installation_test_support.h"

namespace nimbra::native {
namespace {

namespace fs = std::filesystem;
using namespace test;

std::string code(const fault::Error& e) { return std::string(e.code()); }

class MaintenanceTest : public InstallationTest {
protected:
    MaintenanceTest() {
        release_.standard();
        fs::create_directories(home());
    }
    std::string home() const { return release_.root() + "/home"; }
    std::string config() const { return release_.root() + "/nimbra.json"; }
    void configuration(const std::string& dataDirectory) const {
        writeFile(config(), R"({"version":2,"endpoint":"https://api.example","website":"https://www.example",)"
                            R"("dataDirectory":")" + dataDirectory + R"(","trustedKeys":{}})");
    }

    ManagedNativeInstallationInput input(const std::string& host) const {
        ManagedNativeInstallationInput in;
        in.host = host;
        in.home = home();
        in.environment = {{"PATH", release_.root() + "/bin"}, {"CODEX_HOME", home() + "/.codex"}};
        in.packageDirectory = release_.package();
        in.installRoot = release_.client();
        in.dataDirectory = release_.data();
        in.localOnly = true;
        return in;
    }
    // A record at hosts/<name>.
    void record(const std::string& name, ManagedNativeRecord r) const {
        writeFile(release_.hosts() + "/" + name, *managedRecordText(r));
    }
    ManagedNativeRecord cursorRecord() const {
        ManagedNativeRecord r;
        r.host = "cursor";
        r.dataDirectory = "/recorded/data";
        r.configPath = config();
        r.endpoint = "https://api.example";
        r.pendingWebsite = "https://www.example";
        r.hostConfigPath = home() + "/.cursor/mcp.json";
        r.skillPath = home() + "/.cursor/skills/nimbra";
        r.releaseDirectory = release_.client() + "/releases/release-1";
        r.nodeExecutable = "/recorded/node";
        r.hostExecutable = "/recorded/cursor";
        return r;
    }

    ReleaseFixture release_;
};

TEST_F(MaintenanceTest, ResolveFillsWhatWasNotSuppliedFromTheRecord) {
    EXPECT_EQ(code(ResolveManagedNativeMaintenance(input("cursor"), {}).error()), "setup_installation_missing");
    EXPECT_EQ(code(ResolveManagedNativeMaintenance(input("workbuddy"), {}).error()), "setup_path_invalid");
    auto relative = input("cursor");
    relative.installRoot = "client";
    EXPECT_EQ(code(ResolveManagedNativeMaintenance(relative, {}).error()), "setup_path_invalid");

    record("cursor.json", cursorRecord());
    auto all = *ResolveManagedNativeMaintenance(input("cursor"), {});
    EXPECT_EQ(all.dataDirectory, "/recorded/data");
    EXPECT_EQ(all.configPath, config());
    EXPECT_FALSE(all.localOnly);
    EXPECT_EQ(all.endpoint, "https://api.example");
    EXPECT_EQ(all.pendingWebsite, "https://www.example");
    EXPECT_EQ(all.nodeExecutable, "/recorded/node");
    EXPECT_EQ(all.hostExecutable, "/recorded/cursor");
    EXPECT_EQ(all.packageDirectory, release_.client() + "/releases/release-1");

    auto given = input("cursor");
    given.nodeExecutable = "/mine/node";
    auto kept = *ResolveManagedNativeMaintenance(given, {"data-dir", "local-only", "node", "host-executable", "package-dir"});
    EXPECT_EQ(kept.dataDirectory, release_.data());
    EXPECT_TRUE(kept.localOnly);
    EXPECT_EQ(kept.configPath, "");
    EXPECT_EQ(kept.nodeExecutable, "/mine/node");
    EXPECT_EQ(kept.hostExecutable, "");
    EXPECT_EQ(kept.packageDirectory, release_.package());
    EXPECT_EQ(kept.pendingWebsite, "https://www.example");

    // config alone: the data directory is the configuration's.
    configuration("/configured/data");
    auto configured = input("cursor");
    configured.configPath = config();
    configured.localOnly = false;
    EXPECT_EQ(ResolveManagedNativeMaintenance(configured, {"config"})->dataDirectory, "/configured/data");

    // A record of another version or host is no installation.
    auto other = cursorRecord();
    other.version = 2;
    record("cursor.json", other);
    EXPECT_EQ(code(ResolveManagedNativeMaintenance(input("cursor"), {}).error()), "setup_installation_missing");
}

TEST_F(MaintenanceTest, ResolveFallsBackToThePlainRecordAndFillsTheCustomHost) {
    auto custom = cursorRecord();
    custom.host = "custom";
    custom.configFormat = "json-servers";
    custom.hostConfigPath = home() + "/custom/mcp.json";
    custom.skillPath = home() + "/custom/skill";
    record("custom.json", custom);
    auto filled = *ResolveManagedNativeMaintenance(input("custom"), {});
    EXPECT_EQ(filled.userMCPPath, custom.hostConfigPath);
    EXPECT_EQ(filled.userSkillPath, custom.skillPath);
    EXPECT_EQ(filled.userMCPFormat, "json-servers");

    // Another configuration file has no keyed record: the plain one is used,
    // but its custom paths are not taken over.
    auto elsewhere = input("custom");
    elsewhere.userMCPPath = home() + "/other/mcp.json";
    auto fallback = *ResolveManagedNativeMaintenance(elsewhere, {});
    EXPECT_EQ(fallback.userMCPPath, home() + "/other/mcp.json");
    EXPECT_EQ(fallback.userSkillPath, "");
    EXPECT_EQ(fallback.dataDirectory, "/recorded/data");
}

TEST_F(MaintenanceTest, PreviewChecksTheConnectionAndTheInput) {
    struct Case {
        std::function<void(ManagedNativeInstallationInput&)> edit;
        std::string want;
    };
    configuration(release_.data() + "/./");
    const std::vector<Case> cases = {
        {[](auto&) {}, ""},
        {[&](auto& in) { in.configPath = config(); }, "setup_configuration_conflict"},
        {[](auto& in) { in.endpoint = "https://api.example"; }, "setup_configuration_conflict"},
        {[&](auto& in) { in.localOnly = false, in.configPath = config(); }, ""},
        {[&](auto& in) { in.localOnly = false, in.configPath = "nimbra.json"; }, "setup_path_invalid"},
        {[&](auto& in) { in.localOnly = false, in.configPath = config(), in.dataDirectory = "/other"; },
         "setup_configuration_conflict"},
        {[](auto& in) { in.subjectType = "robot"; }, "setup_subject_type_invalid"},
        {[](auto& in) { in.pendingWebsite = "http://www.example"; }, "setup_website_invalid"},
        {[](auto& in) { in.home = "home"; }, "setup_path_invalid"},
        {[](auto& in) { in.dataDirectory = ""; }, "setup_path_invalid"},
        {[&](auto& in) { in.packageDirectory = release_.root(); }, "setup_package_invalid"},
        {[](auto& in) { in.host = "custom"; }, "setup_path_invalid"},
        {[&](auto& in) { in.host = "custom", in.userMCPPath = home() + "/c.json", in.userSkillPath = home() + "/s"; },
         "setup_path_invalid"},
        {[&](auto& in) {
             in.host = "custom", in.userMCPPath = home() + "/c.json", in.userSkillPath = home() + "/s",
             in.userMCPFormat = "toml-mcp_servers";
         },
         ""},
        {[](auto& in) { in.host = "workbuddy"; }, "setup_host_user_scope_unsupported"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto in = input("cursor");
        cases[i].edit(in);
        auto plan = PreviewManagedNativeInstallation(Context::background(), in);
        EXPECT_EQ(plan ? std::string() : code(plan.error()), cases[i].want) << "case " << i;
        if (plan && !in.localOnly) {
            EXPECT_EQ(plan->input.endpoint, "https://api.example");
            EXPECT_EQ(plan->input.subjectType, "person");
        }
    }
}

TEST_F(MaintenanceTest, PreviewFindsTheSameInstallationAJournalOrAConflict) {
    auto first = *PreviewManagedNativeInstallation(Context::background(), input("cursor"));
    EXPECT_EQ(first.action, "install");
    EXPECT_EQ(first.recordPath, release_.hosts() + "/cursor.json");
    EXPECT_EQ(*protocol::Encode(first),
              R"({"action":"install","host":"cursor","hostConfigPath":")" + home() +
                  R"(/.cursor/mcp.json","skillPath":")" + home() + R"(/.cursor/skills/nimbra","dataDirectory":")" +
                  release_.data() + R"(","pendingRecovery":false})");

    // A journal beside a missing record.
    writeFile(release_.hosts() + "/cursor.json.pending", "{}");
    auto recover = *PreviewManagedNativeInstallation(Context::background(), input("cursor"));
    EXPECT_EQ(recover.action, "recover");
    EXPECT_TRUE(recover.pendingRecovery);
    EXPECT_FALSE(recover.prior);

    auto same = cursorRecord();
    same.hostConfigPath += "/";
    record("cursor.json", same);
    auto recovering = *PreviewManagedNativeInstallation(Context::background(), input("cursor"));
    EXPECT_EQ(recovering.action, "recover");
    EXPECT_EQ(recovering.previousRelease, same.releaseDirectory);
    fs::remove(release_.hosts() + "/cursor.json.pending");
    auto repair = *PreviewManagedNativeInstallation(Context::background(), input("cursor"));
    EXPECT_EQ(repair.action, "update-or-repair");
    EXPECT_EQ(repair.recordOriginal, readFile(release_.hosts() + "/cursor.json"));
    ASSERT_TRUE(repair.prior);
    EXPECT_EQ(repair.prior->hostExecutable, "/recorded/cursor");

    // A keyed record that names another configuration file, and a custom
    // record of another format, are other installations.
    auto custom = input("custom");
    custom.userMCPPath = home() + "/c.json";
    custom.userSkillPath = home() + "/s";
    custom.userMCPFormat = "json-mcpServers";
    auto customRecord = cursorRecord();
    customRecord.host = "custom";
    customRecord.configFormat = "json-servers";
    customRecord.hostConfigPath = custom.userMCPPath;
    record("custom.json", customRecord);
    EXPECT_EQ(code(PreviewManagedNativeInstallation(Context::background(), custom).error()),
              "setup_existing_installation_conflict");
    customRecord.hostConfigPath = home() + "/elsewhere.json";
    record("custom.json", customRecord);
    auto keyed = *managedRecordPath(release_.client(), "custom", custom.userMCPPath);
    EXPECT_NE(keyed, release_.hosts() + "/custom.json");
    writeFile(keyed, *managedRecordText(customRecord));
    EXPECT_EQ(code(PreviewManagedNativeInstallation(Context::background(), custom).error()),
              "setup_existing_installation_conflict");
}

TEST_F(MaintenanceTest, PreviewLooksForNodeOnlyInAbsoluteSearchPathElements) {
    auto codex = input("codex");
    auto none = *PreviewManagedNativeInstallation(Context::background(), codex);
    EXPECT_EQ(none.hookRuntimeAvailable, std::optional<bool>(false));
    EXPECT_EQ(none.input.nodeExecutable, "");
    EXPECT_NE(protocol::Encode(none)->find(R"("hookRuntimeAvailable":false)"), std::string::npos);

    writeFileMode(release_.root() + "/bin/node", "#!/bin/sh\n", 0755);
    auto found = *PreviewManagedNativeInstallation(Context::background(), codex);
    EXPECT_EQ(found.hookRuntimeAvailable, std::optional<bool>(true));
    EXPECT_EQ(found.input.nodeExecutable, release_.root() + "/bin/node");

    codex.environment["PATH"] = ":.:bin:" + release_.root() + "/none";
    auto relative = *PreviewManagedNativeInstallation(Context::background(), codex);
    EXPECT_EQ(relative.hookRuntimeAvailable, std::optional<bool>(false));

    codex.nodeExecutable = release_.root() + "/missing-node";
    auto missing = *PreviewManagedNativeInstallation(Context::background(), codex);
    EXPECT_EQ(missing.hookRuntimeAvailable, std::optional<bool>(false));
    EXPECT_EQ(missing.input.nodeExecutable, "");
    EXPECT_FALSE(PreviewManagedNativeInstallation(Context::background(), input("cursor"))->hookRuntimeAvailable);
}

TEST_F(MaintenanceTest, OpenCodeReadinessChecksItsArguments) {
    EXPECT_EQ(code(ManagedOpenCodeReady(Context::background(), input("codex")).error()), "setup_path_invalid");
    auto relative = input("opencode");
    relative.packageDirectory = "pkg";
    EXPECT_EQ(code(ManagedOpenCodeReady(Context::background(), relative).error()), "setup_path_invalid");
    // No record of an OpenCode installation: the file system's failure.
    auto missing = ManagedOpenCodeReady(Context::background(), input("opencode"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(hostErrno(missing.error(), ENOENT)) << missing.error().text();
}

}  // namespace
}  // namespace nimbra::native
