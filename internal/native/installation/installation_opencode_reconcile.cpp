// The OpenCode reconcile of recovery.
#include "native/installation/installation_opencode_reconcile.h"

#include <cerrno>

#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/installation/installation_opencode_configuration.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

Result<std::optional<std::string>> readIfPresent(const std::string& path) {
    auto text = hostReadFile(path);
    if (!text) {
        if (hostErrno(text.error(), ENOENT)) return std::nullopt;
        return std::unexpected(std::move(text).error());
    }
    return std::move(*text);
}

const protocol::Value* member(const protocol::Value* object, std::string_view name) {
    if (object == nullptr || !object->isAnyObject()) return nullptr;
    return object->find(name);
}

std::string textMember(const protocol::Value& object, std::string_view name) {
    const protocol::Value* value = member(&object, name);
    return value != nullptr && value->isString() ? value->string() : std::string();
}

std::string skillsOf(const ManagedNativeRecord& record) { return joinPath(record.releaseDirectory, "skills"); }

// Preview and install of input in the target's directory under a context that
// never ends.
Result<bool> writeAgain(const std::string& directory, const HostConfigurationInput& input) {
    const Context ctx = Context::background();
    auto plan = TRY(PreviewOpenCodeConfiguration(ctx, directory, input));
    TRY(InstallOpenCodeConfigurationReviewed(ctx, &plan, true));
    return true;
}

Result<bool> reconcileFirstLayout(const ManagedNativeJournal& journal) {
    const ManagedNativeRecord& target = journal.target;
    const auto& prior = journal.prior;
    const auto targetSpec = TRY(managedOpenCodeSpec(target));
    const auto priorSpec = TRY(managedOpenCodeSpec(prior));
    const std::string& directory = target.hostConfigPath;
    for (const auto& file : TRY(hostSelectedConfigurations(directory, "opencode"))) {
        if (file.missing) continue;
        const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
        const protocol::Value* entry = member(member(&configuration, "mcp"), "nimbra");
        if (entry == nullptr) continue;
        const bool known = protocol::JSONEqual(*entry, *targetSpec) ||
                           (priorSpec ? protocol::JSONEqual(*entry, *priorSpec) : entry->isNull());
        if (!known) return false;
    }
    const std::string module = joinPath(directory, "nimbra-native.tui.mjs");
    const auto text = TRY(readIfPresent(module));
    const std::string targetModule = hostOpenCodePlugin(managedOpenCodeInput(target));
    if (text && *text != targetModule && !openCodePartialWrite(*text, targetModule) &&
        !(prior && *text == hostOpenCodePlugin(managedOpenCodeInput(*prior))))
        return false;
    protocol::Value metadata;
    const bool metadataExists = TRY(readJSON(joinPath(directory, "nimbra-installation.json"), metadata));
    if (metadataExists) {
        const std::string skillPath = textMember(metadata, "skillPath");
        if (skillPath != skillsOf(target) && !(prior && skillPath == skillsOf(*prior))) return false;
        if (textMember(metadata, "plugin") != hostFileURL(module)) return false;
    }
    if (!text && !metadataExists) return false;
    return writeAgain(directory, managedOpenCodeInput(target));
}

Result<bool> reconcileSecondLayout(const ManagedNativeJournal& journal) {
    const ManagedNativeRecord& target = journal.target;
    const auto& prior = journal.prior;
    const auto targetSpec = TRY(managedOpenCodeSpec(target));
    const auto priorSpec = TRY(managedOpenCodeSpec(prior));
    const std::string& directory = target.hostConfigPath;
    for (const auto& file : TRY(hostSelectedConfigurations(directory, "opencode"))) {
        if (file.missing) continue;
        const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
        const protocol::Value* mcp = member(&configuration, "mcp");
        for (const protocol::Value* entry : {member(mcp, "nimbra"), member(member(mcp, "servers"), "nimbra")}) {
            if (entry == nullptr || entry->isNull()) continue;
            if (!managedOpenCodeSpecMatches(*entry, targetSpec) && !managedOpenCodeSpecMatches(*entry, priorSpec))
                return false;
        }
    }
    HostConfigurationInput input = managedOpenCodeInput(target);
    input.openCodeLayout = target.openCodeLayout.empty() ? "v1" : target.openCodeLayout;
    const bool v2 = input.openCodeLayout == "v2";
    const std::string firstModule = joinPath(directory, "nimbra-native.tui.mjs");
    const std::string plugins = joinPath(directory, "nimbra-native");
    const std::string module = v2 ? joinPath(plugins, "tui.js") : firstModule;
    const std::string reference = hostFileURL(v2 ? plugins : firstModule);
    const auto text = TRY(readIfPresent(module));
    if (!text) return false;

    protocol::Value metadata;
    if (TRY(readJSON(joinPath(directory, "nimbra-installation.json"), metadata))) {
        const std::string plugin = textMember(metadata, "plugin");
        const std::string skillPath = textMember(metadata, "skillPath");
        const bool isTarget = plugin == reference && skillPath == skillsOf(target);
        bool isPrior = false;
        if (prior) {
            const std::string priorReference =
                prior->openCodeLayout == "v2" ? hostFileURL(plugins) : hostFileURL(firstModule);
            isPrior = plugin == priorReference && skillPath == skillsOf(*prior);
        }
        if (!isTarget && !isPrior) return false;
    }
    // The plugin must already be the target's (or the start of it, cut short
    // by a crash); a prior plugin is not enough.
    const std::string targetModule = v2 ? hostOpenCodeV2Plugin(input) : hostOpenCodePlugin(input);
    if (*text != targetModule && !openCodePartialWrite(*text, targetModule)) return false;
    if (prior) {
        input.openCodePriorSpec = prior->managedSpec.value_or(protocol::Value());
        input.openCodePriorLayout = prior->openCodeLayout;
    }
    return writeAgain(directory, input);
}

}  // namespace

Result<bool> reconcileManagedOpenCode(const ManagedNativeJournal& journal) {
    const bool v2 = journal.target.openCodeLayout == "v2" || (journal.prior && journal.prior->openCodeLayout == "v2");
    return v2 ? reconcileSecondLayout(journal) : reconcileFirstLayout(journal);
}

}  // namespace nimbra::native
