// The integration pack's /Nimbra menu over the command templates, the
// integration snapshot, the connection status, the privacy view and the
// local work list.
#include "native/integration/integration_menu.h"

#include <set>

#include "native/history/history_read.h"
#include "native/initialization/initialization_plan.h"
#include "native/integration/integration_connection.h"
#include "native/integration/integration_privacy.h"
#include "native/integration/integration_snapshot.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kPreviewTool = "nimbra_integration_preview_initialization";
constexpr std::string_view kInitializeTool = "nimbra_integration_initialize";

Value tools(std::initializer_list<std::string_view> names) {
    Array list;
    for (std::string_view name : names) list.emplace_back(name);
    return Value(std::move(list));
}

Value memberOr(const Value& object, std::string_view name) {
    const Value* member = object.isObject() ? object.find(name) : nullptr;
    return member != nullptr ? *member : Value(nullptr);
}

Value recoverySurface() {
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

// The answer of the service routing once the directory is initialized.
Result<Value> initializedSurface(const std::string& command, const Value& entry, const Value& status,
                                 const LocalSnapshot& snapshot, const Object& catalog, const Value& templates,
                                 std::string_view language) {
    const Value& integration = *status.find("integration");
    std::set<std::string> enabled;
    if (const Value* modules = integration.find("modules"); modules != nullptr && modules->isArray())
        for (const Value& module : modules->array()) {
            const std::string* id = module.isObject() ? module.findString("id") : nullptr;
            enabled.insert(id != nullptr ? *id : std::string());
        }
    const Value current = memberOr(integration, "initializationPath");
    if (const std::string* future = entry.findString("futurePath"); future != nullptr && !future->empty()) {
        auto paths = catalog.find("initializationPaths");
        if (paths != catalog.end() && paths->second.isArray())
            for (const Value& path : paths->second.array()) {
                const std::string* id = path.isObject() ? path.findString("id") : nullptr;
                if (id == nullptr || *id != *future) continue;
                const std::string* title = path.findString("title");
                const std::string name = title != nullptr ? *title : std::string();
                return Value(Object{
                    {"route", Value("nimbra-configuration-change")},
                    {"state", Value("planned-service")},
                    {"title", title != nullptr ? Value(name) : Value(nullptr)},
                    {"message", Value(name + " is a future initialization path. The current local Nimbra remains "
                                             "active; no Worker or Hub runtime has been created.")},
                    {"nextTools", tools({kPreviewTool})},
                    {"currentInitializationPath", current},
                    {"requestedInitializationPath", path},
                });
            }
    }
    if (const Value* required = entry.find("requires"); required != nullptr && required->isArray()) {
        bool texts = true;
        for (const Value& id : required->array()) texts = texts && id.isString();
        Array missing;
        if (texts)
            for (const Value& id : required->array())
                if (!enabled.contains(id.string())) missing.push_back(id);
        if (!missing.empty())
            return Value(Object{
                {"route", memberOr(entry, "route")},
                {"state", Value("needs-configuration-change")},
                {"title", memberOr(entry, "title")},
                {"message", Value("This local Nimbra is initialized, but the requested service is not enabled. "
                                  "Preview a configuration change before enabling it.")},
                {"nextTools", tools({kPreviewTool, kInitializeTool})},
                {"missingModules", Value(std::move(missing))},
                {"currentInitializationPath", current},
            });
    }
    if (command == "open") {
        Value console = *templates.find("console")->find(language == "en-US" ? "en-US" : "zh-CN");
        Object& localStatus = console.find("localStatus")->object();
        localStatus["initializationPath"] = current;
        localStatus["nimbraId"] = memberOr(snapshot.identity, "id");
        localStatus["subjectType"] = memberOr(snapshot.identity, "subjectType");
        localStatus["uploadPrivacy"] = *status.find("uploadPrivacy");
        if (Value* sections = console.find("sections"); sections != nullptr && sections->isArray())
            for (Value& section : sections->array())
                if (Value* actions = section.find("actions"); actions != nullptr && actions->isArray())
                    for (Value& action : actions->array())
                        if (const std::string* id = action.findString("id"); id != nullptr && *id == "case")
                            action.object()["selectable"] = Value(enabled.contains("case-workspace"));
        integrationReferences(console);
        const Value* summary = console.find("welcome")->find("summary");
        return Value(Object{
            {"route", memberOr(entry, "route")},
            {"state", Value("ready")},
            {"title", memberOr(*console.find("header"), "title")},
            {"message", summary != nullptr && summary->isString() ? *summary : Value("")},
            {"currentInitializationPath", current},
            {"enabledModules", memberOr(integration, "modules")},
            {"console", std::move(console)},
        });
    }
    return Value(Object{
        {"route", memberOr(entry, "route")},
        {"state", Value("ready")},
        {"title", memberOr(entry, "title")},
        {"message", Value(command == "setup"
                              ? "Nimbra is already initialized. Use setup only to preview and confirm a configuration "
                                "change; normal work does not rerun initialization."
                              : "Nimbra is already initialized. Continue with the requested local service without "
                                "rerunning setup.")},
        {"currentInitializationPath", current},
        {"enabledModules", memberOr(integration, "modules")},
        {"console", Value(nullptr)},
    });
}

Value uninitializedSurface(const std::string& command, const Value& entry, const LocalSnapshot& snapshot,
                           const Object& catalog, std::string_view language, int64_t stage) {
    auto paths = catalog.find("initializationPaths");
    Value available(availableInitializationEntries(paths != catalog.end() ? paths->second : Value()));
    if (command == "status")
        return Value(Object{
            {"route", memberOr(entry, "route")},
            {"state", Value("not-initialized")},
            {"title", memberOr(entry, "title")},
            {"message", Value(snapshot.identity.isObject()
                                  ? "A local Nimbra ID already exists. Integration modules are not initialized; this "
                                    "read creates no identity, connection or upload."
                                  : "Nimbra is not initialized on this device. No Nimbra ID, remote account, sync, "
                                    "Worker, Hub, or uploaded data exists.")},
            {"nextTools", tools({"nimbra_command", kPreviewTool})},
            {"initializationPaths", std::move(available)},
        });
    Value surface(Object{
        {"route", Value("nimbra-initialization")},
        {"state", Value("needs-initialization")},
        {"title", Value("Set up Nimbra once")},
        {"message", Value("Nimbra has not been initialized on this device. Choose an initialization path, preview its "
                          "local effects, then confirm once.")},
        {"nextTools", tools({kPreviewTool, kInitializeTool})},
        {"initializationPaths", std::move(available)},
    });
    Value dialogue = CommandInitialization(language, stage);
    for (auto& [name, member] : dialogue.object()) {
        integrationReferences(member);
        surface.object()[name] = std::move(member);
    }
    return surface;
}

void replaceInside(std::string& text) {
    static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
        {"nimbra_native_initialize_preview", kPreviewTool},
        {"nimbra_native_initialize", kInitializeTool},
    };
    if (text.find("nimbra_native_initialize") == std::string::npos) return;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        bool replaced = false;
        for (const auto& [from, to] : kNames)
            if (text.compare(at, from.size(), from) == 0) {
                out += to;
                at += from.size();
                replaced = true;
                break;
            }
        if (!replaced) out += text[at++];
    }
    text = std::move(out);
}

}  // namespace

