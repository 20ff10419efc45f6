// The local work panel's eight tools: two reading a view's snapshot and six
// carrying out the person's choice of an existing tool (same name, review text
// and effect) through the reviewer the tool server hands in.
#include "native/panel/local_panel_tools.h"

#include <chrono>

#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/choice/choice_copy.h"
#include "native/choice/tool_runtime.h"
#include "native/history/history_read.h"
#include "native/history/work_deletion.h"
#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_plan.h"
#include "native/panel/local_panel.h"
#include "native/panel/panel_component.h"
#include "native/panel/panel_tools.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_lifecycle.h"
#include "native/upload/upload_settings.h"
#include "native/uploadtools/upload_review.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::OrderedObject;
using protocol::Value;

namespace panelschema {

Value bounded() {
    OrderedObject o;
    o.set("type", "string");
    o.set("minLength", 1);
    o.set("maxLength", 512);
    return o;
}

Value uuid() {
    OrderedObject o;
    o.set("type", "string");
    o.set("pattern", kInteractionUUIDPattern);
    return o;
}

Value boolean(std::optional<bool> fallback) {
    OrderedObject o;
    o.set("type", "boolean");
    if (fallback) o.set("default", *fallback);
    return o;
}

Value list(Value items, std::optional<Array> fallback) {
    OrderedObject o;
    o.set("type", "array");
    o.set("maxItems", 500);
    o.set("items", std::move(items));
    if (fallback) o.set("default", std::move(*fallback));
    return o;
}

Value object(OrderedObject properties, Array required) {
    OrderedObject o;
    o.set("type", "object");
    o.set("additionalProperties", false);
    o.set("properties", std::move(properties));
    o.set("required", std::move(required));
    return o;
}

}  // namespace panelschema

Result<Value> interactionArguments(const mcp::CallToolRequest& request) {
    auto decoded = protocol::DecodeOrdered(request.arguments.value_or("{}"));
    if (!decoded || !decoded->isAnyObject()) return fail("invalid_request", 400);
    return std::move(*decoded);
}

