// Hermes and DeepSeek Harness configuration edits over the span-keeping YAML tree.
#include "native/host/host_configuration_yaml.h"

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "filepath/filepath.h"
#include "native/host/host_files.h"
#include "yaml/yaml.h"

namespace nimbra::native {
namespace {

using yaml::Kind;
using yaml::Node;

fault::Error conflict() { return hostConfigurationFailure("setup_host_config_conflict"); }
fault::Error invalid() { return hostConfigurationFailure("setup_host_config_invalid"); }

// A host file read once: its parsed tree and the bytes it held.
struct YamlFile {
    yaml::Document document;
    std::string original;
    bool missing = false;
};

// Reads path (which must be a regular file, not a link) and parses it; a
// missing file reads as emptyText and is marked missing; absent when missing
// and missingOK is false.
Result<std::optional<YamlFile>> readYaml(const std::string& path, std::string_view emptyText, bool missingOK) {
    YamlFile file;
    if (auto regular = hostFile(path); !regular) {
        if (!hostErrno(regular.error(), ENOENT)) return std::unexpected(regular.error());
        if (!missingOK) return std::optional<YamlFile>();
        file.missing = true;
        file.original = std::string(emptyText);
    } else {
        file.original = TRY(hostReadFile(path));
    }
    file.document = TRY(yaml::parse(file.original));
    return std::optional<YamlFile>(std::move(file));
}

Result<void> writeYaml(const std::string& path, YamlFile& file, bool remove) {
    std::string text = TRY(yaml::write(file.document));
    if (file.missing) {
        if (remove) return {};
        return hostWriteNew(path, text);
    }
    return hostReplaceSelected(path, text, file.original);
}

Result<protocol::Value> decoded(const Node* node) {
    auto value = yaml::decode(node);
    if (!value) return std::unexpected(invalid());
    return value;
}

const protocol::Value* part(const std::optional<protocol::Value>& value, std::string_view key) {
    return value ? value->find(key) : nullptr;
}

// The owned member key of parent: absent, or decoded equal to prior (else a
// conflict). Installing writes desired in place or appends it; removing
// deletes the first pair named key.
Result<void> owned(yaml::Document& document, Node* parent, std::string_view key, const protocol::Value& desired,
                   const protocol::Value* prior, bool remove) {
    Node* current = TRY(yaml::member(document, parent, key, false));
    if (current) {
        auto value = TRY(decoded(current));
        if (!prior || !(value == *prior)) return std::unexpected(conflict());
    }
    auto index = TRY(yaml::ownMember(*parent, key));
    if (remove) {
        if (index != std::string_view::npos)
            parent->content.erase(parent->content.begin() + static_cast<std::ptrdiff_t>(index - 1),
                                  parent->content.begin() + static_cast<std::ptrdiff_t>(index + 1));
        return {};
    }
    Node* fresh = yaml::fromValue(document, desired);
    if (index != std::string_view::npos) {
        parent->content[index] = fresh;
    } else {
        parent->content.push_back(yaml::freshString(document, std::string(key)));
        parent->content.push_back(fresh);
    }
    return {};
}

// The member key of parent through merge keys, adding nothing.
Result<Node*> peek(Node* parent, std::string_view key) {
    if (!parent || parent->kind != Kind::Mapping) return std::unexpected(conflict());
    auto own = TRY(yaml::ownMember(*parent, key));
    if (own != std::string_view::npos) return yaml::resolve(parent->content[own]);
    std::vector<const Node*> visiting{parent};
    for (std::size_t i = 0; i + 1 < parent->content.size(); i += 2)
        if (yaml::isMergeKey(*parent->content[i]))
            if (Node* hit = TRY(yaml::inherited(parent->content[i + 1], key, visiting))) return yaml::resolve(hit);
    return nullptr;
}

// Follows a chain of keys with peek; nullptr when a link is missing.
Result<Node*> peekPath(Node* node, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        node = TRY(peek(node, key));
        if (!node) return nullptr;
    }
    return node;
}

bool holdsPlugin(const Node& sequence) {
    for (const Node* item : sequence.content) {
        const Node* n = yaml::resolve(const_cast<Node*>(item));
        if (n && n->kind == Kind::Scalar && n->value == kHermesPlugin) return true;
    }
    return false;
}

Result<void> hermesEnabled(yaml::Document& document, Node* plugins, bool hasPrior, bool remove) {
    Node* enabled = TRY(yaml::member(document, plugins, "enabled", !remove));
    if (!enabled) return {};
    if (enabled->fresh && enabled->kind == Kind::Mapping && enabled->content.empty()) {
        auto index = TRY(yaml::ownMember(*plugins, "enabled"));
        enabled = plugins->content[index] = document.make(Node{.kind = Kind::Sequence, .fresh = true});
    }
    if (enabled->kind != Kind::Sequence) return std::unexpected(conflict());
    std::vector<Node*> items;
    bool found = false;
    for (Node* item : enabled->content) {
        if (item->kind != Kind::Scalar) return std::unexpected(conflict());
        if (item->value != kHermesPlugin) {
            items.push_back(item);
            continue;
        }
        if (found) return std::unexpected(conflict());
        found = true;
        if (!remove) {
            if (!hasPrior) return std::unexpected(conflict());
            items.push_back(item);
        }
    }
    if (!remove && !found) items.push_back(yaml::freshString(document, std::string(kHermesPlugin)));
    enabled->content = std::move(items);
    return {};
}

// Whether the mapping node itself pairs an id with one of the managed plugins.
bool holdsManagedID(const Node& node) {
    if (node.kind != Kind::Mapping) return false;
    for (std::size_t i = 0; i + 1 < node.content.size(); i += 2) {
        const Node* k = yaml::resolve(node.content[i]);
        const Node* v = yaml::resolve(node.content[i + 1]);
        if (k && v && k->kind == Kind::Scalar && v->kind == Kind::Scalar && k->value == "id" &&
            (v->value == kDshClientID || v->value == kDshWorkID))
            return true;
    }
    return false;
}

// Answers of containsManagedID for the nodes already scanned in one list.
using ManagedIDs = std::unordered_map<const Node*, bool>;

// Whether a mapping anywhere under root (aliases followed) has an id naming
// one of the managed plugins. The walk keeps its own stack, as aliases can
// lead it deeper than the file nests, and known keeps every finished answer,
// so that items sharing nodes through aliases scan each node once.
bool containsManagedID(const Node* root, ManagedIDs& known) {
    struct Frame {
        const Node* node;
        std::size_t next = 0;
    };
    std::vector<Frame> open;
    // The answer for node when it is known, else nullopt with node opened.
    auto enter = [&](const Node* node) -> std::optional<bool> {
        if (!node) return false;
        if (auto it = known.find(node); it != known.end()) return it->second;  // done, or a cycle
        known[node] = holdsManagedID(*node);
        if (known[node]) return true;
        open.push_back({node});
        return std::nullopt;
    };
    auto found = [&]() {
        for (const Frame& frame : open) known[frame.node] = true;
        return true;
    };
    if (auto answer = enter(root)) return *answer;
    while (!open.empty()) {
        Frame& frame = open.back();
        const Node* node = frame.node;
        const std::size_t children = node->kind == Kind::Alias ? 1 : node->content.size();
        if (frame.next == children) {
            open.pop_back();  // nothing under it: known says false
            continue;
        }
        const Node* child = node->kind == Kind::Alias ? node->target : node->content[frame.next];
        ++frame.next;
        if (auto answer = enter(child); answer && *answer) return found();
    }
    return false;
}

// The index of the one operation holding a managed id, or npos; a second one is a conflict.
Result<std::size_t> managedOperation(const Node& list) {
    std::size_t found = std::string_view::npos;
    ManagedIDs known;
    for (std::size_t i = 0; i < list.content.size(); ++i) {
        if (!containsManagedID(list.content[i], known)) continue;
        if (found != std::string_view::npos) return std::unexpected(conflict());
        found = i;
    }
    return found;
}

Result<Node*> patchList(yaml::Document& document) {
    if (document.root->kind != Kind::Sequence) return std::unexpected(conflict());
    return document.root;
}

protocol::Object launchObject(const HostServerLaunch& launch) {
    protocol::Array args(launch.args.begin(), launch.args.end());
    protocol::Object mcp{{"command", protocol::Value(launch.command)}, {"args", protocol::Value(std::move(args))}};
    if (!launch.env.empty()) mcp.try_emplace("env", protocol::Value(launch.env));
    return mcp;
}

}  // namespace

