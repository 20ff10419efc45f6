// Preview and install of the OpenCode configuration.
#include "native/installation/installation_opencode_configuration.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "filepath/filepath.h"
#include "native/config/config.h"
#include "native/host/host_configuration.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/installation/installation_opencode_entry.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kEmptyConfiguration = "{}\n";
constexpr std::string_view kExclusions[] = {"-*", "-nimbra.*", "-nimbra.opencode.stable.server"};

bool absolute(const std::string& path) { return hostPathText(path); }

fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }
fault::Error configConflict() { return hostConfigurationFailure("setup_opencode_config_conflict"); }
fault::Error configChanged() { return hostConfigurationFailure("setup_opencode_config_changed"); }

Result<std::optional<std::string>> readIfPresent(const std::string& path) {
    auto text = hostReadFile(path);
    if (!text) {
        if (hostErrno(text.error(), ENOENT)) return std::nullopt;
        return std::unexpected(std::move(text).error());
    }
    return std::move(*text);
}

// An existing file read whole after hostFile accepted it, or nothing.
Result<std::optional<std::string>> readRegular(const std::string& path) {
    auto text = TRY(readIfPresent(path));
    if (text) TRY(hostFile(path));
    return text;
}

const protocol::Value* member(const protocol::Value* object, std::string_view name) {
    if (object == nullptr || !object->isAnyObject()) return nullptr;
    return object->find(name);
}

std::string textMember(const protocol::Value& object, std::string_view name) {
    const protocol::Value* value = member(&object, name);
    return value != nullptr && value->isString() ? value->string() : std::string();
}

// The name of one plugin list entry, empty when it has none.
std::string entryName(const protocol::Value& entry) {
    if (entry.isString()) return entry.string();
    if (entry.isArray()) {
        const auto& list = entry.array();
        return !list.empty() && list.front().isString() ? list.front().string() : std::string();
    }
    return textMember(entry, "package");
}

// The plugin list at name without the system's entries and, when insert, with
// the reference at the place of the first dropped one (or of the first
// exclusion entry, or at the end).
Result<std::string> editPluginList(const std::string& text, const protocol::Value& configuration,
                                   const std::string& name, const std::string& reference, const std::string& previous,
                                   bool exclusions, bool insert) {
    const protocol::Value* list = member(&configuration, name);
    if (list != nullptr && !list->isArray()) return std::unexpected(configConflict());
    protocol::Array kept;
    std::optional<std::size_t> at;
    if (list != nullptr) {
        for (const auto& entry : list->array()) {
            const std::string entryText = entryName(entry);
            if (entryText == reference || (!previous.empty() && entryText == previous)) {
                if (!at) at = kept.size();
                continue;
            }
            if (exclusions && !at && std::ranges::find(kExclusions, entryText) != std::end(kExclusions))
                at = kept.size();
            kept.push_back(entry);
        }
    }
    if (insert) kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at.value_or(kept.size())), protocol::Value(reference));
    return hostSetConfiguration(text, {name}, protocol::Value(std::move(kept)));
}

// The members of E written over a copy of an existing object.
protocol::Value overwritten(const protocol::Value& existing, const protocol::Object& entry) {
    if (existing.isOrdered()) {
        protocol::OrderedObject copy = existing.ordered();
        for (const auto& [key, value] : entry) copy.set(key, value);
        return protocol::Value(std::move(copy));
    }
    protocol::Object copy = existing.object();
    for (const auto& [key, value] : entry) copy[key] = value;
    return protocol::Value(std::move(copy));
}

struct Edit {
    const OpenCodeConfigurationPlan& plan;
    const protocol::Object& entry;  // E before any carry-over
    std::string previousReference;
    std::string previousSkillPath;
    bool v2 = false;
    bool priorV2 = false;
    const std::optional<protocol::Value>& priorSpec;
};

