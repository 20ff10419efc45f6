// Baselines and state checks of managed installations.
#include "native/installation/installation_state.h"

#include <sys/stat.h>

#include <cerrno>

#include "native/host/host_configuration_codex.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_host_steps.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/installation/installation_owned.h"
#include "native/installation/installation_yaml_hosts.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kMissing = kBaselineMissing;

// The member a JSON host lists its servers under; a custom host of an unknown
// format is read as a JSON file under mcpServers.
std::string_view serversMember(const ManagedHostAdapter& host) {
    return host.adapter == "github-copilot" || host.adapter == "custom-json-servers" ? "servers" : "mcpServers";
}

// The first layout unless the record says the second.
bool secondLayout(const ManagedNativeRecord& record) { return record.openCodeLayout == "v2"; }

// lstat of path: true when something is there, false when nothing is; other
// failures are returned.
Result<bool> present(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(hostOSError("lstat", path, errno));
}

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
    auto text = hostReadFile(path);
    if (!text) {
        if (hostErrno(text.error(), ENOENT)) return std::nullopt;
        return std::unexpected(std::move(text).error());
    }
    return std::move(*text);
}

const protocol::Value* objectMember(const protocol::Value* object, std::string_view name) {
    if (object == nullptr || !object->isAnyObject()) return nullptr;
    return object->find(name);
}

// The server entry "nimbra" of a JSON host's configuration object, if any.
const protocol::Value* jsonServerEntry(const protocol::Object& configuration, const ManagedHostAdapter& host) {
    auto servers = configuration.find(serversMember(host));
    if (servers == configuration.end()) return nullptr;
    return objectMember(&servers->second, "nimbra");
}

// Whether the skill tree equals the release's skill; an absent tree is "no".
Result<bool> skillMatches(const Context& ctx, const ManagedNativeRecord& record) {
    const std::string source = joinPath(joinPath(record.releaseDirectory, "skills"), "nimbra");
    auto equal = installationOwnedEqual(ctx, record.skillPath, source, false);
    if (!equal) {
        if (hostErrno(equal.error(), ENOENT)) return false;
        return std::unexpected(std::move(equal).error());
    }
    return *equal;
}

Result<bool> openCodeEmpty(const ManagedNativeRecord& record) {
    const bool v2 = secondLayout(record);
    for (const auto& file : TRY(hostSelectedConfigurations(record.hostConfigPath, "opencode"))) {
        if (file.missing) continue;
        protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
        const protocol::Value* entry = objectMember(&configuration, "mcp");
        if (v2) entry = objectMember(entry, "servers");
        entry = objectMember(entry, "nimbra");
        if (entry != nullptr && !entry->isNull()) return false;
    }
    const std::string plugin = joinPath(record.hostConfigPath, v2 ? "nimbra-native" : "nimbra-native.tui.mjs");
    auto there = present(plugin);
    return there.has_value() && !*there;
}

}  // namespace

Result<ManagedBaseline> managedNativeBaseline(const Context& ctx, const ManagedNativeRecord& record) {
    std::vector<std::string> paths;
    const ManagedHostKind kind = managedHostAdapter(record).kind;
    if (kind == ManagedHostKind::OpenCode) {
        for (const char* name : {"opencode.json", "opencode.jsonc", "tui.json", "tui.jsonc", "cli.json", "nimbra-native",
                                 "nimbra-native.tui.mjs", "nimbra-installation.json"})
            paths.push_back(joinPath(record.hostConfigPath, name));
    } else {
        paths = {record.hostConfigPath, record.skillPath};
        if (kind == ManagedHostKind::Hermes) paths.push_back(record.managedPluginPath);
    }
    ManagedBaseline baseline;
    for (const auto& path : paths) {
        if (!TRY(present(path))) {
            baseline[path] = std::string(kMissing);
            continue;
        }
        baseline[path] = hostHex(TRY(hostTreeFingerprint(ctx, path)));
    }
    return baseline;
}

bool managedBaselineEqual(const ManagedBaseline& current, const ManagedBaseline& recorded, bool legacy) {
    if (!legacy) return current == recorded;
    for (const auto& [path, fingerprint] : recorded) {
        auto it = current.find(path);
        if (it == current.end() || it->second != fingerprint) return false;
    }
    return true;
}

Result<bool> managedNativeStateMatches(const Context& ctx, const std::optional<ManagedNativeRecord>& record) {
    if (!record) return false;
    const ManagedHostAdapter host = managedHostAdapter(*record);
    if (host.kind == ManagedHostKind::OpenCode) return managedOpenCodeStateMatches(*record);
    if (host.kind == ManagedHostKind::Hermes || host.kind == ManagedHostKind::DeepSeekHarness)
        return managedYamlStateMatches(ctx, *record);
    auto text = TRY(readIfPresent(record->hostConfigPath));
    if (!text) return false;
    if (host.kind == ManagedHostKind::Toml) {
        if (!removeRecordedCodexBlock(*text, record->codexBlock).second) return false;
        return skillMatches(ctx, *record);
    }
    auto configuration = TRY(asHostFileResult(hostConfigurationObject(*text)));
    const protocol::Value* entry = jsonServerEntry(configuration, host);
    if (entry == nullptr || !record->managedSpec || !protocol::JSONEqual(*entry, *record->managedSpec)) return false;
    return skillMatches(ctx, *record);
}

Result<bool> managedNativeStateEmpty(const Context&, const ManagedNativeRecord& record) {
    const ManagedHostAdapter host = managedHostAdapter(record);
    if (host.kind == ManagedHostKind::OpenCode) return openCodeEmpty(record);
    if (host.kind == ManagedHostKind::Hermes || host.kind == ManagedHostKind::DeepSeekHarness)
        return managedYamlStateEmpty(record);
    if (TRY(present(record.skillPath))) return false;
    auto text = TRY(readIfPresent(record.hostConfigPath));
    if (!text) return true;
    if (host.kind == ManagedHostKind::Toml) return !codexHasManagedMarker(*text) && !codexNimbraSection(*text);
    auto configuration = TRY(asHostFileResult(hostConfigurationObject(*text)));
    return jsonServerEntry(configuration, host) == nullptr;
}

}  // namespace nimbra::native
