// The host-specific steps of a managed installation, by host kind.
#include "native/installation/installation_host_steps.h"

#include <sys/stat.h>

#include <cerrno>

#include "filepath/filepath.h"
#include "native/host/host_configuration_codex.h"
#include "native/host/host_configuration_yaml.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_json_host.h"
#include "native/installation/installation_opencode_configuration.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_opencode_reconcile.h"
#include "native/installation/installation_owned.h"
#include "native/installation/installation_yaml_hosts.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

std::string releaseSkill(const std::string& releaseDirectory) {
    return joinPath(joinPath(releaseDirectory, "skills"), "nimbra");
}

// The prior release's skill when the prior record kept its skill where the
// target does; empty otherwise.
std::string priorSkill(const ManagedNativeRecord& target, const std::optional<ManagedNativeRecord>& prior) {
    if (!prior || prior->skillPath.empty() || !installationSamePath(prior->skillPath, target.skillPath)) return "";
    return releaseSkill(prior->releaseDirectory);
}

Result<void> applyToml(const Context& ctx, ManagedNativeRecord& target, const std::optional<ManagedNativeRecord>& prior,
                       const HostConfigurationInput& writer) {
    const std::string recorded = prior ? prior->codexBlock : "";
    auto publish = [&]() -> Result<void> {
        target.codexBlock = TRY(UpdateCodexNativeConfiguration(target.hostConfigPath, recorded, writer));
        return {};
    };
    return installationReplaceOwned(ctx, target.skillPath, releaseSkill(target.releaseDirectory),
                                    priorSkill(target, prior), publish, false);
}

Result<void> applyJson(const Context& ctx, const std::string& adapter, ManagedNativeRecord& target,
                       const std::optional<ManagedNativeRecord>& prior, const HostConfigurationInput& writer) {
    std::optional<protocol::Value> priorSpec;
    if (prior) priorSpec = prior->managedSpec;
    auto preview = TRY(PreviewUserHostConfiguration(ctx, adapter, target.hostConfigPath, target.skillPath, writer,
                                                    priorSpec, priorSkill(target, prior)));
    auto installed = TRY(InstallUserHostConfiguration(ctx, preview));
    target.managedSpec = std::move(installed.managedMcpSpec);
    return {};
}

Result<void> applyOpenCode(const Context& ctx, const ManagedNativeRecord& target,
                           const std::optional<ManagedNativeRecord>& prior, HostConfigurationInput writer) {
    if (prior) {
        writer.openCodePriorSpec = prior->managedSpec.value_or(protocol::Value());
        writer.openCodePriorLayout = prior->openCodeLayout;
    }
    TRY(managedOpenCodeCheck(target.hostConfigPath, prior));
    auto plan = TRY(PreviewOpenCodeConfiguration(ctx, target.hostConfigPath, writer));
    TRY(InstallOpenCodeConfigurationReviewed(ctx, &plan, true));
    return {};
}

// Whether the skill directory is there to be removed, once it is known to be
// the release's copy (else setup_skill_conflict).
Result<bool> tomlSkillRemovable(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    struct stat st {};
    const bool skillPresent = !retainSkill && ::lstat(record.skillPath.c_str(), &st) == 0;
    if (!retainSkill && !skillPresent && errno != ENOENT)
        return std::unexpected(hostOSError("lstat", record.skillPath, errno));
    if (skillPresent && !TRY(installationOwnedEqual(ctx, record.skillPath, releaseSkill(record.releaseDirectory), false)))
        return std::unexpected(failure("setup_skill_conflict"));
    return skillPresent;
}

Result<void> removeToml(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    const bool skillPresent = TRY(tomlSkillRemovable(ctx, record, retainSkill));
    TRY(RemoveCodexNativeConfiguration(record.hostConfigPath, record.codexBlock));
    if (skillPresent) TRY(hostRemoveTree(record.skillPath));
    return {};
}

}  // namespace

ManagedHostAdapter managedHostAdapter(std::string_view host, std::string_view configFormat) {
    if (host == "custom") {
        if (configFormat == "json-servers") return {ManagedHostKind::Json, "custom-json-servers"};
        if (configFormat == "json-mcpServers") return {ManagedHostKind::Json, "custom-json-mcpServers"};
        if (configFormat == "toml-mcp_servers") return {ManagedHostKind::Toml, "custom-toml"};
        return {};
    }
    if (host == "codex") return {ManagedHostKind::Toml, "codex"};
    if (host == "hermes") return {ManagedHostKind::Hermes, "hermes"};
    if (host == "deepseek-harness") return {ManagedHostKind::DeepSeekHarness, "deepseek-harness"};
    if (host == "opencode") return {ManagedHostKind::OpenCode, "opencode"};
    if (jsonHostAdapter(host)) return {ManagedHostKind::Json, std::string(host)};
    return {};
}

bool managedHookHost(std::string_view host) { return host == "codex" || host == "claude-code"; }

