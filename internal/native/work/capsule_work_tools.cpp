// The seven nimbra_capsule_work_ tools: six answered by one operation under a
// lease, and execute, which checks the prepared record, asks the person and
// runs the reviewed execution once after their choice.
#include "native/choice/tool_runtime.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/work/capsule_work.h"
#include "native/work/work_contract.h"

namespace nimbra::native {

using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kPrefix = "nimbra_capsule_work_";
constexpr std::string_view kExecute = "nimbra_capsule_work_execute";
constexpr std::string_view kStatus = "nimbra_capsule_work_status";
constexpr std::string_view kChoiceMessage = "提交所选方法的使用内容与结果。";

// A failure before the person's choice: the code and whether the host should
// settle the original operation by its receipt (the writing tools).
mcp::CallToolResult failureResult(const fault::Error& error, bool write) {
    OrderedObject answer;
    answer.set("error", Value(runtimeErrorCode(error)));
    answer.set("reconcileOriginal", Value(write));
    auto result = toolAnswer(toolResult(Value(std::move(answer))));
    result.isError = true;
    return result;
}

Result<mcp::CallToolResult> execute(const std::shared_ptr<NativeCapsuleWork>& work,
                                    const std::shared_ptr<toolRuntime>& tools, mcp::CallContext& call,
                                    const mcp::CallToolRequest& request, const Value& arguments, bool write) {
    const std::string* given = arguments.findString("handle");
    const std::string handle = given ? *given : std::string();
    auto record = work->Preview(call.context, handle);
    if (!record) return failureResult(record.error(), write);
    if (const std::string* state = record->findString("state"); state == nullptr || *state != "prepared") {
        auto answer = work->Call(call.context, kStatus, arguments);
        if (!answer) return failureResult(answer.error(), write);
        return toolResult(*answer);
    }
    OrderedObject shown;
    shown.set("handle", arguments.find("handle") ? *arguments.find("handle") : Value());
    shown.set("preview", std::move(*record));
    if (!tools) return failureResult(fault::Error("native_runtime_unavailable", 503), write);
    return tools->reviewOn(call, request, Value(std::move(shown)), kChoiceMessage,
                           [work, handle](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               return work->ExecuteReviewed(ctx, handle, scope);
                           });
}

}  // namespace

stopFunction registerNativeCapsuleWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                            std::shared_ptr<Runtime> runtime) {
    return registerCapsuleWorkToolsOn(server, std::move(tools), std::make_shared<NativeCapsuleWork>(std::move(runtime)));
}

stopFunction registerCapsuleWorkToolsOn(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<NativeCapsuleWork> work) {
    // The contract's entries come in ascending byte order of their names.
    for (const auto& [name, entry] : workContract().entries()) {
        if (!name.starts_with(kPrefix)) continue;
        mcp::Tool tool{
            .name = name,
            .description = entry.description,
            .inputSchema = entry.schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry.write},
        };
        auto handler = [work, tools, name = name, write = entry.write](
                           mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = connectionObject(request.arguments.value_or("{}"));
            if (!arguments) return toolError(arguments.error());
            if (name == kExecute) return execute(work, tools, call, request, *arguments, write);
            auto answer = work->Call(call.context, name, *arguments);
            if (!answer) return failureResult(answer.error(), write);
            return toolResult(*answer);
        };
        addNativeTool(server, std::move(tool), "capsule_work_unavailable", std::move(handler));
    }
    return [work] { work->Close(); };
}

}  // namespace nimbra::native
