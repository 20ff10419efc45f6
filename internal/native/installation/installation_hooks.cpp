// Observation hook groups in hooks.json and settings.json.
#include "native/installation/installation_hooks.h"

#include <algorithm>
#include <cerrno>
#include <functional>

#include "native/host/host_configuration.h"
#include "native/host/host_configuration_jsonc.h"
#include "native/host/host_files.h"
#include "native/installation/installation_release.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

bool absolute(std::string_view path) { return hostPathText(path); }

// Whether a program argument carries a NUL.
bool withNul(std::string_view node, const std::vector<std::string>& args) {
    if (node.find('\0') != std::string_view::npos) return true;
    for (const auto& arg : args)
        if (arg.find('\0') != std::string::npos) return true;
    return false;
}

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

// The groups of event in the configuration that are not the system's.
std::vector<protocol::Value> othersOf(const protocol::Value& configuration, std::string_view event,
                                      const std::function<bool(std::string_view, const protocol::Value&)>& ours) {
    std::vector<protocol::Value> out;
    const protocol::Value* hooks = configuration.find("hooks");
    const protocol::Value* list = hooks != nullptr && hooks->isAnyObject() ? hooks->find(event) : nullptr;
    if (list == nullptr || !list->isArray()) return out;
    for (const auto& group : list->array())
        if (!ours(event, group)) out.push_back(group);
    return out;
}

// The edited text is checked before it is written: the host must read it
// back, and every group that is not the system's must read back exactly as
// the text read writes it (the groups are written anew from a reading that
// replaces an unpaired surrogate or a byte that is not UTF-8), so that an
// edit never changes what it does not own. Else
// setup_host_config_invalid, and nothing is written.
Result<void> checkEdited(std::string_view host, std::string_view read, std::string_view edited,
                         const std::function<bool(std::string_view, const protocol::Value&)>& ours) {
    TRY(hostConfigurationObject(edited));
    auto before = hostConfigurationAsWritten(read);
    auto after = hostConfigurationAsWritten(edited);
    if (!before || !after) return std::unexpected(hostConfigurationFailure("setup_host_config_invalid"));
    for (auto event : managedHookEvents(host))
        if (othersOf(*before, event, ours) != othersOf(*after, event, ours))
            return std::unexpected(hostConfigurationFailure("setup_host_config_invalid"));
    return {};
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

    // Every Claude Code runs "command" through a shell; only recent ones know
    // "args" (the exec form, no shell), and older ones may refuse the member.
    // So the entry is one command line of quoted words wherever the words
    // allow one, and for Claude Code the exec form where a path holds a
    // character no shell line carries (CR or LF). Codex knows no argument
    // list: such a path is refused there.
    protocol::Object entry;
    entry["type"] = "command";
    entry["timeout"] = 30;
    auto line = managedShellQuote(node);
    for (const auto& arg : args) {
        if (!line) break;
        auto word = managedShellQuote(arg);
        if (word) *line += " " + *word;
        else line = std::unexpected(std::move(word).error());
    }
    if (line) {
        entry["command"] = std::move(*line);
    } else if (host == "claude-code" && !withNul(node, args)) {
        entry["command"] = node;
        protocol::Array list;
        for (const auto& arg : args) list.push_back(protocol::Value(arg));
        entry["args"] = std::move(list);
    } else {
        return std::unexpected(std::move(line).error());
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

namespace {

Result<void> installHooks(std::string_view host, const std::string& path, const protocol::Value& desired,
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
        if (current == nullptr || current->array().empty()) {
            text = TRY(hostSetConfiguration(text, {"hooks", std::string(event)}, protocol::Array{*want}));
            continue;
        }
        // Element by element, so that the person's groups keep their bytes.
        std::vector<std::optional<protocol::Value>> list;
        bool placed = false;
        for (const auto& group : current->array()) {
            bool ours = sameGroup(group, want) || sameGroup(group, oldGroup) || sameGroup(group, olderGroup);
            if (!ours) {
                list.emplace_back(group);
            } else if (!placed) {
                list.emplace_back(*want);
                placed = true;
            } else {
                list.emplace_back(std::nullopt);
            }
        }
        std::vector<protocol::Value> appended;
        if (!placed) appended.push_back(*want);
        text = TRY(hostEditArray(text, {"hooks", std::string(event)}, list, appended));
    }
    if (!file.missing && text == file.text) return {};  // every group is in place already
    TRY(checkEdited(host, file.text, text, [&](std::string_view event, const protocol::Value& group) {
        return sameGroup(group, eventGroup(desired, event)) || sameGroup(group, eventGroup(old, event)) ||
               sameGroup(group, eventGroup(older, event));
    }));
    if (file.missing) return hostWriteNew(path, text);
    return hostReplaceSelected(path, text, file.text);
}

// Codex keys a hook's trust by its place in the event's list ("<event>:<group
// index>:<handler index>"): a group of the system's that a group of the
// person's follows leaves an empty group in its place, so that the person's
// hooks keep their places and so their trust. Codex lists no hook for it.
bool keepsPlaces(std::string_view host) { return host == "codex"; }

const protocol::Value& placeholder() {
    static const protocol::Value empty(protocol::Object{{"hooks", protocol::Array{}}});
    return empty;
}

// For each group of the event's list: what it becomes without the system's
// old group (none: it goes).
std::vector<std::optional<protocol::Value>> withoutOld(std::string_view host, const protocol::Array& current,
                                                       const std::optional<protocol::Value>& oldGroup) {
    std::vector<std::optional<protocol::Value>> list;
    bool othersAfter = false;
    for (std::size_t i = current.size(); i-- > 0;) {
        const protocol::Value& group = current[i];
        if (!sameGroup(group, oldGroup)) {
            list.emplace_back(group);
            othersAfter = true;
        } else if (othersAfter && keepsPlaces(host)) {
            list.emplace_back(placeholder());
        } else {
            list.emplace_back(std::nullopt);
        }
    }
    std::reverse(list.begin(), list.end());
    return list;
}

// The text without every group equal to old's, checked as it would be written.
Result<std::string> withoutGroups(std::string_view host, const std::string& read,
                                  const std::optional<protocol::Value>& old) {
    protocol::Value hooks = TRY(hooksMember(read));
    std::string text = read;
    for (auto event : managedHookEvents(host)) {
        const protocol::Value* current = hooks.find(event);
        if (current == nullptr) continue;
        if (!current->isArray()) return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));
        auto oldGroup = eventGroup(old, event);
        auto list = withoutOld(host, current->array(), oldGroup);
        bool removed = false;
        for (const auto& group : current->array()) removed = removed || sameGroup(group, oldGroup);
        if (!removed) continue;
        text = TRY(hostEditArray(text, {"hooks", std::string(event)}, list, {}));
    }
    // Checked as the install checks its own: a host never gets a file it
    // could not read back, nor one whose other hooks changed (an empty group
    // runs nothing, whoever's it is).
    if (text != read) {
        TRY(checkEdited(host, read, text, [&](std::string_view event, const protocol::Value& group) {
            return sameGroup(group, eventGroup(old, event)) ||
                   (keepsPlaces(host) && protocol::JSONEqual(group, placeholder()));
        }));
    }
    return text;
}