// Steps E1 to E4 on one opencode file.
Result<std::string> editOpenCode(const Edit& e, const std::string& original) {
    const protocol::Value configuration(TRY(hostConfigurationObject(original)));
    std::string text = original;

    // E1: the skill paths.
    const protocol::Value* skills = member(&configuration, "skills");
    const protocol::Value* list = nullptr;
    std::vector<std::string> target;
    if (skills == nullptr) {
        target = e.v2 ? std::vector<std::string>{"skills"} : std::vector<std::string>{"skills", "paths"};
    } else if (skills->isAnyObject()) {
        list = skills->find("paths");
        if (list != nullptr && !list->isArray()) return std::unexpected(configConflict());
        target = {"skills", "paths"};
    } else if (skills->isArray()) {
        list = skills;
        target = {"skills"};
    } else {
        return std::unexpected(configConflict());
    }
    protocol::Array paths;
    bool placed = false;
    if (list != nullptr) {
        for (const auto& element : list->array()) {
            if (!element.isString()) return std::unexpected(configConflict());
            const std::string& path = element.string();
            if (path == e.plan.skillsPath || (!e.previousSkillPath.empty() && path == e.previousSkillPath)) {
                if (!placed) paths.emplace_back(e.plan.skillsPath);
                placed = true;
                continue;
            }
            paths.push_back(element);
        }
    }
    if (!placed) paths.emplace_back(e.plan.skillsPath);
    protocol::Value skillValue(std::move(paths));
    if (!e.v2 && target.size() == 1) {
        skillValue = protocol::Value(protocol::Object{{"paths", std::move(skillValue)}});
    }

    // E2: the entry, carrying over the other layout's entry of the prior
    // installation with its switched-off state.
    protocol::Object entry = e.entry;
    const protocol::Value* mcp = member(&configuration, "mcp");
    const protocol::Value* servers = member(mcp, "servers");
    protocol::Value written;
    std::vector<std::string> location;
    if (!e.v2) {
        const protocol::Value* old = member(servers, "nimbra");
        if (e.priorV2 && e.priorSpec && old != nullptr && managedOpenCodeSpecMatches(*old, e.priorSpec)) {
            const protocol::Value* disabled = member(old, "disabled");
            if (disabled != nullptr && disabled->isBool() && disabled->asBool()) entry["enabled"] = false;
            text = TRY(hostRemoveConfiguration(text, {"mcp", "servers", "nimbra"}));
        }
        written = protocol::Value(std::move(entry));
        location = {"mcp", "nimbra"};
    } else {
        const protocol::Value* old = member(mcp, "nimbra");
        if (e.priorSpec && old != nullptr && managedOpenCodeSpecMatches(*old, e.priorSpec)) {
            const protocol::Value* enabled = member(old, "enabled");
            if (enabled != nullptr && enabled->isBool() && !enabled->asBool()) entry["disabled"] = true;
            text = TRY(hostRemoveConfiguration(text, {"mcp", "nimbra"}));
        }
        const protocol::Value* existing = member(servers, "nimbra");
        if (existing != nullptr && existing->isAnyObject())
            written = e.priorSpec ? overwritten(*existing, entry) : *existing;
        else
            written = protocol::Value(std::move(entry));
        location = {"mcp", "servers", "nimbra"};
    }

    // E3: the entry, then the skill paths.
    text = TRY(hostSetConfiguration(text, location, written));
    text = TRY(hostSetConfiguration(text, target, skillValue));

    // E4: the second layout's plugin list where either layout is the second.
    if (e.v2 || e.priorV2)
        text = TRY(editPluginList(text, configuration, "plugins", e.plan.reference, e.previousReference, true, e.v2));
    // The first layout's server plugin list, which OpenCode 1.x loads in
    // `opencode run`, `opencode serve` and the TUI alike: it gains the
    // reference under the first layout and otherwise only loses the system's
    // entries where it exists.
    if (!e.v2 || member(&configuration, "plugin") != nullptr)
        text = TRY(editPluginList(text, configuration, "plugin", e.plan.reference, e.previousReference, false, !e.v2));
    return text;
}

// The write of one file: replaced against what was read, or created.
Result<void> writePlanned(const Context& ctx, const std::string& path, std::string_view text, bool existed,
                          const std::string& previous) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    if (existed) return hostReplaceSelected(path, text, previous);
    return hostWriteNew(path, text);
}

// Whether path still holds what the preview read (or is still absent).
Result<void> unchanged(const std::string& path, bool existed, const std::string& previous) {
    auto text = TRY(readIfPresent(path));
    if (text.has_value() != existed || (text && *text != previous)) return std::unexpected(configChanged());
    return {};
}

Result<void> makeDirectory(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return std::unexpected(hostOSError("mkdir", path, ec.value()));
    return {};
}

}  // namespace

