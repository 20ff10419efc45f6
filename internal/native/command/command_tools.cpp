// nimbra_command and nimbra_local_worker_identity_create of the full server:
// the read-only /Nimbra menu on the runtime, and a worker identity created in
// its own directory under "workers" after the person's choice.
#include "native/command/command_menu.h"
#include "native/command/command_templates.h"
#include "native/initialization/initialization_worker.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kWorkerPattern = "^[a-zA-Z0-9][a-zA-Z0-9_-]{0,63}$";

Value commandSchema() {
    Array commands;
    for (std::string_view name : {"open", "help", "language", "status", "connect", "setup", "history", "work", "case",
                                  "privacy", "worker", "hub", "website"})
        commands.emplace_back(name);
    return Value(Object{
        {"type", "object"},
        {"additionalProperties", false},
        {"properties",
         Value(Object{
             {"command", Value(Object{{"type", "string"}, {"enum", Value(std::move(commands))}, {"default", "open"}})},
             {"language", Value(Object{{"type", "string"}, {"enum", Value(Array{"zh-CN", "en-US"})}})},
             {"stage", Value(Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 5}, {"default", 1}})},
         })},
    });
}

Value workerSchema() {
    return Value(Object{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", Value(Array{"workerId"})},
        {"properties", Value(Object{{"workerId", Value(Object{{"type", "string"}, {"pattern", kWorkerPattern}})}})},
    });
}

struct WorkerInput {
    std::string workerId;

    static constexpr auto jsonFields = std::tuple{protocol::field("workerId", &WorkerInput::workerId)};
};

Result<mcp::CallToolResult> command(Runtime& runtime, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    CommandInput input = TRY(protocol::Decode<CommandInput>(request.arguments.value_or("{}")));
    return toolResult(TRY(Command(call.context, runtime, input.command, input.language, input.stage)));
}

// The four lines the person reviews before a worker directory is created.
std::string workerReviewMessage(const Store& store, std::string_view workerId) {
    return "本人确认创建独立本机 Worker Agent 身份。\nWorker：" + std::string(workerId) +
           "\n目录：" + joinPath(joinPath(store.directory(), kWorkersDirectory), workerId) +
           "\n保留普通客户端ID、密钥与履历。仅在该子目录创建或恢复原身份，不启动Worker、模型、联网或云端账户。";
}

Result<mcp::CallToolResult> createWorker(std::shared_ptr<toolRuntime> tools, mcp::CallContext& call,
                                         const mcp::CallToolRequest& request) {
    WorkerInput input = TRY(protocol::Decode<WorkerInput>(request.arguments.value_or("{}")));
    Store store = tools->store;
    std::string message = workerReviewMessage(store, input.workerId);
    Value shown(Object{{"workerId", Value(input.workerId)}});
    return tools->reviewOn(call, request, shown, message,
                           [store, workerId = input.workerId](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               return protocol::ToValue(
                                   TRY(InitializeWorkerIdentity(ctx, store, workerId, true, scope)));
                           });
}

}  // namespace

void registerCommandTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    mcp::Tool menu{
        .name = "nimbra_command",
        .description = "Open the ordinary local menu, work history or upload settings. Existing installations are "
                       "not initialized again.",
        .inputSchema = commandSchema(),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = true},
    };
    addNativeTool(server, std::move(menu), "native_command_input_invalid",
                  [runtime](mcp::CallContext& call, mcp::CallToolRequest& request) {
                      return toolAnswer(command(*runtime, call, request));
                  });
    mcp::Tool worker{
        .name = "nimbra_local_worker_identity_create",
        .description = "Create an Agent-subject identity in a separate local Worker directory. Keeps the normal "
                       "client's ID/history unchanged. Does not start a Worker, model, network or cloud account.",
        .inputSchema = workerSchema(),
        .annotations = mcp::ToolAnnotations{.readOnlyHint = false},
    };
    addNativeTool(server, std::move(worker), "local_worker_input_invalid",
                  [tools](mcp::CallContext& call, mcp::CallToolRequest& request) {
                      return toolAnswer(createWorker(tools, call, request));
                  });
}

}  // namespace nimbra::native
