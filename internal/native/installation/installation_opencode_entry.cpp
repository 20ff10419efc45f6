// The managed OpenCode entry: build, match, check, remove and state.
#include "native/installation/installation_opencode_entry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/installation/installation_opencode_configuration.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool secondLayout(const ManagedNativeRecord& record) { return record.openCodeLayout == "v2"; }

std::string pluginDirectory(const std::string& directory) { return joinPath(directory, "nimbra-native"); }

// The file's text, or nothing when it does not exist.
Result<std::optional<std::string>> readIfPresent(const std::string& path) {
    auto text = hostReadFile(path);
    if (!text) {
        if (hostErrno(text.error(), ENOENT)) return std::nullopt;
        return std::unexpected(std::move(text).error());
    }
    return std::move(*text);
}

// lstat of path: true when something is there, false when nothing is.
Result<bool> present(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return std::unexpected(hostOSError("lstat", path, errno));
}

const protocol::Value* member(const protocol::Value* object, std::string_view name) {
    if (object == nullptr || !object->isAnyObject()) return nullptr;
    return object->find(name);
}

// The server entry of a configuration object under mcp (v1) or mcp.servers (v2).
const protocol::Value* serverEntry(const protocol::Value& configuration, bool v2) {
    const protocol::Value* entry = member(&configuration, "mcp");
    if (v2) entry = member(entry, "servers");
    return member(entry, "nimbra");
}

// Whether one item of a plugin list names reference: the text itself, a list
// whose first element is it, or an object whose package is it.
bool namesReference(const protocol::Value& item, std::string_view reference) {
    if (item.isString()) return item.string() == reference;
    if (item.isArray()) {
        const auto& list = item.array();
        return !list.empty() && list.front().isString() && list.front().string() == reference;
    }
    if (const protocol::Value* package = member(&item, "package"))
        return package->isString() && package->string() == reference;
    return false;
}

bool listsReference(const protocol::Value* list, std::string_view reference) {
    if (list == nullptr || !list->isArray()) return false;
    for (const auto& item : list->array())
        if (namesReference(item, reference)) return true;
    return false;
}

// The existing opencode.json and opencode.jsonc (or tui.*) of directory.
Result<std::vector<HostSelectedFile>> existingConfigurations(const std::string& directory, std::string_view base) {
    auto files = TRY(hostSelectedConfigurations(directory, base));
    std::erase_if(files, [](const HostSelectedFile& file) { return file.missing; });
    return files;
}

// A text member of the metadata, the empty text when absent or not a text.
std::string metadataText(const protocol::Value& metadata, std::string_view name) {
    const protocol::Value* value = member(&metadata, name);
    return value != nullptr && value->isString() ? value->string() : std::string();
}

fault::Error conflict() { return hostConfigurationFailure("setup_host_config_conflict"); }
fault::Error changed() { return hostConfigurationFailure("setup_host_config_changed"); }

// text with the list at path written back without the items drop rejects, when
// any was dropped.
template <class Drop>
Result<std::string> withoutItems(std::string text, const protocol::Value* list, const std::vector<std::string>& path,
                                 Drop drop) {
    if (list == nullptr || !list->isArray()) return text;
    protocol::Array kept;
    for (const auto& item : list->array())
        if (!drop(item)) kept.push_back(item);
    if (kept.size() == list->array().size()) return text;
    return hostSetConfiguration(text, path, protocol::Value(std::move(kept)));
}

