// Hermes and DeepSeek Harness: nested publication of skill, plugin and
// configuration, their removal and their state checks.
#include "native/installation/installation_yaml_hosts.h"

#include <sys/stat.h>

#include <cerrno>

#include "filepath/filepath.h"
#include "native/host/host_configuration_yaml.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_owned.h"

namespace nimbra::native {
namespace {

std::string releaseSkill(const std::string& release) {
    return filepath::Join(filepath::Join(release, "skills"), "nimbra");
}
std::string releaseHermesPlugin(const std::string& release) {
    return filepath::Join(filepath::Join(release, "host-adapters"), "hermes");
}

std::optional<protocol::Value> objectSpec(const std::optional<ManagedNativeRecord>& record) {
    if (!record || !record->managedSpec || !record->managedSpec->isAnyObject()) return std::nullopt;
    return record->managedSpec;
}

Result<const protocol::Value*> requiredSpec(const ManagedNativeRecord& record) {
    if (!record.managedSpec || !record.managedSpec->isAnyObject())
        return std::unexpected(hostConfigurationFailure("setup_host_config_changed"));
    return &*record.managedSpec;
}

// The prior release's skill, when the prior record kept its skill where the target does.
std::string priorSkill(const ManagedNativeRecord& target, const std::optional<ManagedNativeRecord>& prior) {
    if (!prior || prior->skillPath.empty() || filepath::Clean(prior->skillPath) != filepath::Clean(target.skillPath))
        return "";
    return releaseSkill(prior->releaseDirectory);
}

Result<bool> exists(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(hostOSError("lstat", path, errno));
}

// A tree equal to source, or absent; an absent tree or source answers false.
Result<bool> ownedMatches(const Context& ctx, const std::string& tree, const std::string& source, bool bytecode) {
    auto equal = installationOwnedEqual(ctx, tree, source, bytecode);
    if (!equal) {
        if (hostErrno(equal.error(), ENOENT)) return false;
        return std::unexpected(std::move(equal).error());
    }
    return *equal;
}

// An owned directory about to be removed: absolute, and the release's copy when present.
Result<void> stillOwned(const Context& ctx, const std::string& tree, const std::string& source, bool bytecode) {
    if (tree.empty() || tree.front() != '/') return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    if (!TRY(exists(tree))) return {};
    if (!TRY(installationOwnedEqual(ctx, tree, source, bytecode)))
        return std::unexpected(hostConfigurationFailure("setup_skill_conflict"));
    return {};
}

}  // namespace

Result<void> applyManagedHermes(const Context& ctx, const ManagedNativeRecord& target,
                                const std::optional<ManagedNativeRecord>& prior) {
    const protocol::Value* wanted = TRY(requiredSpec(target));
    const std::string priorPlugin = prior ? releaseHermesPlugin(prior->releaseDirectory) : "";
    auto configure = [&]() { return hermesConfiguration(target.hostConfigPath, *wanted, objectSpec(prior), false); };
    auto plugin = [&]() {
        return installationReplaceOwned(ctx, target.managedPluginPath, releaseHermesPlugin(target.releaseDirectory),
                                        priorPlugin, configure, true);
    };
    return installationReplaceOwned(ctx, target.skillPath, releaseSkill(target.releaseDirectory),
                                    priorSkill(target, prior), plugin, false);
}

Result<void> applyManagedDsh(const Context& ctx, const ManagedNativeRecord& target,
                             const std::optional<ManagedNativeRecord>& prior) {
    const protocol::Value* wanted = TRY(requiredSpec(target));
    auto configure = [&]() { return dshPatch(target.hostConfigPath, *wanted, objectSpec(prior), false); };
    return installationReplaceOwned(ctx, target.skillPath, releaseSkill(target.releaseDirectory),
                                    priorSkill(target, prior), configure, false);
}

Result<void> uninstallManagedHermes(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    const protocol::Value* wanted = TRY(requiredSpec(record));
    if (!retainSkill) TRY(stillOwned(ctx, record.skillPath, releaseSkill(record.releaseDirectory), false));
    TRY(stillOwned(ctx, record.managedPluginPath, releaseHermesPlugin(record.releaseDirectory), true));
    TRY(hermesConfiguration(record.hostConfigPath, *wanted, *wanted, true));
    TRY(hostRemoveTree(record.managedPluginPath));
    if (!retainSkill) TRY(hostRemoveTree(record.skillPath));
    return {};
}

Result<void> uninstallManagedDsh(const Context& ctx, const ManagedNativeRecord& record, bool retainSkill) {
    const protocol::Value* wanted = TRY(requiredSpec(record));
    if (!retainSkill) TRY(stillOwned(ctx, record.skillPath, releaseSkill(record.releaseDirectory), false));
    TRY(dshPatch(record.hostConfigPath, *wanted, *wanted, true));
    if (!retainSkill) TRY(hostRemoveTree(record.skillPath));
    return {};
}

Result<bool> managedYamlStateMatches(const Context& ctx, const ManagedNativeRecord& record) {
    if (!record.managedSpec || !record.managedSpec->isAnyObject()) return false;
    if (record.host == "hermes") {
        if (!TRY(hermesConfigured(record.hostConfigPath, *record.managedSpec))) return false;
        if (!TRY(ownedMatches(ctx, record.skillPath, releaseSkill(record.releaseDirectory), false))) return false;
        return ownedMatches(ctx, record.managedPluginPath, releaseHermesPlugin(record.releaseDirectory), true);
    }
    if (!TRY(dshConfigured(record.hostConfigPath, *record.managedSpec))) return false;
    return ownedMatches(ctx, record.skillPath, releaseSkill(record.releaseDirectory), false);
}

Result<bool> managedYamlStateEmpty(const ManagedNativeRecord& record) {
    if (TRY(exists(record.skillPath))) return false;
    if (record.host == "hermes") {
        if (!record.managedPluginPath.empty() && TRY(exists(record.managedPluginPath))) return false;
        return !TRY(hermesHoldsEntries(record.hostConfigPath));
    }
    return !TRY(dshHoldsEntries(record.hostConfigPath));
}

}  // namespace nimbra::native
