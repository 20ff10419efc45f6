// The full server's /Nimbra menu over the command templates, the local
// snapshot and choice scope (read under one read lock), the work list, the
// upload privacy and the runtime status; the scope is checked again at the end.
#include "native/command/command_menu.h"

#include "native/command/command_routing.h"
#include "native/command/command_templates.h"
#include "native/history/history_read.h"
#include "native/initialization/integration_snapshot.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kWorkerTool = "nimbra_local_worker_identity_create";
constexpr std::string_view kAdoptedInstruction =
    "Use this adopted identity. Setup changes local modules only; do not create another XQID. Full rooms open "
    "through nimbra_open.";

bool english(std::string_view language) {
    return language == "en-US";
}

Value workerSurface(std::string_view language) {
    return Value(Object{
        {"route", Value("nimbra-worker-identity")},
        {"state", Value("identity-setup-available")},
        {"message", Value(english(language)
                              ? "Create an Agent identity in a separate Worker directory while retaining the ordinary "
                                "client identity and history. This does not start a Worker or model."
                              : "通过独立 Worker 目录创建 Agent 主体，保留普通客户端身份与履历；本操作不启动 Worker "
                                "或模型。")},
        {"nextTools", commandTools({kWorkerTool})},
        {"runtimeStarted", Value(false)},
    });
}

Value hubSurface(std::string_view language) {
    return Value(Object{
        {"route", Value("nimbra-hub-client")},
        {"state", Value("client-tools-available")},
        {"message", Value(english(language)
                              ? "Connect to the selected Nimbra service and query or participate in a Hub according "
                                "to your permissions. Initialization for operating an independent Hub is still "
                                "planned."
                              : "可连接所选澄屿服务，并按权限查询和参与 Hub。独立 Hub 的运营初始化仍在规划中。")},
        {"nextTools", commandTools({"nimbra_native_status", "nimbra_native_connect", "nimbra_hub_status",
                                    "nimbra_hub_query", "nimbra_hub_read"})},
    });
}

Result<Value> historySurface(const Context& ctx, const Store& store, const ChoiceScope& scope) {
    return Value(Object{
        {"route", Value("nimbra-work-history")},
        {"state", Value("ready")},
        {"nextTools", commandTools({"nimbra_local_work_get", "nimbra_local_work_pending", "nimbra_local_work_summary",
                                    "nimbra_local_work_note"})},
        {"history", TRY(WorkList(ctx, store, WorkQuery{.nimbraId = scope.Owner}))},
    });
}

// The upload privacy view of the scope's owner.
Result<Value> privacySurface(const Context& ctx, const Store& store, const ChoiceScope& scope) {
    UploadPrivacyReading reading = TRY(ReadUploadPrivacy(ctx, store, scope));
    UploadPrivacyView view{
        .nimbraId = reading.owner.empty() ? std::nullopt : std::optional<std::string>(reading.owner),
        .initialized = !reading.owner.empty(),
        .recoveryRequired = false,
        .settings = reading.settings,
        .levels = UploadPrivacyLevels(),
        .allowedDataTypes = AllowedUploadDataTypes(reading.settings),
    };
    return Value(Object{
        {"route", Value("nimbra-privacy-controls")},
        {"state", Value("ready")},
        {"nextTools", commandTools({"nimbra_local_upload_privacy_set", "nimbra_local_archive_settings",
                                    "nimbra_local_archive_list"})},
        {"privacy", TRY(protocol::ToValue(view))},
    });
}

// The device works as an identity adopted through a connection: the
// runtime's status with the instruction to keep using it.
Result<Value> adoptedSurface(const Context& ctx, Runtime& runtime, const std::string& command) {
    Value surface = TRY(runtime.Status(ctx, RuntimeStatusOptions{}));
    if (!surface.isObject()) surface = Value(Object{});
    Object& members = surface.object();
    members.insert_or_assign("command", Value(command));
    members.insert_or_assign("interface", Value("chat"));
    members.insert_or_assign("identityAlreadyAdopted", Value(true));
    members.insert_or_assign("instruction", Value(kAdoptedInstruction));
    return surface;
}