std::string managedHookPath(const ManagedNativeRecord& target, const std::string& home) {
    if (target.host == "codex") return joinPath(filepath::Dir(target.hostConfigPath), "hooks.json");
    return joinPath(joinPath(home, ".claude"), "settings.json");
}

Result<void> managedTargetEntries(ManagedNativeRecord& target, const HostConfigurationInput& writer) {
    const ManagedHostAdapter host = managedHostAdapter(target);
    switch (host.kind) {
    case ManagedHostKind::Json:
        target.managedSpec = TRY(jsonHostEntry(host.adapter, writer, TRY(hostCandidate(target.releaseDirectory))));
        return {};
    case ManagedHostKind::Toml:
        target.codexBlock = TRY(managedCodexBlock(writer));
        return {};
    case ManagedHostKind::Hermes:
        target.managedSpec = TRY(hermesInstallationSpec(writer));
        target.managedPluginPath =
            joinPath(joinPath(filepath::Dir(target.hostConfigPath), "plugins"), std::string(kHermesPlugin));
        return {};
    case ManagedHostKind::DeepSeekHarness:
        target.managedSpec = TRY(dshInstallationSpec(writer));
        return {};
    case ManagedHostKind::OpenCode:
        target.managedSpec = TRY(managedOpenCodeSpec(target));
        return {};
    case ManagedHostKind::None:
        break;
    }
    return std::unexpected(failure("setup_host_user_scope_unsupported"));
}

Result<void> managedHostFileCheck(const ManagedNativeRecord& target) {
    const ManagedHostAdapter host = managedHostAdapter(target);
    switch (host.kind) {
    case ManagedHostKind::Json: return jsonHostFileReadable(host.adapter, target.hostConfigPath);
    case ManagedHostKind::Hermes:
    case ManagedHostKind::DeepSeekHarness: return yamlHostFileReadable(target.hostConfigPath);
    case ManagedHostKind::Toml:
    case ManagedHostKind::OpenCode:
    case ManagedHostKind::None: break;
    }
    return {};
}

Result<std::string> applyManagedHostStep(const Context& ctx, ManagedNativeRecord& target,
                                         const std::optional<ManagedNativeRecord>& prior,
                                         const HostConfigurationInput& writer) {
    const ManagedHostAdapter host = managedHostAdapter(target);
    switch (host.kind) {
    case ManagedHostKind::Json:
        TRY(applyJson(ctx, host.adapter, target, prior, writer));
        return std::string();
    case ManagedHostKind::Toml:
        TRY(applyToml(ctx, target, prior, writer));
        return std::string();
    case ManagedHostKind::Hermes:
        TRY(applyManagedHermes(ctx, target, prior));
        return std::string("pluginConfigured");
    case ManagedHostKind::DeepSeekHarness:
        TRY(applyManagedDsh(ctx, target, prior));
        return std::string("observationPluginConfigured");
    case ManagedHostKind::OpenCode:
        TRY(applyOpenCode(ctx, target, prior, writer));
        return std::string();
    case ManagedHostKind::None:
        break;
    }
    return std::unexpected(failure("setup_host_user_scope_unsupported"));
}

Result<void> checkManagedHostEntriesRemoval(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    const ManagedHostAdapter host = managedHostAdapter(record);
    switch (host.kind) {
    case ManagedHostKind::Json:
        return CheckUserHostRemoval(ctx, host.adapter, record.hostConfigPath, record.skillPath, retainSkill,
                                    releaseSkill(record.releaseDirectory), record.managedSpec);
    case ManagedHostKind::Toml:
        TRY(tomlSkillRemovable(ctx, record, retainSkill));
        return CheckCodexNativeRemoval(record.hostConfigPath, record.codexBlock);
    case ManagedHostKind::Hermes:
    case ManagedHostKind::DeepSeekHarness:
    case ManagedHostKind::OpenCode:
    case ManagedHostKind::None:
        break;
    }
    return {};
}

Result<void> removeManagedHostEntries(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    const ManagedHostAdapter host = managedHostAdapter(record);
    switch (host.kind) {
    case ManagedHostKind::Json:
        TRY(RemoveUserHostConfiguration(ctx, host.adapter, record.hostConfigPath, record.skillPath, retainSkill,
                                        releaseSkill(record.releaseDirectory), record.managedSpec));
        return {};
    case ManagedHostKind::Toml:
        return removeToml(ctx, record, retainSkill);
    case ManagedHostKind::Hermes:
        return uninstallManagedHermes(ctx, record, retainSkill);
    case ManagedHostKind::DeepSeekHarness:
        return uninstallManagedDsh(ctx, record, retainSkill);
    case ManagedHostKind::OpenCode:
        return managedOpenCodeRemove(ctx, record);
    case ManagedHostKind::None:
        break;
    }
    return {};
}

Result<void> managedRecoveryPrelude(const ManagedNativeJournal& journal) {
    if (managedHostAdapter(journal.target).kind != ManagedHostKind::OpenCode) return {};
    TRY(reconcileManagedOpenCode(journal));
    return {};
}

}  // namespace nimbra::native
