// nimbra_native_initialize_preview and nimbra_native_initialize: the plan of
// an input, and its initialization after the person's choice (Initialize under
// the store's write lock), followed on the full server by connecting the
// selected service outside that lock.
#include "native/initialization/initialization_tools.h"

#include <map>

#include "native/initialization/initialization_flow.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInvalidInput = "local_initialization_input_invalid";
constexpr std::string_view kPreviewNote =
    "This preview has no side effects. Confirmation initializes locally and connects the selected service, including "
    "device registration when needed.";

Value stringEnum(std::initializer_list<std::string_view> values) {
    Array list;
    for (std::string_view v : values) list.emplace_back(v);
    return Value(Object{{"type", "string"}, {"enum", Value(std::move(list))}});
}

Value inputSchema() {
    Value sessionId(Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 512}});
    Value privacy(Object{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Value(Array{Value("level")})},
        {"properties",
         Value(Object{
             {"level", stringEnum({"local-only", "history-overview", "work-content", "conversation-archive"})},
             {"includeFullConversations", Value(Object{{"type", "boolean"}})},
             {"sessionIds", Value(Object{{"type", "array"}, {"maxItems", 500}, {"items", sessionId}})},
         })},
    });
    Value moduleName(Object{{"type", "string"}, {"minLength", 2}, {"maxLength", 80}});
    return Value(Object{
        {"type", "object"},
        {"additionalProperties", false},
        {"properties", Value(Object{
                           {"initializationPath", stringEnum({"personal-nimbra", "nimbra-worker", "nimbra-hub"})},
                           {"profile", stringEnum({"minimal", "coding-case", "agent-workspace"})},
                           {"subjectType", stringEnum({"person", "organization"})},
                           {"modules", Value(Object{{"type", "array"}, {"maxItems", 8}, {"items", moduleName}})},
                           {"uploadPrivacy", privacy},
                       })},
    });
}

// The arguments as the record every initialization entry point takes; a
// failure is the decoder's own code.
Result<InitializationInput> decodeInput(const mcp::CallToolRequest& request) {
    return protocol::Decode<InitializationInput>(request.arguments.value_or("{}"));
}

// The plan shown for the arguments, projected as a preview on the full server.
Result<Value> previewPlan(const InitializationInput& input, bool connects) {
    Value plan(TRY(initializationPlan(true, input)));
    if (connects) networkInitializationProjection(plan, "preview");
    return plan;
}

// Connects the selected service once the local initialization is done and
// its lock released; a failed connect leaves the initialization in place.
Value afterInitialization(const Context& ctx, Value result, Runtime* runtime) {
    if (runtime == nullptr) {
        result.object().insert_or_assign("serviceAccess", Value(Object{{"state", "local-only"}}));
        return result;
    }
    result.object().erase("connectionCreated");
    auto snapshot = runtime->ConnectService(ctx);
    if (!snapshot) {
        networkInitializationProjection(result, "disconnected");
        result.object().insert_or_assign(
            "serviceAccess",
            Value(Object{{"state", "disconnected"}, {"error", Value(runtimeErrorCode(snapshot.error()))}}));
        return result;
    }
    networkInitializationProjection(result, "ready");
    auto connection = protocol::ToValue(*snapshot);
    result.object().insert_or_assign(
        "serviceAccess", Value(Object{{"state", "ready"}, {"connection", connection ? *connection : Value(nullptr)}}));
    return result;
}

Result<mcp::CallToolResult> preview(const mcp::CallToolRequest& request, bool connects) {
    InitializationInput input = TRY(decodeInput(request));
    return toolResult(TRY(previewPlan(input, connects)));
}

Result<mcp::CallToolResult> initialize(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                                       mcp::CallContext& call, const mcp::CallToolRequest& request) {
    InitializationInput input = TRY(decodeInput(request));
    if (auto recorded = tools->recordedOutcome(call, request)) return std::move(*recorded);
    Value plan = TRY(previewPlan(input, runtime != nullptr));
    std::string message = initializationReviewMessage(plan);
    if (runtime) message += kInitializationConnectSentence;
    Value shown = TRY(protocol::ToValue(input));
    Store store = tools->store;
    return tools->reviewOn(call, request, shown, message,
                           [store, input, runtime](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               Value result = TRY(Initialize(ctx, store, true, scope, input));
                               return afterInitialization(ctx, std::move(result), runtime.get());
                           });
}

template <class F>
mcp::ToolHandler answering(F f) {
    return [f = std::move(f)](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        return toolAnswer(f(call, request));
    };
}