Result<Value> connectionSurface(const Context& ctx, Runtime& runtime, const Value& entry) {
    Value status = TRY(runtime.Status(ctx, RuntimeStatusOptions{}));
    Value state = commandMember(commandMember(status, "access"), "state");
    if (!state.isString() || state.string().empty()) state = Value("unknown");
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", std::move(state)},
        {"title", commandMember(entry, "title")},
        {"nextTools", commandTools({"nimbra_native_connect", "nimbra_native_status"})},
        {"connectionContract", std::move(status)},
    });
}

Value websiteSurface(const Runtime& runtime, const Value& entry) {
    return Value(Object{
        {"route", commandMember(entry, "route")},
        {"state", Value("website-entry")},
        {"title", commandMember(entry, "title")},
        {"message", Value("Use the explicitly configured official website in your host. This local command does not "
                          "open a browser.")},
        {"nextTools", Value(Array{})},
        {"website", Value(runtime.config().website)},
        {"opened", Value(false)},
    });
}

// The scope's owner is not the directory's own identity.
bool adopted(const ChoiceScope& scope, const LocalSnapshot& snapshot) {
    if (scope.Owner.empty()) return false;
    const std::string* id = snapshot.identity.isObject() ? snapshot.identity.findString("id") : nullptr;
    return id == nullptr || *id != scope.Owner;
}

void markLocal(Value& surface, const std::string& command) {
    surface.object().insert_or_assign("command", Value(command));
    surface.object().insert_or_assign("localOnly", Value(true));
}

}  // namespace

Result<Value> commandSurface(const Context& ctx, Runtime& runtime, const std::string& command, Value& templates,
                             const Value& entry, const LocalSnapshot& snapshot, std::string_view language,
                             int64_t stage, const ChoiceScope& scope) {
    const Store& store = runtime.store();
    Value surface;
    if (command == "worker") {
        surface = workerSurface(language);
    } else if (command == "hub") {
        surface = hubSurface(language);
    } else if (command == "history" || command == "work") {
        surface = TRY(historySurface(ctx, store, scope));
    } else if (command == "privacy") {
        surface = TRY(privacySurface(ctx, store, scope));
    } else if (command != "connect" && adopted(scope, snapshot)) {
        return adoptedSurface(ctx, runtime, command);
    } else if (command == "connect") {
        surface = TRY(connectionSurface(ctx, runtime, entry));
    } else if (command == "website") {
        surface = websiteSurface(runtime, entry);
    } else if (command == "language") {
        surface = commandLanguageSurface(entry, fullMenuNames());
    } else if (command == "help") {
        surface = commandHelpSurface(entry, templates);
    } else {
        surface = TRY(commandServiceRouting(command, entry, templates, snapshot, integrationStatus(snapshot), language,
                                            stage, fullMenuNames()));
    }
    markLocal(surface, command);
    return surface;
}

Result<Value> Command(const Context& ctx, Runtime& runtime, std::string_view command, std::string_view language,
                      int64_t stage) {
    const std::string name = commandNormalize(command);
    Value templates = commandTemplates();
    const Value entry = commandMember(commandMember(templates, "commands"), name);
    if (!entry.isObject()) return fail("native_command_unknown", 400);

    runtimeOperation operation = TRY(runtime.operation(ctx, false));
    const Context& opCtx = operation.context();
    const Store& store = runtime.store();
    LocalSnapshot snapshot;
    ChoiceScope scope;
    TRY(store.With(opCtx, Access::Read, [&](const std::string& directory) -> Result<void> {
        snapshot = TRY(localSnapshotWithin(directory));
        if (!snapshot.recoveryRequired.value_or(false)) scope = TRY(choiceScopeWithin(store, directory));
        return {};
    }));
    if (snapshot.recoveryRequired.value_or(false)) {
        Value surface = commandRecoverySurface();
        markLocal(surface, name);
        return surface;
    }
    Value surface = TRY(commandSurface(opCtx, runtime, name, templates, entry, snapshot, language, stage, scope));
    TRY(runtime.checkOperation(operation.generation()));
    TRY(store.With(opCtx, Access::Read, [&](const std::string& directory) -> Result<void> {
        return verifyChoiceWithin(store, directory, scope);
    }));
    return surface;
}

}  // namespace nimbra::native
