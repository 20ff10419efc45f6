// nimbra_local_work_delete: shows what deleting one work session removes and,
// once the person allows it, deletes it from work-history/history.sqlite and
// cancels its queued uploads.
#include "native/history/work_delete_tool.h"

#include <cstdio>

#include "native/choice/choice_copy.h"
#include "native/history/material_schema.h"
#include "native/history/work_deletion.h"
#include "native/tool/material.h"
#include "native/tool/mcp.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kDescription =
    "Delete one selected local work history and its queued local upload bodies for the current identity. Host "
    "originals, separately selected conversation archives and cloud replicas are separate.";

// Filled with the number of private experiences that drew on the work.
constexpr const char* kChoiceFormat =
    "删除下列本机工作记录、摘要及关联的 %d 条私有经验中依赖此工作的修订；受影响的当前经验将停止用于检索。"
    "宿主自己的会话和云端副本保留。";

std::string choiceText(int64_t experiences) {
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, kChoiceFormat, static_cast<int>(experiences));
    return buffer;
}

Result<mcp::CallToolResult> deleteWorkTool(std::shared_ptr<toolRuntime> tools, mcp::CallContext& call,
                                           const mcp::CallToolRequest& request) {
    const Store store = tools->store;
    auto query = TRY(material::decodeWorkArguments<WorkQuery>(request));
    query.nimbraId = TRY(materialOwner(call.context, store, query.nimbraId, "work"));
    auto found = TRY(workDeletePreview(call.context, store, query));
    Value preview;
    if (found) {
        preview = std::move(*found);
    } else {
        // A repeated call answering an earlier question settles it even when
        // the work is gone by now.
        if (!request.requestState) return fail("local_work_unavailable", 404);
        protocol::OrderedObject shown;
        shown.set("nimbraId", query.nimbraId);
        shown.set("workId", query.workId);
        preview = Value(std::move(shown));
    }
    const Value* count = preview.find("experienceCount");
    const int64_t experiences = count ? integer(*count) : 0;
    const std::string message = userChoiceMessage(request.name, preview, choiceText(experiences));
    Value input = TRY(protocol::ToValue(query));
    return tools->reviewOn(call, request, input, message,
                           [store, query](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               return deleteWork(ctx, store, scope, query);
                           });
}

}  // namespace

void registerWorkDeleteTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    using namespace material;
    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_local_work_delete", kDescription,
                           objectSchema({{"nimbraId", nimbraId()}, {"workId", text(1, 512)}}, {"workId"}), false),
        "local_work_input_invalid",
        [tools](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return toolAnswer(deleteWorkTool(tools, call, request));
        });
}

}  // namespace nimbra::native