Result<void> removeHooks(std::string_view host, const std::string& path, const std::optional<protocol::Value>& old) {
    if (!old) return {};
    if (!absolute(path)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    HookFile file = TRY(readHookFile(path));
    if (file.missing) return {};
    std::string text = TRY(withoutGroups(host, file.text, old));
    return hostReplaceSelected(path, text, file.text);
}

Result<void> checkRemoval(std::string_view host, const std::string& path, const std::optional<protocol::Value>& old,
                          const std::optional<protocol::Value>& older) {
    if (!old && !older) return {};
    if (!absolute(path)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    HookFile file = TRY(readHookFile(path));
    if (file.missing) return {};
    std::string text = file.text;
    if (old) text = TRY(withoutGroups(host, text, old));
    if (older) TRY(withoutGroups(host, text, older));
    return {};
}

Result<protocol::Array> placesKept(std::string_view host, const std::string& path,
                                   const std::optional<protocol::Value>& old) {
    protocol::Array events;
    if (!old || !keepsPlaces(host) || !absolute(path)) return events;
    HookFile file = TRY(readHookFile(path));
    if (file.missing) return events;
    protocol::Value hooks = TRY(hooksMember(file.text));
    for (auto event : managedHookEvents(host)) {
        const protocol::Value* current = hooks.find(event);
        if (current == nullptr || !current->isArray()) continue;
        for (const auto& group : withoutOld(host, current->array(), eventGroup(old, event)))
            if (group && protocol::JSONEqual(*group, placeholder()) &&
                std::find(events.begin(), events.end(), protocol::Value(std::string(event))) == events.end())
                events.push_back(protocol::Value(std::string(event)));
    }
    return events;
}

}  // namespace

Result<void> managedHooks(std::string_view host, const std::string& path, const protocol::Value& desired,
                          const std::optional<protocol::Value>& old, const std::optional<protocol::Value>& older) {
    return asHostFileResult(installHooks(host, path, desired, old, older));
}

Result<void> removeManagedHooks(std::string_view host, const std::string& path,
                                const std::optional<protocol::Value>& old) {
    return asHostFileResult(removeHooks(host, path, old));
}

Result<void> checkManagedHooksRemoval(std::string_view host, const std::string& path,
                                      const std::optional<protocol::Value>& old,
                                      const std::optional<protocol::Value>& older) {
    return asHostFileResult(checkRemoval(host, path, old, older));
}

Result<protocol::Array> managedHookPlacesKept(std::string_view host, const std::string& path,
                                              const std::optional<protocol::Value>& old) {
    return asHostFileResult(placesKept(host, path, old));
}

}  // namespace nimbra::native