namespace {

using namespace panelschema;

constexpr std::string_view kViewChanged = "native_connection_selection_changed";
constexpr std::string_view kDeleteDescription =
    "Delete only this selected local record through the original person choice. Host originals and independent "
    "cloud replicas remain separate.";

Value textEnum(std::initializer_list<std::string_view> values, std::optional<std::string_view> fallback = {}) {
    OrderedObject o;
    o.set("type", "string");
    Array list;
    for (auto v : values) list.emplace_back(v);
    o.set("enum", std::move(list));
    if (fallback) o.set("default", *fallback);
    return o;
}

Value days() {
    OrderedObject o;
    o.set("type", Array{Value("integer"), Value("null")});
    o.set("minimum", 1);
    o.set("maximum", 36500);
    return o;
}

Value sessions() {
    OrderedObject session;
    session.set("host", bounded());
    session.set("sessionId", bounded());
    return list(object(std::move(session), Array{Value("host"), Value("sessionId")}));
}

Value level() {
    return textEnum({"local-only", "history-overview", "work-content", "conversation-archive"});
}

Value properties(std::initializer_list<std::pair<std::string_view, Value>> members, Array required) {
    OrderedObject o;
    for (const auto& [name, schema] : members) o.set(std::string(name), schema);
    return object(std::move(o), std::move(required));
}

bool uploadChoice(std::string_view tool) {
    return tool == "nimbra_local_upload_privacy_set" || tool == "nimbra_local_settings_save" ||
           tool == "nimbra_work_sync_choice" || tool == "nimbra_archive_sync_choice";
}

bool wakesSync(std::string_view tool) {
    return tool == "nimbra_local_settings_save" || tool == "nimbra_work_sync_choice" ||
           tool == "nimbra_archive_sync_choice";
}

// The value of a gate result: its structured content, else the JSON object of
// its first text.
Value choiceValue(const mcp::CallToolResult& result) {
    if (result.structuredContent && result.structuredContent->isAnyObject()) return *result.structuredContent;
    if (!result.content.empty()) {
        auto parsed = protocol::DecodeOrdered(result.content.front().text);
        if (parsed && parsed->isAnyObject()) return std::move(*parsed);
    }
    return Value();
}

mcp::CallToolResult snapshotResult(const Context& ctx, Runtime& runtime, std::string_view view,
                                   const std::optional<std::string>& identity) {
    auto snapshot = interactionPanelSnapshot(
        ctx, runtime, {.view = std::string(view), .nimbraId = identity.value_or("")});
    if (!snapshot) return interactionPanelError(snapshot.error());
    return interactionComponent(*snapshot);
}

// What the review text shows for tool: a preview of the change where the tool
// has one, else the input itself.
Result<Value> shownValue(const Context& ctx, const Store& store, std::string_view tool, const Value& input) {
    if (tool == "nimbra_native_initialize") {
        auto decoded = TRY(protocol::Decode<InitializationInput>(TRY(protocol::Encode(input))));
        return Value(TRY(initializationPlan(true, decoded)));
    }
    if (tool == "nimbra_local_work_delete") {
        auto query = TRY(protocol::Decode<WorkQuery>(TRY(protocol::Encode(input))));
        auto preview = TRY(workDeletePreview(ctx, store, query));
        if (preview) return std::move(*preview);
    } else if (tool == "nimbra_local_archive_delete") {
        auto query = TRY(protocol::Decode<ArchiveQuery>(TRY(protocol::Encode(input))));
        Value described = TRY(ArchiveDescribe(ctx, store, query));
        if (!described.isNull()) return described;
    }
    return input;
}

interactionReviewStep reviewStep(std::shared_ptr<Runtime> runtime, panelReviewer reviewer) {
    return [runtime, reviewer](mcp::CallContext& call, const mcp::CallToolRequest& request, std::string_view tool,
                               const Value& input, std::string_view message, std::string_view view,
                               const std::optional<std::string>& identity,
                               const choiceAction& action) -> mcp::CallToolResult {
        const Context& ctx = call.context;
        auto shown = shownValue(ctx, runtime->store(), tool, input);
        if (!shown) return interactionPanelError(shown.error());
        std::optional<ChoiceScope> asked;
        if (uploadChoice(tool)) {
            auto scope = uploadChoiceScope(ctx, runtime->store());
            if (!scope) return interactionPanelError(scope.error());
            asked = *scope;
        }
        auto upload = uploadReviewMessage(ctx, *runtime, tool, input, std::nullopt, asked);
        if (!upload) return interactionPanelError(upload.error());
        const std::string text = !upload->empty() ? *upload : userChoiceMessage(tool, *shown, message);
        choiceAction wrapped = [asked, action](const Context& c, ChoiceScope& scope) -> Result<Value> {
            if (asked && scope != *asked) return fail(std::string(kViewChanged), 409);
            return action(c, scope);
        };
        auto result = reviewer(call, request, tool, input, text, wrapped);
        if (!result) return interactionPanelError(result.error());
        if (result->inputRequired() || result->isError) return std::move(*result);
        Value value = choiceValue(*result);
        const std::string* state = value.findString("state");
        if (state != nullptr && (*state == "user-choice-needs-browser" || *state == "declined" || *state == "pending")) {
            OrderedObject data;
            data.set("view", view);
            data.set("nimbraId", identity ? Value(*identity) : Value());
            data.set("choice", std::move(value));
            return interactionComponent(Value(std::move(data)));
        }
        if (wakesSync(tool)) PrivateSync::of(*runtime).Resume(std::chrono::milliseconds(0));
        return snapshotResult(ctx, *runtime, view, identity);
    };
}

std::optional<std::string> named(const std::string& id) {
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

std::optional<std::string> named(const std::optional<std::string>& id) {
    return id && !id->empty() ? id : std::nullopt;
}

struct prepareInput {
    std::string view;
    std::string subjectType;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("view", &prepareInput::view, protocol::kOmitEmpty),
        protocol::field("subjectType", &prepareInput::subjectType, protocol::kOmitEmpty),
    };
};

// The upload save's input: the identity and the selection at one level.
struct uploadSaveInput {
    std::optional<std::string> nimbraId;
    std::string level;
    std::optional<bool> includeFullConversations;
    std::optional<std::vector<std::string>> sessionIds;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &uploadSaveInput::nimbraId),
        protocol::field("level", &uploadSaveInput::level, protocol::kOmitEmpty),
        protocol::field("includeFullConversations", &uploadSaveInput::includeFullConversations),
        protocol::field("sessionIds", &uploadSaveInput::sessionIds),
    };
};

struct panelContext {
    std::shared_ptr<Runtime> runtime;
    interactionReviewStep review;
    panelOperation saveSettings;
};

mcp::CallToolResult readPanel(const panelContext& p, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = interactionDecode<interactionPanelInput>(request);
    if (!input) return interactionPanelError(input.error());
    auto snapshot = interactionPanelSnapshot(call.context, *p.runtime, *input);
    if (!snapshot) return interactionPanelError(snapshot.error());
    return interactionComponent(*snapshot);
}