// The opencode file's text without the record's entry, skill path and plugin
// reference (v1: in the server plugin list, v2: in plugins).
Result<std::string> removeFromOpenCodeFile(const std::string& text, const ManagedNativeRecord& record,
                                           const ManagedOpenCodePaths& paths) {
    const bool v2 = secondLayout(record);
    const protocol::Value configuration(TRY(hostConfigurationObject(text)));
    std::string edited = text;
    const protocol::Value* entry = serverEntry(configuration, v2);
    if (entry != nullptr && managedOpenCodeSpecMatches(*entry, record.managedSpec)) {
        std::vector<std::string> path = v2 ? std::vector<std::string>{"mcp", "servers", "nimbra"}
                                           : std::vector<std::string>{"mcp", "nimbra"};
        edited = TRY(hostRemoveConfiguration(edited, path));
    }
    auto isSkill = [&](const protocol::Value& item) { return item.isString() && item.string() == paths.skillPath; };
    if (const protocol::Value* skills = member(&configuration, "skills")) {
        if (skills->isArray()) edited = TRY(withoutItems(std::move(edited), skills, {"skills"}, isSkill));
        else edited = TRY(withoutItems(std::move(edited), member(skills, "paths"), {"skills", "paths"}, isSkill));
    }
    auto isReference = [&](const protocol::Value& item) { return namesReference(item, paths.reference); };
    const std::string list = v2 ? "plugins" : "plugin";
    edited = TRY(withoutItems(std::move(edited), member(&configuration, list), {list}, isReference));
    return edited;
}

// A file removed; absence is no failure.
Result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(hostOSError("unlink", path, errno));
}

// Nothing but the files Nimbra writes is in the plugin folder (or there is
// no folder); else the failure the folder's removal would meet, so that an
// uninstall stops before it changes anything instead of halfway.
Result<void> onlyOwnPluginFiles(const std::string& plugins) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(plugins.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT) return {};
        return std::unexpected(hostOSError("opendir", plugins, errno));
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != ".." && name != "tui.js" && name != "server.js" && name != "package.json")
            return std::unexpected(hostOSError("rmdir", plugins, ENOTEMPTY));
    }
    if (errno != 0) return std::unexpected(hostOSError("readdir", plugins, errno));
    return {};
}