protocol::Object openCodeEntry(const HostConfigurationInput& input, const std::string& executable) {
    const HostServerLaunch launch = hostServerLaunch(input, executable);
    protocol::Array command{protocol::Value(launch.command)};
    for (const auto& arg : launch.args) command.emplace_back(arg);
    protocol::Object entry{{"type", "local"}, {"command", std::move(command)}, {"environment", launch.env}};
    if (input.openCodeLayout != "v2") entry["enabled"] = true;
    return entry;
}

Result<OpenCodeConfigurationPlan> PreviewOpenCodeConfiguration(const Context& ctx, const std::string& directory,
                                                              const HostConfigurationInput& given) {
    if (!absolute(directory) || !absolute(given.packageDirectory) || !absolute(given.dataDirectory) ||
        (!given.localOnly && !absolute(given.configPath)))
        return std::unexpected(pathInvalid());
    if (given.localOnly ? !given.configPath.empty() || !given.endpoint.empty()
                        : !serviceConfigurationOrigin(given.endpoint))
        return std::unexpected(pathInvalid());
    const std::string executable = TRY(hostCandidate(given.packageDirectory));
    TRY(hostFile(joinPath(given.packageDirectory, "opencode.js")));
    if (auto dir = hostDirectory(directory); !dir && !hostErrno(dir.error(), ENOENT))
        return std::unexpected(std::move(dir).error());
    if (ctx.cancelled()) return std::unexpected(contextError());

    OpenCodeConfigurationPlan plan;
    plan.input = given;
    if (plan.input.openCodeLayout.empty()) plan.input.openCodeLayout = "v1";
    const HostConfigurationInput& input = plan.input;
    const bool v2 = input.openCodeLayout == "v2";
    const bool priorV2 = input.openCodePriorLayout == "v2";
    if (v2) {
        TRY(hostFile(joinPath(input.packageDirectory, "opencode-v2.js")));
        TRY(hostFile(joinPath(input.packageDirectory, "opencode-v2-server.js")));
    }
    plan.directory = filepath::Clean(directory);
    const std::string plugins = joinPath(plan.directory, "nimbra-native");
    plan.plugin = v2 ? joinPath(plugins, "tui.js") : joinPath(plan.directory, "nimbra-native.tui.mjs");
    plan.skillsPath = joinPath(input.packageDirectory, "skills");

    const std::string metadataPath = joinPath(plan.directory, "nimbra-installation.json");
    protocol::Value metadata;
    if (TRY(readJSON(metadataPath, metadata))) {
        TRY(hostFile(metadataPath));
        plan.metadata = TRY(hostReadFile(metadataPath));
        plan.metadataExists = true;
    }

    if (auto text = TRY(readRegular(plan.plugin))) {
        plan.pluginPrevious = *text;
        plan.pluginExists = true;
        bool accepted = true;
        if (v2 && !priorV2) accepted = *text == hostOpenCodeV2Plugin(input);
        else if (!v2 && priorV2) accepted = *text == hostOpenCodePlugin(input);
        if (!accepted) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
    }
    plan.reference = hostFileURL(v2 ? plugins : plan.plugin);

    if (v2) {
        const std::string packagePath = joinPath(plugins, "package.json");
        HostSelectedFile package{.path = packagePath, .text = std::string(kOpenCodePluginPackage), .missing = true};
        if (auto text = TRY(readRegular(packagePath))) {
            if (*text != kOpenCodePluginPackage && !openCodePartialWrite(*text, kOpenCodePluginPackage) &&
                !(*text == kOpenCodePluginPackageEarlier && plan.metadataExists && priorV2))
                return std::unexpected(configConflict());
            package.previous = *text;
            package.missing = false;
        }
        plan.files.push_back(std::move(package));

        const std::string serverPath = joinPath(plugins, "server.js");
        HostSelectedFile server{.path = serverPath, .text = hostOpenCodeV2ServerPlugin(input), .missing = true};
        if (auto text = TRY(readRegular(serverPath))) {
            if (*text != server.text && !openCodePartialWrite(*text, server.text)) {
                HostConfigurationInput previous;
                previous.packageDirectory = filepath::Dir(textMember(metadata, "skillPath"));
                previous.configPath = textMember(metadata, "configPath");
                previous.dataDirectory = textMember(metadata, "dataDirectory");
                if (!(plan.metadataExists && priorV2 && *text == hostOpenCodeV2ServerPlugin(previous)))
                    return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
            }
            server.previous = *text;
            server.missing = false;
        }
        plan.files.push_back(std::move(server));
    }

    const std::optional<protocol::Value> priorSpec =
        input.openCodePriorSpec.isNull() ? std::nullopt : std::optional<protocol::Value>(input.openCodePriorSpec);
    const protocol::Object entry = openCodeEntry(input, executable);
    const Edit edit{.plan = plan,
                    .entry = entry,
                    .previousReference = textMember(metadata, "plugin"),
                    .previousSkillPath = textMember(metadata, "skillPath"),
                    .v2 = v2,
                    .priorV2 = priorV2,
                    .priorSpec = priorSpec};

    std::vector<std::string> names = v2 ? std::vector<std::string>{"opencode", "cli", "tui"}
                                        : std::vector<std::string>{"opencode", "tui"};
    if (!v2 && priorV2) names.push_back("cli");
    for (const auto& name : names) {
        std::vector<HostSelectedFile> files;
        if (name == "cli") {
            const std::string cli = joinPath(plan.directory, "cli.json");
            if (auto text = TRY(readRegular(cli))) files.push_back({.path = cli, .previous = *text, .text = *text});
        } else {
            files = TRY(hostSelectedConfigurations(plan.directory, name));
        }
        for (auto& file : files) {
            if (v2 && name == "tui" && (file.missing || !priorSpec || priorV2)) continue;
            // The TUI of OpenCode 1.x calls only TUI plugins from a tui file,
            // and the module is a server plugin: a tui file is never created
            // and an existing one only loses the references earlier
            // installations wrote into it.
            if (!v2 && name == "tui" && file.missing) continue;
            if (name == "opencode") {
                file.text = TRY(editOpenCode(edit, file.previous));
            } else {
                const protocol::Value configuration(TRY(hostConfigurationObject(file.previous)));
                const std::string list = name == "tui" ? "plugin" : "plugins";
                if (name == "tui" && member(&configuration, list) == nullptr) continue;
                file.text = TRY(editPluginList(file.previous, configuration, list, plan.reference,
                                               edit.previousReference, false, false));
            }
            TRY(hostConfigurationObject(file.text));
            plan.configurationFiles.push_back(file.path);
            plan.files.push_back(std::move(file));
        }
    }
    return plan;
}

