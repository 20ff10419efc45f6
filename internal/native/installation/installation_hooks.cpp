// Observation hook groups in hooks.json and settings.json.
#include "native/installation/installation_hooks.h"

#include <cerrno>

#include "native/host/host_configuration.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/installation/installation_release.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool absolute(std::string_view path) { return hostPathText(path); }

// The group for event in a stored value: the value itself when it is a group,
// else its member named after the event.
std::optional<protocol::Value> eventGroup(const std::optional<protocol::Value>& value, std::string_view event) {
    if (!value || !value->isAnyObject()) return std::nullopt;
    if (value->find("hooks") != nullptr) return *value;
    if (const auto* group = value->find(event)) return *group;
    return std::nullopt;
}

bool sameGroup(const protocol::Value& a, const std::optional<protocol::Value>& b) {
    return b.has_value() && protocol::JSONEqual(a, *b);
}

// The hook file's text and whether it was missing.
struct HookFile {
    std::string text;
    bool missing = false;
};

Result<HookFile> readHookFile(const std::string& path) {
    HookFile file;
    if (auto present = hostFile(path); !present) {
        if (!hostErrno(present.error(), ENOENT)) return std::unexpected(std::move(present).error());
        file.text = "{}\n";
        file.missing = true;
        return file;
    }
    file.text = TRY(hostReadFile(path));
    return file;
}

// The event lists of the file's "hooks" member (absent or no object: none).
Result<protocol::Value> hooksMember(std::string_view text) {
    auto object = TRY(hostConfigurationObject(text));
    auto hooks = object.find("hooks");
    if (hooks == object.end() || !hooks->second.isAnyObject()) return protocol::Value(protocol::Object{});
    return hooks->second;
}

}  // namespace

std::vector<std::string_view> managedHookEvents(std::string_view host) {
    std::vector<std::string_view> events = {"UserPromptSubmit", "PostToolUse", "Stop"};
    if (host == "claude-code") events.push_back("PostToolUseFailure");
    return events;
}

Result<std::string> managedShellQuote(std::string_view text) {
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return std::unexpected(hostConfigurationFailure("setup_hook_path_unsupported"));
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

Result<protocol::Value> managedHookGroup(std::string_view host, const std::string& node,
                                         const std::string& releaseDirectory, const std::string& configPath,
                                         const std::string& dataDirectory) {
    if (!absolute(node) || !absolute(releaseDirectory))
        return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    TRY(installationExecutable(node));
    const std::string script =
        joinPath(joinPath(joinPath(releaseDirectory, "host-adapters"), std::string(host)), "hook.mjs");
    TRY(hostFile(script));
    const std::string executable = TRY(hostCandidate(releaseDirectory));
    std::vector<std::string> args = {script, "--executable", executable};
    if (!configPath.empty()) args.insert(args.end(), {"--config", configPath});
    else args.insert(args.end(), {"--data-dir", dataDirectory});

    protocol::Object entry;
    entry["type"] = "command";
    entry["timeout"] = 30;
    if (host == "claude-code") {
        entry["command"] = node;
        protocol::Array list;
        for (auto& arg : args) list.emplace_back(arg);
        entry["args"] = std::move(list);
    } else {
        std::string line = TRY(managedShellQuote(node));
        for (const auto& arg : args) line += " " + TRY(managedShellQuote(arg));
        entry["command"] = std::move(line);
    }
    protocol::Object group;
    for (auto event : managedHookEvents(host))
        group[event] = protocol::Object{{"hooks", protocol::Array{protocol::Value(entry)}}};
    std::string text;
    TRY(protocol::appendValue(text, protocol::Value(std::move(group))));
    auto decoded = protocol::Parse(text);
    if (!decoded) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    return std::move(*decoded);
}

Result<void> managedHooks(std::string_view host, const std::string& path, const protocol::Value& desired,
                          const std::optional<protocol::Value>& old, const std::optional<protocol::Value>& older) {
    if (!absolute(path)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    HookFile file = TRY(readHookFile(path));
    protocol::Value hooks = TRY(hooksMember(file.text));
    std::string text = file.text;
    for (auto event : managedHookEvents(host)) {
        const protocol::Value* current = hooks.find(event);
        if (current != nullptr && !current->isArray())
            return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        auto want = eventGroup(desired, event);
        if (!want) continue;
        auto oldGroup = eventGroup(old, event);
        auto olderGroup = eventGroup(older, event);
        protocol::Array list;
        bool placed = false;
        if (current != nullptr) {
            for (const auto& group : current->array()) {
                bool ours = sameGroup(group, want) || sameGroup(group, oldGroup) || sameGroup(group, olderGroup);
                if (!ours) {
                    list.push_back(group);
                } else if (!placed) {
                    list.push_back(*want);
                    placed = true;
                }
            }
        }
        if (!placed) list.push_back(*want);
        text = TRY(hostSetConfiguration(text, {"hooks", std::string(event)}, protocol::Value(std::move(list))));
    }
    TRY(hostConfigurationObject(text));
    if (file.missing) return hostWriteNew(path, text);
    if (text == file.text) return {};  // every group is in place already
    return hostReplaceSelected(path, text, file.text);
}

Result<void> removeManagedHooks(std::string_view host, const std::string& path,
                                const std::optional<protocol::Value>& old) {
    if (!old) return {};
    if (!absolute(path)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    HookFile file = TRY(readHookFile(path));
    if (file.missing) return {};
    protocol::Value hooks = TRY(hooksMember(file.text));
    std::string text = file.text;
    for (auto event : managedHookEvents(host)) {
        const protocol::Value* current = hooks.find(event);
        if (current == nullptr) continue;
        if (!current->isArray()) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        auto oldGroup = eventGroup(old, event);
        protocol::Array list;
        for (const auto& group : current->array())
            if (!sameGroup(group, oldGroup)) list.push_back(group);
        if (list.size() == current->array().size()) continue;
        text = TRY(hostSetConfiguration(text, {"hooks", std::string(event)}, protocol::Value(std::move(list))));
    }
    // The edited text is checked as the install checks its own before it is
    // written: a host never gets a file it could not read back.
    TRY(hostConfigurationObject(text));
    return hostReplaceSelected(path, text, file.text);
}

}  // namespace nimbra::native