mcp::CallToolResult preparePanel(const panelContext& p, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = interactionDecode<prepareInput>(request);
    if (!input) return interactionPanelError(input.error());
    const std::string view = input->view.empty() ? "history" : input->view;
    const std::string subject = input->subjectType.empty() ? "person" : input->subjectType;
    auto owner = Owner(call.context, p.runtime->store());
    if (!owner) return interactionPanelError(owner.error());
    if (!owner->empty()) return snapshotResult(call.context, *p.runtime, view, std::nullopt);
    InitializationInput init{.initializationPath = "personal-nimbra", .subjectType = subject};
    auto shown = protocol::ToOrderedValue(init);
    if (!shown) return interactionPanelError(shown.error());
    const Store store = p.runtime->store();
    return p.review(call, request, "nimbra_native_initialize", *shown,
                    "创建本机身份，不连接、不上传、不调用模型。主体类型：" + subject, view, std::nullopt,
                    [store, init](const Context& ctx, ChoiceScope& scope) {
                        return Initialize(ctx, store, true, scope, init);
                    });
}

mcp::CallToolResult saveArchive(const panelContext& p, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = interactionDecode<ArchiveInput>(request);
    if (!input) return interactionPanelError(input.error());
    if (auto valid = ValidateArchive(*input); !valid) return interactionPanelError(valid.error());
    const Store store = p.runtime->store();
    auto message = archiveChoiceMessage(call.context, store, *input);
    if (!message) return interactionPanelError(message.error());
    auto shown = protocol::ToOrderedValue(*input);
    if (!shown) return interactionPanelError(shown.error());
    return p.review(call, request, "nimbra_local_archive_configure", *shown, *message, "privacy",
                    named(input->nimbraId), [store, archive = *input](const Context& ctx, ChoiceScope& scope) {
                        return configureArchive(ctx, store, scope, archive);
                    });
}

mcp::CallToolResult saveUpload(const panelContext& p, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = interactionDecode<uploadSaveInput>(request);
    if (!input) return interactionPanelError(input.error());
    auto shown = protocol::ToOrderedValue(*input);
    if (!shown) return interactionPanelError(shown.error());
    std::shared_ptr<Runtime> runtime = p.runtime;
    return p.review(
        call, request, "nimbra_local_upload_privacy_set", *shown,
        "仅保存允许上传的类型与范围；不上传、不改变公开查询、不限制宿主模型。", "privacy", named(input->nimbraId),
        [runtime, chosen = *input](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
            if (chosen.nimbraId && *chosen.nimbraId != scope.Owner) return fail("local_identity_changed", 409);
            UploadPrivacySelection selection{.level = chosen.level,
                                             .includeFullConversations = chosen.includeFullConversations,
                                             .sessionIds = chosen.sessionIds};
            return protocol::ToValue(TRY(SetUploadPrivacyReviewed(ctx, *runtime, selection, scope)));
        });
}

mcp::CallToolResult deleteWorkPanel(const panelContext& p, mcp::CallContext& call,
                                    const mcp::CallToolRequest& request) {
    auto query = interactionDecode<WorkQuery>(request);
    if (!query) return interactionPanelError(query.error());
    auto shown = protocol::ToOrderedValue(*query);
    if (!shown) return interactionPanelError(shown.error());
    const Store store = p.runtime->store();
    return p.review(call, request, "nimbra_local_work_delete", *shown,
                    "删除所选本人本机履历、摘要及待上传本机正文；不删除宿主原件、独立会话归档或云副本。", "history",
                    named(query->nimbraId), [store, q = *query](const Context& ctx, ChoiceScope& scope) {
                        return deleteWork(ctx, store, scope, q);
                    });
}

mcp::CallToolResult deleteArchivePanel(const panelContext& p, mcp::CallContext& call,
                                       const mcp::CallToolRequest& request) {
    auto query = interactionDecode<ArchiveQuery>(request);
    if (!query) return interactionPanelError(query.error());
    auto shown = protocol::ToOrderedValue(*query);
    if (!shown) return interactionPanelError(shown.error());
    const Store store = p.runtime->store();
    return p.review(call, request, "nimbra_local_archive_delete", *shown,
                    "删除所选本机原会话，并停止后续采集；宿主原件、普通履历和云副本分别处理。", "archive",
                    named(query->nimbraId), [store, q = *query](const Context& ctx, ChoiceScope& scope) {
                        return archiveDelete(ctx, store, scope, q);
                    });
}

mcp::CallToolResult saveSettings(const panelContext& p, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = interactionArguments(request);
    if (!input) return interactionPanelError(input.error());
    const std::string raw = request.arguments.value_or("{}");
    const std::string* owner = input->findString("nimbraId");
    return p.review(call, request, "nimbra_local_settings_save", *input,
                    "保存本次所选会话与上传范围，不更改其他资料；联网保存按原账户选择办理。", "privacy",
                    owner ? named(*owner) : std::nullopt,
                    [save = p.saveSettings, raw](const Context& ctx, ChoiceScope& scope) {
                        return save(ctx, raw, scope);
                    });
}

