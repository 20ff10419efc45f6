// The surfaces both /Nimbra menus share, over the command templates, the
// initialization catalog and a data directory's integration status.
#include "native/command/command_routing.h"

#include <set>

#include "native/command/command_templates.h"
#include "native/initialization/initialization_plan.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kNeedsInitializationWithIdentity =
    "A local Nimbra ID already exists. Review and confirm the local module configuration without creating another ID.";
constexpr std::string_view kNeedsInitialization =
    "Nimbra has not been initialized on this device. Choose an initialization path, preview its local effects, then "
    "confirm once.";

void applyReferences(const CommandMenuNames& names, Value& value) {
    if (names.references) names.references(value);
}

// The ids of the enabled modules: the id text of each entry of the modules
// list (an entry without a text id counts as an empty id).
Result<std::set<std::string>> enabledModules(const Value& integration, bool strict) {
    std::set<std::string> enabled;
    const Value* modules = integration.find("modules");
    if (modules == nullptr || !modules->isArray()) return enabled;
    for (const Value& module : modules->array()) {
        if (!module.isObject() && strict) return fail("native_local_state_invalid", 409);
        const std::string* id = module.isObject() ? module.findString("id") : nullptr;
        enabled.insert(id != nullptr ? *id : std::string());
    }
    return enabled;
}

// The catalog's path entry (planned ones included) named id, or nothing.
std::optional<Value> catalogPath(std::string_view id) {
    Object catalog = initializationCatalog();
    auto paths = catalog.find("initializationPaths");
    if (paths == catalog.end() || !paths->second.isArray()) return std::nullopt;
    for (const Value& path : paths->second.array()) {
        const std::string* pathId = path.isObject() ? path.findString("id") : nullptr;
        if (pathId != nullptr && *pathId == id) return path;
    }
    return std::nullopt;
}

// The ids of requires that the enabled set lacks, in the order of requires;
// nothing unless requires is a list of texts.
Array missingModules(const Value& entry, const std::set<std::string>& enabled) {
    const Value* required = entry.find("requires");
    if (required == nullptr || !required->isArray()) return {};
    for (const Value& id : required->array())
        if (!id.isString()) return {};
    Array missing;
    for (const Value& id : required->array())
        if (!enabled.contains(id.string())) missing.push_back(id);
    return missing;
}

Value consoleSurface(const Value& entry, Value& templates, const LocalSnapshot& snapshot, const Value& status,
                     const Value& integration, const std::set<std::string>& enabled, std::string_view language,
                     const CommandMenuNames& names) {
    Value console = commandMember(commandMember(templates, "console"), language == "en-US" ? "en-US" : "zh-CN");
    if (Value* local = console.find("localStatus"); local != nullptr && local->isObject()) {
        Object& fields = local->object();
        fields.insert_or_assign("initializationPath", commandMember(integration, "initializationPath"));
        fields.insert_or_assign("nimbraId", commandMember(snapshot.identity, "id"));
        fields.insert_or_assign("subjectType", commandMember(snapshot.identity, "subjectType"));
        fields.insert_or_assign("uploadPrivacy", commandMember(status, "uploadPrivacy"));
    }
    if (Value* sections = console.find("sections"); sections != nullptr && sections->isArray()) {
        for (Value& section : sections->array()) {
            Value* actions = section.find("actions");
            if (actions == nullptr || !actions->isArray()) continue;
            for (Value& action : actions->array()) {
                const std::string* id = action.findString("id");
                if (id != nullptr && *id == "case")
                    action.object().insert_or_assign("selectable", Value(enabled.contains("case-workspace")));
            }
        }
    }
    applyReferences(names, console);
    Value summary = commandMember(commandMember(console, "welcome"), "summary");
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", Value("ready")},
        {"title", commandMember(commandMember(console, "header"), "title")},
        {"message", summary.isString() ? std::move(summary) : Value("")},
        {"currentInitializationPath", commandMember(integration, "initializationPath")},
        {"enabledModules", commandMember(integration, "modules")},
        {"console", std::move(console)},
    });
}

Result<Value> initializedRouting(const std::string& command, const Value& entry, Value& templates,
                                 const LocalSnapshot& snapshot, const Value& status, std::string_view language,
                                 const CommandMenuNames& names) {
    const Value integration = commandMember(status, "integration");
    const std::set<std::string> enabled = TRY(enabledModules(integration, names.strictModules));
    const Value current = commandMember(integration, "initializationPath");
    if (const std::string* future = entry.findString("futurePath"); future != nullptr && !future->empty()) {
        if (std::optional<Value> path = catalogPath(*future)) {
            const std::string* title = path->findString("title");
            return Value(Object{
                {"route", Value("nimbra-configuration-change")},
                {"state", Value("planned-service")},
                {"title", title != nullptr ? Value(*title) : Value(nullptr)},
                {"message", Value((title != nullptr ? *title : std::string()) +
                                  " is a future initialization path. The current local Nimbra remains active; no "
                                  "Worker or Hub runtime has been created.")},
                {"nextTools", commandTools({names.preview})},
                {"currentInitializationPath", current},
                {"requestedInitializationPath", std::move(*path)},
            });
        }
    }
    if (Array missing = missingModules(entry, enabled); !missing.empty()) {
        return Value(Object{
            {"route", commandMember(entry, "route")},
            {"state", Value("needs-configuration-change")},
            {"title", commandMember(entry, "title")},
            {"message", Value("This local Nimbra is initialized, but the requested service is not enabled. Preview a "
                              "configuration change before enabling it.")},
            {"nextTools", commandTools({names.preview, names.initialize})},
            {"missingModules", Value(std::move(missing))},
            {"currentInitializationPath", current},
        });
    }
    if (command == "open")
        return consoleSurface(entry, templates, snapshot, status, integration, enabled, language, names);
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", Value("ready")},
        {"title", commandMember(entry, "title")},
        {"message", Value(command == "setup"
                              ? "Nimbra is already initialized. Use setup only to preview and confirm a configuration "
                                "change; normal work does not rerun initialization."
                              : "Nimbra is already initialized. Continue with the requested local service without "
                                "rerunning setup.")},
        {"currentInitializationPath", current},
        {"enabledModules", commandMember(integration, "modules")},
        {"console", Value(nullptr)},
    });
}