Result<void> yamlHostFileReadable(const std::string& path) {
    TRY(readYaml(path, "{}\n", true));
    return {};
}

Result<protocol::Value> hermesInstallationSpec(const HostConfigurationInput& input) {
    std::string executable = TRY(hostCandidate(input.packageDirectory));
    protocol::Object settings{{"executable", protocol::Value(executable)}};
    if (input.localOnly) settings.try_emplace("data_directory", protocol::Value(input.dataDirectory));
    else settings.try_emplace("config", protocol::Value(input.configPath));
    return protocol::Value(protocol::Object{
        {"mcp", protocol::Value(launchObject(hostServerLaunch(input, executable)))},
        {"settings", protocol::Value(std::move(settings))},
    });
}

Result<void> hermesConfiguration(const std::string& path, const protocol::Value& wanted,
                                 const std::optional<protocol::Value>& prior, bool remove) {
    auto file = std::move(*TRY(readYaml(path, "{}\n", true)));
    auto& document = file.document;
    Node* root = document.root;
    const bool create = !remove;
    static const protocol::Value none;
    if (Node* servers = TRY(yaml::member(document, root, "mcp_servers", create)))
        TRY(owned(document, servers, "nimbra", wanted.find("mcp") ? *wanted.find("mcp") : none, part(prior, "mcp"), remove));
    if (Node* plugins = TRY(yaml::member(document, root, "plugins", create))) {
        TRY(hermesEnabled(document, plugins, prior.has_value(), remove));
        if (Node* disabled = TRY(peek(plugins, "disabled")); disabled && !remove) {
            if (disabled->kind != Kind::Sequence || holdsPlugin(*disabled)) return std::unexpected(conflict());
        }
        if (Node* entries = TRY(yaml::member(document, plugins, "entries", create)))
            if (Node* entry = TRY(yaml::member(document, entries, kHermesPlugin, create)))
                TRY(owned(document, entry, "settings", wanted.find("settings") ? *wanted.find("settings") : none,
                          part(prior, "settings"), remove));
    }
    return writeYaml(path, file, remove);
}

