// The managed installation words "install", "repair", "update" and
// "uninstall": their options, the host and directories, and the plans of
// their dry runs.
#include <algorithm>

#include "cmd/nimbra/client_completion.h"
#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "cmd/nimbra/update.h"
#include "native/config/config.h"
#include "native/host/host_configuration.h"
#include "native/installation/installation_record.h"
#include "native/host/host_files.h"
#include "native/installation/installation.h"
#include "native/installation/installation_apply.h"
#include "native/installation/installation_maintenance.h"
#include "native/installation/installation_state.h"
#include "native/installation/installation_release.h"
#include "native/installation/installation_uninstall.h"
#include "native/store/store.h"
#include "native/privacy/upload_privacy.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/release.h"

namespace nimbra::cli {

namespace {

// The options of the four words as given.
struct ClientOptions {
    std::string host, home, packageDirectory, installRoot, dataDirectory, config, node, hostExecutable;
    std::string mcpConfig, skillDirectory, mcpFormat, uploadPrivacy;
    bool localOnly = false, organization = false, dryRun = false, ifNeeded = false, restartLegacy = false;
};

// What several detected hosts print before the command fails.
struct HostSelection {
    std::vector<std::string> detectedHosts;
    bool requiresHostSelection = true;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("detectedHosts", &HostSelection::detectedHosts),
        protocol::field("requiresHostSelection", &HostSelection::requiresHostSelection),
    };
};

// What "uninstall --dry-run" prints.
// The answer of repair --if-needed for an installation already in place.
struct AlreadyReady {
    std::string action = "repair";
    std::string host;
    bool alreadyReady = true;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &AlreadyReady::action),
        protocol::field("host", &AlreadyReady::host),
        protocol::field("alreadyReady", &AlreadyReady::alreadyReady),
    };
};

struct UninstallPreview {
    std::string action = "uninstall";
    std::string host;
    std::string installRoot;
    std::string hostConfigPath;
    bool dataPreserved = true;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("action", &UninstallPreview::action),
        protocol::field("host", &UninstallPreview::host),
        protocol::field("installRoot", &UninstallPreview::installRoot),
        protocol::field("hostConfigPath", &UninstallPreview::hostConfigPath),
        protocol::field("dataPreserved", &UninstallPreview::dataPreserved),
    };
};

std::string variable(const native::HostEnvironment& environment, const std::string& name) {
    auto it = environment.find(name);
    return it == environment.end() ? std::string() : it->second;
}

Result<std::set<std::string>> parseOptions(const std::string& action, const std::vector<std::string>& args,
                                           ClientOptions& o) {
    FlagSet flags;
    flags.text("host", &o.host);
    flags.text("home", &o.home);
    flags.text("package-dir", &o.packageDirectory);
    flags.text("install-root", &o.installRoot);
    flags.text("data-dir", &o.dataDirectory);
    flags.text("config", &o.config);
    flags.text("node", &o.node);
    flags.text("host-executable", &o.hostExecutable);
    flags.text("mcp-config", &o.mcpConfig);
    flags.text("skill-dir", &o.skillDirectory);
    flags.text("mcp-format", &o.mcpFormat);
    flags.boolean("local-only", &o.localOnly);
    flags.boolean("organization", &o.organization);
    flags.boolean("dry-run", &o.dryRun);
    if (action == "install") flags.text("upload-privacy", &o.uploadPrivacy);
    if (action == "repair") flags.boolean("if-needed", &o.ifNeeded);
    if (action == "update") flags.boolean("restart-legacy", &o.restartLegacy);
    TRY(flags.parseAll(args));
    return flags.supplied();
}

// The host named, "custom" for a custom configuration, else the one host
// detected. Several detected hosts are printed before the failure.
Result<std::string> selectHost(const ClientOptions& o, const native::HostEnvironment& environment) {
    if (!o.host.empty()) return o.host;
    if (!o.mcpConfig.empty() || !o.skillDirectory.empty()) return std::string("custom");
    auto detected = native::DetectCurrentNativeHost(environment);
    if (detected.size() == 1) return detected.front();
    if (detected.size() > 1) TRY(printValue(HostSelection{.detectedHosts = std::move(detected)}));
    return fail("setup_host_required", 400);
}