void integrationReferences(Value& value) {
    if (value.isObject()) {
        for (auto& [name, member] : value.object()) integrationReferences(member);
    } else if (value.isArray()) {
        for (Value& item : value.array()) integrationReferences(item);
    } else if (value.isString()) {
        replaceInside(value.string());
    }
}

Result<Value> IntegrationCommand(const Context& ctx, const Store& store, std::string_view command,
                                 std::string_view language, int64_t stage) {
    const std::string name = commandNormalize(command);
    const Value templates = commandTemplates();
    const Value* entry = templates.find("commands")->find(name);
    if (entry == nullptr || !entry->isObject()) return fail("native_command_unknown", 409);
    const LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    const Value status = integrationStatus(snapshot);
    const Object catalog = initializationCatalog();

    Value surface;
    if (snapshot.recoveryRequired.value_or(false)) {
        surface = recoverySurface();
    } else if (name == "connect") {
        Value connection = TRY(IntegrationConnectionStatus(ctx, store));
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"title", memberOr(*entry, "title")},
            {"state", memberOr(connection, "state")},
            {"connectionContract", std::move(connection)},
            {"nextTools", tools({"nimbra_connection_preview", "nimbra_connection_status"})},
        });
    } else if (name == "help") {
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"state", Value("ready")},
            {"title", memberOr(*entry, "title")},
            {"message", Value("Choose a Nimbra command. Commands do not create a Nimbra ID unless the final "
                              "initialization confirmation is completed.")},
            {"commands", memberOr(templates, "help")},
        });
    } else if (name == "language") {
        Value contract = *CommandInitialization("", 0).find("initializationContract");
        integrationReferences(contract);
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"state", Value("language-selection")},
            {"title", memberOr(*entry, "title")},
            {"message", Value("Choose the display language for this Nimbra interaction. This choice is not stored in "
                              "your Nimbra ID or local initialization state.")},
            {"initializationContract", std::move(contract)},
        });
    } else if (name == "website") {
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"state", Value("website-entry")},
            {"title", memberOr(*entry, "title")},
            {"message", Value("On Windows, the Nimbra website can be opened only after you explicitly confirm the "
                              "configured official HTTPS address. No URL is inferred or opened automatically.")},
            {"nextTools", tools({"nimbra_open_official_website"})},
        });
    } else if (name == "privacy") {
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"title", memberOr(*entry, "title")},
            {"state", Value("ready")},
            {"privacy", TRY(integrationPrivacyGet(ctx, store))},
            {"nextTools", tools({"nimbra_local_upload_privacy_get", "nimbra_local_upload_privacy_set"})},
        });
    } else if (name == "worker") {
        surface = Value(Object{
            {"route", Value("nimbra-worker-identity")},
            {"state", Value("identity-setup-available")},
            {"title", Value("Separate Worker identity")},
            {"message", Value("Agent subjects use an isolated Worker directory. Creating that local identity "
                              "preserves the normal client ID/history and starts no Worker, model, connection or "
                              "upload.")},
            {"runtimeStarted", Value(false)},
            {"nextTools", tools({"nimbra_local_worker_identity_create"})},
        });
    } else if (name == "history" || name == "work") {
        surface = Value(Object{
            {"route", memberOr(*entry, "route")},
            {"title", memberOr(*entry, "title")},
            {"state", Value("ready")},
            {"history", TRY(WorkList(ctx, store, WorkQuery{}))},
            {"nextTools", tools({"nimbra_local_work_list", "nimbra_local_work_get", "nimbra_local_work_pending",
                                 "nimbra_local_work_summary", "nimbra_local_work_note"})},
        });
    } else if (status.find("initialized")->asBool()) {
        surface = TRY(initializedSurface(name, *entry, status, snapshot, catalog, templates, language));
    } else {
        surface = uninitializedSurface(name, *entry, snapshot, catalog, language, stage);
    }
    surface.object()["command"] = Value(name);
    surface.object()["localOnly"] = Value(true);
    return surface;
}

}  // namespace nimbra::native