Result<bool> hermesConfigured(const std::string& path, const protocol::Value& wanted) {
    auto file = TRY(readYaml(path, "", false));
    if (!file) return false;
    Node* root = file->document.root;
    Node* server = TRY(peekPath(root, {"mcp_servers", "nimbra"}));
    if (!server || !wanted.find("mcp") || TRY(decoded(server)) != *wanted.find("mcp")) return false;
    Node* enabled = TRY(peekPath(root, {"plugins", "enabled"}));
    if (!enabled) return false;
    if (enabled->kind != Kind::Sequence) return std::unexpected(conflict());
    if (!holdsPlugin(*enabled)) return false;
    Node* settings = TRY(peekPath(root, {"plugins", "entries", kHermesPlugin, "settings"}));
    if (!settings || !wanted.find("settings")) return false;
    return TRY(decoded(settings)) == *wanted.find("settings");
}

Result<bool> hermesHoldsEntries(const std::string& path) {
    auto file = TRY(readYaml(path, "", false));
    if (!file) return false;
    Node* root = file->document.root;
    if (TRY(peekPath(root, {"mcp_servers", "nimbra"}))) return true;
    if (TRY(peekPath(root, {"plugins", "entries", kHermesPlugin, "settings"}))) return true;
    Node* enabled = TRY(peekPath(root, {"plugins", "enabled"}));
    return enabled && enabled->kind == Kind::Sequence && holdsPlugin(*enabled);
}

Result<protocol::Value> dshInstallationSpec(const HostConfigurationInput& input) {
    std::string executable = TRY(hostCandidate(input.packageDirectory));
    const std::string adapter =
        filepath::Join(filepath::Join(filepath::Join(input.packageDirectory, "host-adapters"), "deepseek-harness"), "index.mjs");
    TRY(hostFile(adapter));
    protocol::Object client = launchObject(hostServerLaunch(input, executable));
    client.try_emplace("serverName", protocol::Value("nimbra"));
    client.try_emplace("transport", protocol::Value("stdio"));
    protocol::Object work{{"executable", protocol::Value(executable)}};
    if (input.localOnly) work.try_emplace("dataDirectory", protocol::Value(input.dataDirectory));
    else work.try_emplace("configPath", protocol::Value(input.configPath));
    protocol::Array insert{
        protocol::Value(protocol::Object{{"id", protocol::Value(kDshClientID)},
                                         {"name", protocol::Value("@deepseek-ai/dsh-mcp-client")},
                                         {"config", protocol::Value(std::move(client))}}),
        protocol::Value(protocol::Object{{"id", protocol::Value(kDshWorkID)},
                                         {"name", protocol::Value(adapter)},
                                         {"config", protocol::Value(std::move(work))}}),
    };
    return protocol::Value(protocol::Object{{"insert", protocol::Value(std::move(insert))}});
}

Result<void> dshPatch(const std::string& path, const protocol::Value& wanted, const std::optional<protocol::Value>& prior,
                      bool remove) {
    auto file = std::move(*TRY(readYaml(path, "[]\n", true)));
    Node* list = TRY(patchList(file.document));
    auto index = TRY(managedOperation(*list));
    if (index != std::string_view::npos) {
        auto value = TRY(decoded(list->content[index]));
        if (!prior || !(value == *prior)) return std::unexpected(conflict());
    }
    const auto at = list->content.begin() + static_cast<std::ptrdiff_t>(index == std::string_view::npos ? 0 : index);
    if (remove) {
        if (index != std::string_view::npos) list->content.erase(at);
    } else if (index != std::string_view::npos) {
        list->content[index] = yaml::fromValue(file.document, wanted);
    } else {
        list->content.push_back(yaml::fromValue(file.document, wanted));
    }
    return writeYaml(path, file, remove);
}

Result<bool> dshConfigured(const std::string& path, const protocol::Value& wanted) {
    auto file = TRY(readYaml(path, "", false));
    if (!file) return false;
    Node* list = TRY(patchList(file->document));
    ManagedIDs known;
    for (std::size_t i = 0, found = 0; i < list->content.size(); ++i) {
        if (!containsManagedID(list->content[i], known)) continue;
        if (++found > 1) return std::unexpected(conflict());
        if (TRY(decoded(list->content[i])) != wanted) return false;
    }
    return TRY(managedOperation(*list)) != std::string_view::npos;
}

Result<bool> dshHoldsEntries(const std::string& path) {
    auto file = TRY(readYaml(path, "", false));
    if (!file) return false;
    Node* list = TRY(patchList(file->document));
    return TRY(managedOperation(*list)) != std::string_view::npos;
}

}  // namespace nimbra::native