Result<protocol::Value> InstallOpenCodeConfigurationReviewed(const Context& ctx, const OpenCodeConfigurationPlan* plan,
                                                             bool confirmed) {
    if (!confirmed || plan == nullptr) return std::unexpected(hostConfigurationFailure("setup_installation_choice_required"));
    if (ctx.cancelled()) return std::unexpected(contextError());
    const std::string metadataPath = joinPath(plan->directory, "nimbra-installation.json");
    for (const auto& file : plan->files) TRY(unchanged(file.path, !file.missing, file.previous));
    TRY(unchanged(metadataPath, plan->metadataExists, plan->metadata));
    TRY(unchanged(plan->plugin, plan->pluginExists, plan->pluginPrevious));

    TRY(makeDirectory(plan->directory));
    TRY(hostDirectory(plan->directory));
    TRY(makeDirectory(filepath::Dir(plan->plugin)));

    const HostConfigurationInput& input = plan->input;
    const bool v2 = input.openCodeLayout == "v2";
    TRY(writePlanned(ctx, plan->plugin, v2 ? hostOpenCodeV2Plugin(input) : hostOpenCodePlugin(input),
                     plan->pluginExists, plan->pluginPrevious));
    for (const auto& file : plan->files) TRY(writePlanned(ctx, file.path, file.text, !file.missing, file.previous));
    protocol::Object metadata{{"version", 1},
                              {"plugin", plan->reference},
                              {"skillPath", plan->skillsPath},
                              {"configPath", input.configPath},
                              {"dataDirectory", input.dataDirectory},
                              {"endpoint", input.endpoint}};
    TRY(writePlanned(ctx, metadataPath, TRY(hostJSON(protocol::Value(std::move(metadata)))), plan->metadataExists,
                     plan->metadata));
    return protocol::Value(protocol::Object{
        {"directory", plan->directory}, {"plugin", plan->plugin}, {"actualSettingsModified", true}});
}

}  // namespace nimbra::native