Value uninitializedRouting(const std::string& command, const Value& entry, const LocalSnapshot& snapshot,
                           std::string_view language, int64_t stage, const CommandMenuNames& names) {
    Object catalog = initializationCatalog();
    auto paths = catalog.find("initializationPaths");
    Value available(availableInitializationEntries(paths != catalog.end() ? paths->second : Value()));
    const bool identity = snapshot.identity.isObject();
    if (command == "status") {
        return Value(Object{
            {"route", commandMember(entry, "route")},
            {"state", Value("not-initialized")},
            {"title", commandMember(entry, "title")},
            {"message", Value(identity ? "A local Nimbra ID already exists. Integration modules are not initialized; "
                                         "this read creates no identity, connection or upload."
                                       : "Nimbra is not initialized on this device. No Nimbra ID, remote account, "
                                         "sync, Worker, Hub, or uploaded data exists.")},
            {"nextTools", commandTools({"nimbra_command", names.preview})},
            {"initializationPaths", std::move(available)},
        });
    }
    Value surface(Object{
        {"route", Value("nimbra-initialization")},
        {"state", Value("needs-initialization")},
        {"title", Value("Set up Nimbra once")},
        {"message", Value(identity && names.identityMessage ? kNeedsInitializationWithIdentity
                                                            : kNeedsInitialization)},
        {"nextTools", commandTools({names.preview, names.initialize})},
        {"initializationPaths", std::move(available)},
    });
    Value dialogue = CommandInitialization(language, stage);
    for (auto& [name, member] : dialogue.object()) {
        applyReferences(names, member);
        surface.object().insert_or_assign(name, std::move(member));
    }
    return surface;
}

}  // namespace

CommandMenuNames fullMenuNames() {
    return CommandMenuNames{
        .preview = "nimbra_native_initialize_preview",
        .initialize = "nimbra_native_initialize",
        .strictModules = true,
        .identityMessage = true,
        .references = {},
    };
}

Value commandMember(const Value& object, std::string_view name) {
    const Value* member = object.isObject() ? object.find(name) : nullptr;
    return member != nullptr ? *member : Value(nullptr);
}

Value commandTools(std::initializer_list<std::string_view> names) {
    Array list;
    for (std::string_view name : names) list.emplace_back(name);
    return Value(std::move(list));
}

Value commandRecoverySurface() {
    return Value(Object{
        {"route", Value("nimbra-local-recovery")},
        {"state", Value("recovery-required")},
        {"title", Value("Local Nimbra recovery required")},
        {"message", Value("A local initialization or reset was interrupted. Preserve the local files and explicitly "
                          "resume initialization or reset after reviewing the pending operation. This read performs "
                          "no recovery.")},
        {"nextTools", Value(Array{})},
        {"recoveryRequired", Value(true)},
    });
}

Value commandHelpSurface(const Value& entry, const Value& templates) {
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", Value("ready")},
        {"title", commandMember(entry, "title")},
        {"message", Value("Choose a Nimbra command. Commands do not create a Nimbra ID unless the final initialization "
                          "confirmation is completed.")},
        {"commands", commandMember(templates, "help")},
    });
}

Value commandLanguageSurface(const Value& entry, const CommandMenuNames& names) {
    Value contract = commandMember(CommandInitialization("", 0), "initializationContract");
    applyReferences(names, contract);
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", Value("language-selection")},
        {"title", commandMember(entry, "title")},
        {"message", Value("Choose the display language for this Nimbra interaction. This choice is not stored in your "
                          "Nimbra ID or local initialization state.")},
        {"initializationContract", std::move(contract)},
    });
}

Result<Value> commandServiceRouting(const std::string& command, const Value& entry, Value& templates,
                                    const LocalSnapshot& snapshot, const Value& status, std::string_view language,
                                    int64_t stage, const CommandMenuNames& names) {
    const Value* initialized = status.find("initialized");
    if (initialized != nullptr && initialized->isBool() && initialized->asBool())
        return initializedRouting(command, entry, templates, snapshot, status, language, names);
    return uninitializedRouting(command, entry, snapshot, language, stage, names);
}

}  // namespace nimbra::native