// The second layout's files an installation left when it moved to the first,
// removed where each still holds exactly the system's text, and then the
// directory when nothing else is in it.
Result<void> removeLeftSecondLayout(const std::string& plugins, const HostConfigurationInput& input) {
    const std::pair<std::string, std::vector<std::string_view>> own[] = {
        {"tui.js", {}}, {"server.js", {}}, {"package.json", {kOpenCodePluginPackage, kOpenCodePluginPackageEarlier}}};
    const std::string tui = hostOpenCodeV2Plugin(input), server = hostOpenCodeV2ServerPlugin(input);
    for (const auto& [name, packages] : own) {
        const std::string path = joinPath(plugins, name);
        auto text = TRY(readIfPresent(path));
        if (!text) continue;
        const bool ours = name == "tui.js" ? *text == tui : name == "server.js" ? *text == server
                                                                                 : std::ranges::find(packages, *text) != packages.end();
        if (ours) TRY(removeFile(path));
    }
    if (::rmdir(plugins.c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
        return std::unexpected(hostOSError("rmdir", plugins, errno));
    return {};
}

}  // namespace

HostConfigurationInput managedOpenCodeInput(const ManagedNativeRecord& record) {
    HostConfigurationInput input;
    input.localOnly = record.localOnly;
    input.packageDirectory = record.releaseDirectory;
    input.configPath = record.configPath;
    input.dataDirectory = record.dataDirectory;
    input.endpoint = record.endpoint;
    return input;
}

ManagedOpenCodePaths managedOpenCodePaths(const ManagedNativeRecord& record) {
    ManagedOpenCodePaths paths;
    if (secondLayout(record)) {
        const std::string directory = pluginDirectory(record.hostConfigPath);
        paths.module = joinPath(directory, "tui.js");
        paths.reference = hostFileURL(directory);
    } else {
        paths.module = joinPath(record.hostConfigPath, "nimbra-native.tui.mjs");
        paths.reference = hostFileURL(paths.module);
    }
    paths.skillPath = joinPath(record.releaseDirectory, "skills");
    return paths;
}

Result<std::optional<protocol::Value>> managedOpenCodeSpec(const std::optional<ManagedNativeRecord>& record) {
    if (!record) return std::nullopt;
    HostConfigurationInput input = managedOpenCodeInput(*record);
    input.openCodeLayout = record->openCodeLayout;
    const protocol::Value entry(openCodeEntry(input, TRY(hostCandidate(record->releaseDirectory))));
    // A round trip gives the entry exactly the form a file read back has.
    return TRY(protocol::Parse(TRY(protocol::Encode(entry))));
}

bool managedOpenCodeSpecMatches(const protocol::Value& value, const std::optional<protocol::Value>& expected) {
    if (!expected) return false;
    if (!value.isAnyObject() || !expected->isAnyObject()) return protocol::JSONEqual(value, *expected);
    for (std::string_view name : {"type", "command", "environment"}) {
        const protocol::Value* mine = value.find(name);
        const protocol::Value* theirs = expected->find(name);
        if ((mine == nullptr) != (theirs == nullptr)) return false;
        if (mine != nullptr && !protocol::JSONEqual(*mine, *theirs)) return false;
    }
    return true;
}

Result<void> managedOpenCodeCheck(const std::string& directory, const std::optional<ManagedNativeRecord>& prior) {
    const auto expected = TRY(managedOpenCodeSpec(prior));
    for (const auto& file : TRY(existingConfigurations(directory, "opencode"))) {
        const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
        for (bool v2 : {false, true}) {
            const protocol::Value* entry = serverEntry(configuration, v2);
            if (entry != nullptr && !managedOpenCodeSpecMatches(*entry, expected)) return std::unexpected(conflict());
        }
    }
    const bool v2 = prior && secondLayout(*prior);
    const std::string module = v2 ? joinPath(pluginDirectory(directory), "tui.js")
                                  : joinPath(directory, "nimbra-native.tui.mjs");
    if (auto text = TRY(readIfPresent(module))) {
        if (!prior) return std::unexpected(conflict());
        const HostConfigurationInput input = managedOpenCodeInput(*prior);
        if (*text != (v2 ? hostOpenCodeV2Plugin(input) : hostOpenCodePlugin(input))) return std::unexpected(changed());
    }
    // The server module of the second layout; under the first, only this
    // installation's own, left behind when it moved from the second.
    const std::string server = joinPath(pluginDirectory(directory), "server.js");
    if (auto text = TRY(readIfPresent(server))) {
        if (!prior) return std::unexpected(conflict());
        TRY(hostFile(server));
        if (*text != hostOpenCodeV2ServerPlugin(managedOpenCodeInput(*prior)))
            return std::unexpected(v2 ? changed() : conflict());
    }
    return {};
}

Result<void> managedOpenCodeRemove(const Context& ctx, const ManagedNativeRecord& record) {
    TRY(managedOpenCodeCheck(record.hostConfigPath, record));
    const bool v2 = secondLayout(record);
    const ManagedOpenCodePaths paths = managedOpenCodePaths(record);
    const std::string plugins = pluginDirectory(record.hostConfigPath);
    if (v2) {
        auto package = TRY(readIfPresent(joinPath(plugins, "package.json")));
        if (package && *package != kOpenCodePluginPackage && *package != kOpenCodePluginPackageEarlier &&
            !openCodePartialWrite(*package, kOpenCodePluginPackage))
            return std::unexpected(changed());
        TRY(onlyOwnPluginFiles(plugins));
    }

    std::vector<std::pair<HostSelectedFile, bool>> files;  // the file and whether it is an opencode file
    for (auto& file : TRY(existingConfigurations(record.hostConfigPath, "opencode"))) files.emplace_back(file, true);
    if (v2) {
        const std::string cli = joinPath(record.hostConfigPath, "cli.json");
        if (auto text = TRY(readIfPresent(cli))) {
            TRY(hostFile(cli));
            files.emplace_back(HostSelectedFile{.path = cli, .previous = *text, .text = *text}, false);
        }
    } else {
        for (auto& file : TRY(existingConfigurations(record.hostConfigPath, "tui"))) files.emplace_back(file, false);
    }
    for (const auto& [file, opencode] : files) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        std::string edited;
        if (opencode) {
            edited = TRY(removeFromOpenCodeFile(file.text, record, paths));
        } else {
            const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
            const std::string name = v2 ? "plugins" : "plugin";
            edited = TRY(withoutItems(file.text, member(&configuration, name), {name},
                                      [&](const protocol::Value& item) { return namesReference(item, paths.reference); }));
        }
        if (edited != file.text) TRY(hostReplaceSelected(file.path, edited, file.previous));
    }

    TRY(removeFile(paths.module));
    if (!v2) TRY(removeLeftSecondLayout(plugins, managedOpenCodeInput(record)));
    if (v2) {
        TRY(removeFile(joinPath(plugins, "server.js")));
        TRY(removeFile(joinPath(plugins, "package.json")));
        if (::rmdir(plugins.c_str()) != 0 && errno != ENOENT)
            return std::unexpected(hostOSError("rmdir", plugins, errno));
    }

    const std::string metadataPath = joinPath(record.hostConfigPath, "nimbra-installation.json");
    protocol::Value metadata;
    if (!TRY(readJSON(metadataPath, metadata))) return {};
    if (metadataText(metadata, "plugin") != paths.reference || metadataText(metadata, "skillPath") != paths.skillPath)
        return std::unexpected(changed());
    return removeFile(metadataPath);
}