// The lines after an uninstall's sentence at a terminal: which host, and
// what left which of its files, from the record read before.
std::string uninstallDetails(const protocol::OrderedObject& result, const std::string& host,
                             const std::optional<native::ManagedNativeRecord>& record) {
    const auto flag = [&](std::string_view name) {
        const protocol::Value* v = result.find(name);
        return v != nullptr && v->isBool() && v->asBool();
    };
    const auto* configured = result.find("hostConfigured");
    if (configured == nullptr || !configured->isBool() || configured->asBool()) return {};
    std::string label = host;
    for (const auto& entry : native::kHostTable)
        if (entry.id == host) label = std::string(entry.label);
    std::string lines = host == "custom" ? "宿主：自定义宿主（custom）。\n" : "宿主：" + label + "（" + host + "）。\n";
    if (!record) return lines;
    if (!record->hostConfigPath.empty()) lines += "已从宿主配置中移除澄屿：" + record->hostConfigPath + "\n";
    if (flag("hooksRemoved") && !record->hookPath.empty() && record->hookPath != record->hostConfigPath)
        lines += "已移除澄屿的钩子：" + record->hookPath + "\n";
    if (!record->skillPath.empty())
        lines += flag("skillRetained") ? "技能文件夹中还有其他内容，已保留：" + record->skillPath + "\n"
                                       : "已移除技能：" + record->skillPath + "\n";
    if (!record->managedPluginPath.empty()) lines += "已移除插件：" + record->managedPluginPath + "\n";
    return lines;
}

Result<void> uninstallCommand(const Context& ctx, const ClientOptions& o, const std::string& host, const std::string& home,
                              const std::string& root, const native::HostEnvironment& environment) {
    std::string configuration = o.mcpConfig;
    if (configuration.empty() && host != "custom")
        configuration = TRY(native::NativeUserHostPaths(host, home, environment)).configPath;
    if (o.dryRun)
        return printValue(UninstallPreview{.host = host, .installRoot = root, .hostConfigPath = configuration});
    // Recovery and the removal of crash leftovers must not meet a running install.
    auto updateLock = TRY(nativebridge::WaitUpdate(ctx));
    // What the receipt names: read before the uninstall removes the record.
    std::optional<native::ManagedNativeRecord> before;
    if (outputSettings().human)
        if (auto path = native::managedRecordPath(root, host, configuration))
            if (auto record = native::readManagedRecord(*path, host); record && *record) before = std::move(**record);
    auto outcome = native::UninstallManagedNativeHostAt(ctx, root, host, configuration);
    if (outcome.result) {
        const std::string details =
            outputSettings().human && !outcome.error ? uninstallDetails(*outcome.result, host, before) : std::string();
        TRY(printValue(protocol::Value(std::move(*outcome.result))));
        if (!details.empty()) TRY(writeStandardOutput(details));
    }
    if (outcome.error) return std::unexpected(std::move(*outcome.error));
    return {};
}

// The executable named, made absolute, or else the program found on the
// absolute elements of PATH (empty when none is).
Result<std::string> executable(const std::string& named, std::string_view program,
                               const native::HostEnvironment& environment) {
    if (!named.empty()) return native::installationAbsolutePath(named);
    if (program.empty()) return std::string();
    return native::installationLookPath(program, variable(environment, "PATH"));
}