panelOperation defaultSaveSettings(std::shared_ptr<Runtime> runtime) {
    return [runtime](const Context& ctx, std::string_view input, const ChoiceScope& scope) -> Result<Value> {
        auto settings = TRY(protocol::Decode<NativeLocalSettingsInput>(input));
        return SaveLocalSettingsReviewed(*runtime, ctx, settings, scope);
    };
}

}  // namespace

Result<void> RegisterInteractionApps(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                     std::shared_ptr<Runtime> runtime, const InteractionArtifact& artifact,
                                     const panelReviewer& reviewer, const panelOperation& operation) {
    if (!runtime || !reviewer) return fail("panel_runtime_required", 400);
    TRY(RegisterInteractionResource(&server, artifact));
    auto p = std::make_shared<panelContext>(
        panelContext{runtime, reviewStep(runtime, reviewer), operation ? operation : defaultSaveSettings(runtime)});
    const std::string uri = artifact.URI;
    interactionToolAdder add = [&server, uri](std::string_view name, Value schema, std::string_view description,
                                              bool writes, bool appOnly, mcp::ToolHandler handler) {
        mcp::Tool tool{.name = std::string(name),
                       .description = std::string(description),
                       .inputSchema = std::move(schema),
                       .annotations = mcp::ToolAnnotations{.readOnlyHint = !writes},
                       .meta = interactionToolMeta(uri, appOnly)};
        addNativeTool(server, std::move(tool), "local_panel_input_invalid", std::move(handler));
    };
    using handler = mcp::CallToolResult (*)(const panelContext&, mcp::CallContext&, const mcp::CallToolRequest&);
    auto bind = [p](handler h) -> mcp::ToolHandler {
        return [p, h](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return h(*p, call, request);
        };
    };
    const Array none;
    add("nimbra_local_panel", interactionPanelSchema(),
        "Open the existing local work/history/upload-settings panel. Actual private bodies remain component-only "
        "metadata; no connection, upload or model is started.",
        false, false, bind(readPanel));
    add("nimbra_local_panel_read", interactionPanelSchema(),
        "Read this panel's selected local work or original capture. Full body remains component-only.", false, true,
        bind(readPanel));
    add("nimbra_local_panel_prepare",
        properties({{"view", textEnum({"history", "privacy", "archive"}, "history")},
                    {"subjectType", textEnum({"person", "organization"}, "person")}},
                   none),
        "Prepare only this device through the original Native person choice. Existing identity is reused without "
        "type changes.",
        true, true, bind(preparePanel));
    add("nimbra_local_panel_archive_save",
        properties({{"nimbraId", bounded()},
                    {"enabled", boolean()},
                    {"sessions", sessions()},
                    {"autoCleanAfterDays", days()}},
                   Array{Value("enabled"), Value("sessions")}),
        "Save exact local original capture scopes through the original person choice. No upload.", true, true,
        bind(saveArchive));
    add("nimbra_local_panel_upload_save",
        properties({{"nimbraId", bounded()},
                    {"level", level()},
                    {"includeFullConversations", boolean()},
                    {"sessionIds", list(bounded())}},
                   Array{Value("level")}),
        "Save this panel user's exact upload selection through the original Native choice.", true, true,
        bind(saveUpload));
    add("nimbra_local_panel_work_delete",
        properties({{"nimbraId", bounded()}, {"workId", bounded()}}, Array{Value("workId")}), kDeleteDescription,
        true, true, bind(deleteWorkPanel));
    add("nimbra_local_panel_archive_delete",
        properties({{"nimbraId", bounded()}, {"archiveSessionId", bounded()}}, Array{Value("archiveSessionId")}),
        kDeleteDescription, true, true, bind(deleteArchivePanel));
    add("nimbra_local_panel_settings_save",
        properties({{"choiceId", uuid()},
                    {"nimbraId", Value(protocol::Object{{"type", "string"}})},
                    {"level", level()},
                    {"conversationMode", textEnum({"off", "local", "cloud"})},
                    {"sessions", sessions()},
                    {"targetAccountId", uuid()},
                    {"autoCleanAfterDays", days()},
                    {"restoreArchiveSessionIds", list(uuid(), Array{})}},
                   Array{Value("choiceId"), Value("level"), Value("conversationMode"), Value("sessions"),
                         Value("autoCleanAfterDays")}),
        "Save the original exact conversation retention, upload and private account selection through Native "
        "person choice.",
        true, true, bind(saveSettings));
    registerInteractionSyncApps(runtime, add, p->review);
    return {};
}

}  // namespace nimbra::native