Result<bool> managedOpenCodeStateMatches(const ManagedNativeRecord& record) {
    if (!managedOpenCodeCheck(record.hostConfigPath, record)) return false;
    const bool v2 = secondLayout(record);
    const ManagedOpenCodePaths paths = managedOpenCodePaths(record);
    protocol::Value metadata;
    if (!TRY(readJSON(joinPath(record.hostConfigPath, "nimbra-installation.json"), metadata))) return false;
    if (metadataText(metadata, "skillPath") != paths.skillPath || metadataText(metadata, "plugin") != paths.reference)
        return false;
    // The check above accepts an absent module; an installation without its
    // plugin is not in place.
    if (!TRY(readIfPresent(paths.module))) return false;

    bool serverPlugin = false;
    if (v2) {
        serverPlugin = TRY(present(joinPath(record.releaseDirectory, "opencode-v2-server.js")));
        if (serverPlugin) {
            const std::string plugins = pluginDirectory(record.hostConfigPath);
            auto package = hostReadFile(joinPath(plugins, "package.json"));
            auto server = hostReadFile(joinPath(plugins, "server.js"));
            if (!package || *package != kOpenCodePluginPackage) return false;
            if (!server || *server != hostOpenCodeV2ServerPlugin(managedOpenCodeInput(record))) return false;
        }
    }

    bool carriesServer = false, listsPlugin = false;
    for (const auto& file : TRY(existingConfigurations(record.hostConfigPath, "opencode"))) {
        const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
        const protocol::Value* entry = serverEntry(configuration, v2);
        if (entry != nullptr && managedOpenCodeSpecMatches(*entry, record.managedSpec)) carriesServer = true;
        if (serverPlugin && listsReference(member(&configuration, "plugins"), paths.reference)) listsPlugin = true;
        if (!v2 && listsReference(member(&configuration, "plugin"), paths.reference)) listsPlugin = true;
    }
    if (serverPlugin) {
        for (const auto& file : TRY(existingConfigurations(record.hostConfigPath, "cli"))) {
            if (!file.path.ends_with(".json")) continue;
            const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
            if (listsReference(member(&configuration, "plugins"), paths.reference)) return false;
        }
    }
    if (!v2) {
        // The first layout's module is a server plugin: the TUI would import
        // it from a tui file's list and never call it, so an installation
        // that left it there (as earlier ones did) needs a repair.
        for (const auto& file : TRY(existingConfigurations(record.hostConfigPath, "tui"))) {
            const protocol::Value configuration(TRY(hostConfigurationObject(file.text)));
            if (listsReference(member(&configuration, "plugin"), paths.reference)) return false;
        }
        return carriesServer && listsPlugin;
    }
    return carriesServer && (!serverPlugin || listsPlugin);
}

}  // namespace nimbra::native