Result<void> managedClient(const Context& ctx, const std::string& action, const ClientOptions& o,
                           std::set<std::string> supplied, const Wiring& wiring) {
    if (action == "update" && !wiring.updateSource) return notAvailable();
    if (o.ifNeeded && o.dryRun) return invalidArguments();

    native::ManagedNativeInstallationInput input;
    if (supplied.contains("upload-privacy")) input.uploadPrivacy = TRY(installationUploadPrivacy(o.uploadPrivacy));
    std::string home = o.home.empty() ? TRY(nativebridge::userHomeDirectory()) : o.home;
    home = TRY(native::installationAbsolutePath(home));
    input.environment = native::installationEnvironment();
    const native::HostEnvironment& environment = input.environment;
    TRY(customHostArguments(o.mcpConfig, o.skillDirectory, o.mcpFormat, false));
    std::string host = TRY(selectHost(o, environment));
    std::string root = o.installRoot.empty() ? native::defaultClientRoot(home) : o.installRoot;
    root = TRY(native::installationAbsolutePath(root));
    if (action == "uninstall") return uninstallCommand(ctx, o, host, home, root, environment);
    TRY(native::checkReleaseRoot(root));
    std::optional<nativebridge::FileLock> updateLock;
    if (!o.dryRun && !o.ifNeeded) updateLock = TRY(nativebridge::WaitUpdate(ctx));

    input.host = host;
    input.home = home;
    input.installRoot = root;
    input.userMCPPath = o.mcpConfig;
    input.userSkillPath = o.skillDirectory;
    input.userMCPFormat = o.mcpFormat;
    input.packageDirectory = o.packageDirectory;
    input.dataDirectory = o.dataDirectory;
    input.configPath = supplied.contains("config") ? o.config : variable(environment, "NIMBRA_NATIVE_CONFIG");
    input.localOnly = o.localOnly;
    input.nodeExecutable = o.node;
    input.hostExecutable = o.hostExecutable;
    input.keepIdentity = o.ifNeeded;
    if (action == "install" && input.packageDirectory.empty()) {
        input.packageDirectory = TRY(native::candidateDirectory());
        supplied.insert("package-dir");
    }
    if (auto resolved = native::ResolveManagedNativeMaintenance(input, supplied)) {
        input = std::move(*resolved);
    } else if (action != "install" || !resolved.error().is("setup_installation_missing")) {
        return std::unexpected(std::move(resolved).error());
    }
    if (host == "custom") TRY(customHostArguments(input.userMCPPath, input.userSkillPath, input.userMCPFormat, true));
    if (input.packageDirectory.empty()) input.packageDirectory = TRY(native::candidateDirectory());
    input.packageDirectory = TRY(native::installationAbsolutePath(input.packageDirectory));
    if (!input.configPath.empty()) {
        if (input.localOnly) return fail("setup_configuration_conflict", 400);
        input.configPath = TRY(native::installationAbsolutePath(input.configPath));
        auto configuration = TRY(native::ReadConfiguration(input.configPath));
        if (input.dataDirectory.empty()) input.dataDirectory = configuration.dataDirectory;
    } else {
        input.localOnly = true;
    }
    if (input.dataDirectory.empty()) input.dataDirectory = variable(environment, "NIMBRA_DATA_DIR");
    if (input.dataDirectory.empty()) input.dataDirectory = native::joinPath(home, ".nimbra");
    input.dataDirectory = TRY(native::installationAbsolutePath(input.dataDirectory));
    input.nodeExecutable = TRY(executable(input.nodeExecutable, "node", environment));
    std::string_view hostProgram = host == "codex" ? "codex" : host == "claude-code" ? "claude" : "";
    input.hostExecutable = TRY(executable(input.hostExecutable, hostProgram, environment));
    if (o.organization) input.subjectType = "organization";
    if (action == "update") {
        return managedUpdate(ctx, supplied.contains("package-dir"), o.dryRun, o.restartLegacy, wiring.updateSource(),
                             std::move(input));
    }
    if (!o.dryRun && !o.ifNeeded) input.packageDirectory = TRY(preferSelectedRelease(ctx, input.packageDirectory));
    if (o.ifNeeded) {
        // Once without the update lock, and once more under it: a repair that
        // waited while another process repaired finds the installation ready.
        const AlreadyReady ready{.host = host};
        if (TRY(native::ManagedOpenCodeReady(ctx, input))) return printValue(ready);
        updateLock = TRY(nativebridge::WaitUpdate(ctx));
        if (TRY(native::ManagedOpenCodeReady(ctx, input))) return printValue(ready);
    }

    auto plan = TRY(native::PreviewManagedNativeInstallation(ctx, input));
    if (o.dryRun) {
        if (outputSettings().human) return printHumanValue(InstallationPlanView{plan.pendingRecovery});
        return printValue(plan);
    }
    if (action == "install") setupHeading(stdout, "正在接入");
    // What a repair puts back: the host files and trees of the installation
    // whose contents it changed.
    std::optional<native::ManagedBaseline> before;
    if (action == "repair" && plan.prior)
        if (auto baseline = native::managedNativeBaseline(ctx, *plan.prior)) before = std::move(*baseline);
    auto outcome = native::ApplyManagedNativeInstallation(ctx, plan);
    if (before && outcome.result && !outcome.error) {
        if (auto after = native::managedNativeBaseline(ctx, *plan.prior)) {
            protocol::Array restored;
            for (const auto& [path, fingerprint] : *before)
                if (auto now = after->find(path); now != after->end() && now->second != fingerprint)
                    restored.emplace_back(path);
            outcome.result->set("restored", protocol::Value(std::move(restored)));
        }
    }
    return completeManagedInstallation(ctx, action, std::move(outcome.result), std::move(outcome.error),
                                       action == "install" && !plan.input.localOnly, plan.input.configPath);
}

}  // namespace

Result<void> managedClientCommand(const Context& ctx, const std::string& action, const std::vector<std::string>& args,
                                  const Wiring& wiring) {
    ClientOptions o;
    std::set<std::string> supplied = TRY(parseOptions(action, args, o));
    auto done = managedClient(ctx, action, o, std::move(supplied), wiring);
    if (done) return done;
    fault::Error error = std::move(done).error();
    if (!o.host.empty()) error = hostAtFault(std::move(error), o.host, HostIds::managed);
    if (error.is("setup_host_required")) error = hostRequiredAdvice(std::move(error));
    if (error.is("setup_skill_conflict") && !o.skillDirectory.empty())
        error = atFault(advised(std::move(error),
                                "the skill folder holds something else than an earlier Nimbra copy of the skill: "
                                "--skill-dir takes the skill's own folder, new, empty or Nimbra's",
                                "技能文件夹中有其他内容，不是澄屿以前放入的技能：--skill-dir 需要技能自己的文件夹"
                                "（尚不存在、为空，或是澄屿以前放入的）。"),
                        o.skillDirectory);
    // A custom host is named by its file.
    const std::string named = !o.host.empty() ? o.host : !o.mcpConfig.empty() ? "custom" : "";
    return std::unexpected(installationMissingAdvice(std::move(error), action, named, o.mcpConfig));
}

}  // namespace nimbra::cli
