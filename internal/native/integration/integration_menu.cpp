// The integration pack's /Nimbra menu over the command templates, the
// integration snapshot, the connection status, the privacy view and the
// local work list.
#include "native/integration/integration_menu.h"

#include "native/command/command_routing.h"
#include "native/history/history_read.h"
#include "native/integration/integration_connection.h"
#include "native/integration/integration_privacy.h"
#include "native/initialization/integration_snapshot.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kPreviewTool = "nimbra_integration_preview_initialization";
constexpr std::string_view kInitializeTool = "nimbra_integration_initialize";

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

// The shared routing as this menu answers it: its own tool names, lenient
// module entries and one needs-initialization message.
CommandMenuNames integrationMenuNames() {
    return CommandMenuNames{
        .preview = kPreviewTool,
        .initialize = kInitializeTool,
        .strictModules = false,
        .identityMessage = false,
        .references = integrationReferences,
    };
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
    Value templates = commandTemplates();
    const Value* entry = templates.find("commands")->find(name);
    if (entry == nullptr || !entry->isObject()) return fail("native_command_unknown", 409);
    const LocalSnapshot snapshot = TRY(IntegrationSnapshot(ctx, store));
    const Value status = integrationStatus(snapshot);

    Value surface;
    if (snapshot.recoveryRequired.value_or(false)) {
        surface = commandRecoverySurface();
    } else if (name == "connect") {
        Value connection = TRY(IntegrationConnectionStatus(ctx, store));
        surface = Value(Object{
            {"route", commandMember(*entry, "route")},
            {"title", commandMember(*entry, "title")},
            {"state", commandMember(connection, "state")},
            {"connectionContract", std::move(connection)},
            {"nextTools", commandTools({"nimbra_connection_preview", "nimbra_connection_status"})},
        });
    } else if (name == "help") {
        surface = commandHelpSurface(*entry, templates);
    } else if (name == "language") {
        surface = commandLanguageSurface(*entry, integrationMenuNames());
    } else if (name == "website") {
        surface = Value(Object{
            {"route", commandMember(*entry, "route")},
            {"state", Value("website-entry")},
            {"title", commandMember(*entry, "title")},
            {"message", Value("On Windows, the Nimbra website can be opened only after you explicitly confirm the "
                              "configured official HTTPS address. No URL is inferred or opened automatically.")},
            {"nextTools", commandTools({"nimbra_open_official_website"})},
        });
    } else if (name == "privacy") {
        surface = Value(Object{
            {"route", commandMember(*entry, "route")},
            {"title", commandMember(*entry, "title")},
            {"state", Value("ready")},
            {"privacy", TRY(integrationPrivacyGet(ctx, store))},
            {"nextTools", commandTools({"nimbra_local_upload_privacy_get", "nimbra_local_upload_privacy_set"})},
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
            {"nextTools", commandTools({"nimbra_local_worker_identity_create"})},
        });
    } else if (name == "history" || name == "work") {
        surface = Value(Object{
            {"route", commandMember(*entry, "route")},
            {"title", commandMember(*entry, "title")},
            {"state", Value("ready")},
            {"history", TRY(WorkList(ctx, store, WorkQuery{}))},
            {"nextTools", commandTools({"nimbra_local_work_list", "nimbra_local_work_get", "nimbra_local_work_pending",
                                 "nimbra_local_work_summary", "nimbra_local_work_note"})},
        });
    } else {
        surface = TRY(commandServiceRouting(name, *entry, templates, snapshot, status, language, stage,
                                            integrationMenuNames()));
    }
    surface.object()["command"] = Value(name);
    surface.object()["localOnly"] = Value(true);
    return surface;
}

}  // namespace nimbra::native