Value* objectMember(Value& value, std::string_view name) {
    Value* found = value.isObject() ? value.find(name) : nullptr;
    return found != nullptr && found->isObject() ? found : nullptr;
}

void eraseAll(Value& object, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) object.object().erase(name);
}

}  // namespace

void networkInitializationProjection(Value& value, std::string_view state) {
    if (!value.isObject()) return;
    Object& object = value.object();
    const Value* can = value.find("canInitialize");
    if (state == "preview" && can != nullptr && can->isBool() && !can->asBool()) return;
    object.insert_or_assign("localOnly", false);
    if (state == "preview") {
        object.insert_or_assign("remoteEffects", Value("none"));
        object.insert_or_assign("onConfirmation", Value("initialize-local-and-connect-service"));
        object.insert_or_assign("notes", Value(Array{Value(kPreviewNote)}));
        return;
    }
    object.insert_or_assign("remoteEffects", Value(state == "ready" ? "service-connected" : "unknown"));
    Value* result = objectMember(value, "result");
    if (result == nullptr || result->object().empty()) return;
    result->object().erase("localOnly");
    if (Value* plan = objectMember(*result, "plan"))
        eraseAll(*plan, {"localOnly", "remoteEffects", "notes"});
    else
        eraseAll(*result, {"remoteEffects", "notes"});
    if (Value* integration = objectMember(*result, "integration"))
        eraseAll(*integration, {"localOnly", "remoteEffects"});
    if (Value* identity = objectMember(*result, "nimbraId")) eraseAll(*identity, {"localOnly", "transport", "note"});
}

std::string initializationReviewMessage(const Value& plan) {
    static const std::map<std::string, std::string, std::less<>> kModuleNames = {
        {"nimbra-id", "本机澄屿身份"}, {"case-workspace", "工作记录"},   {"consent-controls", "分享与授权"},
        {"agent-mcp", "AI宿主接入"},   {"agent-guidance", "AI使用指引"},
    };
    static const std::map<std::string, std::string, std::less<>> kLevelWords = {
        {"local-only", "仅本机保存"},
        {"history-overview", "工作概览"},
        {"work-content", "所选工作内容"},
        {"conversation-archive", "所选会话原件"},
    };
    const std::string* subject = plan.findString("subjectType");
    std::string lines;
    if (const Value* modules = plan.find("modules"); modules != nullptr && modules->isArray()) {
        for (const auto& module : modules->array()) {
            if (!lines.empty()) lines += "\n";
            const std::string* id = module.isObject() ? module.findString("id") : nullptr;
            auto named = id != nullptr ? kModuleNames.find(*id) : kModuleNames.end();
            const std::string* title = module.isObject() ? module.findString("title") : nullptr;
            lines += "· " + (named != kModuleNames.end() ? named->second : title != nullptr ? *title : std::string());
        }
    }
    std::string sharing;
    if (const Value* privacy = plan.find("uploadPrivacy"); privacy != nullptr && privacy->isObject()) {
        const std::string* level = privacy->findString("level");
        auto word = level != nullptr ? kLevelWords.find(*level) : kLevelWords.end();
        if (word != kLevelWords.end()) sharing = word->second;
        const Value* full = privacy->find("includeFullConversations");
        if (full != nullptr && full->isBool() && full->asBool()) sharing += "，包含所选完整会话";
    }
    return "身份类型：" + std::string(subject != nullptr && *subject == "organization" ? "组织" : "个人") +
           "\n启用功能：\n" + lines + "\n联网后的分享范围选择：" + sharing +
           "\n\n身份密钥保存在本机。已有身份会继续使用；初始化不会上传资料或调用模型。";
}

void registerInitializationTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 std::shared_ptr<Runtime> runtime) {
    const bool connects = runtime != nullptr;
    mcp::Tool previewTool{
        .name = "nimbra_native_initialize_preview",
        .description =
            "Preview existing local initialization choices; no files, keys, connection or upload are created.",
        .inputSchema = inputSchema(),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
    };
    addNativeTool(
        server, std::move(previewTool), std::string(kInvalidInput),
        answering([connects](mcp::CallContext&, mcp::CallToolRequest& request) { return preview(request, connects); }));
    mcp::Tool initializeTool{
        .name = "nimbra_native_initialize",
        .description =
            "Prepare the reviewed local identity and modules after the person's choice, then connect the "
            "selected service when configured. Preserve an existing identity and upload choices.",
        .inputSchema = inputSchema(),
    };
    addNativeTool(server, std::move(initializeTool), std::string(kInvalidInput),
                  answering([tools, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) {
                      return initialize(tools, runtime, call, request);
                  }));
}

}  // namespace nimbra::native
