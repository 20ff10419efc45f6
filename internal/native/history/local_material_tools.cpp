// The local material tools of both tool servers: the private experience tools,
// then nimbra_local_work_note and nimbra_local_work_summary, which add to the
// local work history (history.sqlite) without asking the person, then the
// archive's tools.
#include "native/archive/archive_tools.h"
#include "native/history/history_capture.h"
#include "native/history/history_summary.h"
#include "native/history/material_schema.h"
#include "native/history/work_delete_tool.h"
#include "native/tool/material.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kNoteDescription =
    "Add an explicitly labelled user statement or model report to a local work session. It cannot impersonate a "
    "host observation or turn a success claim into verified success.";

constexpr std::string_view kSummaryDescription =
    "Save your own Agent's local summary using summaryInput from the work read or pending page for the observations "
    "covered. The service associates actual covered observations automatically; optional sourceObservationIds may "
    "add real earlier sources from the same work. This is user-model interpretation, not official inference or "
    "ability evaluation.";

Value choice(protocol::Array values, std::string_view fallback) {
    return Value(protocol::Object{
        {"type", "string"}, {"enum", Value(std::move(values))}, {"default", Value(std::string(fallback))}});
}

Value count() {
    return material::integer(0, material::kLargestSafeInteger);
}

Result<Value> workNote(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(material::decodeWorkArguments<WorkNoteInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return RecordWorkNote(call.context, store, input);
}

Result<Value> workSummary(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(material::decodeWorkArguments<WorkSummaryInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return SubmitWorkSummary(call.context, store, input);
}

}  // namespace

void registerLocalMaterialTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    using namespace material;
    registerWorkExperienceTools(server, tools);
    const Store store = tools->store;
    addNativeTool(
        server,
        mcp::annotatedTool("nimbra_local_work_note", kNoteDescription,
                           objectSchema({{"nimbraId", nimbraId()},
                                         {"host", text(1, 512)},
                                         {"sessionId", text(1, 512)},
                                         {"sourceId", text(1, 512)},
                                         {"title", text(0, 180)},
                                         {"text", text(1, 4000)},
                                         {"sourceKind", choice({"user-statement", "model-report"}, "model-report")}},
                                        {"host", "sessionId", "text"}),
                           false),
        "local_work_input_invalid",
        [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return materialToolResult(workNote(store, call, request));
        },
        ResultSize::Checked, "nimbra_local_work_get");
    Value execution = objectSchema({{"host", text(1, 512)}, {"sessionId", text(1, 512)}, {"messageId", text(1, 512)}},
                                   {"host", "sessionId"});
    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_local_work_summary", kSummaryDescription,
            objectSchema(
                {{"nimbraId", nimbraId()},
                 {"workId", text(1, 512)},
                 {"expectedRevision", count()},
                 {"throughSequence", count()},
                 {"sourceObservationIds",
                  Value(protocol::Object{{"type", "array"}, {"maxItems", 500}, {"items", text(1, 512)}})},
                 {"title", text(1, 180)},
                 {"summary", text(1, 12000)},
                 {"outcome",
                  choice({"unknown", "reported-success", "reported-failure", "partial", "cancelled"}, "unknown")},
                 {"model", text(1, 256)},
                 {"execution", std::move(execution)}},
                {"workId", "expectedRevision", "throughSequence", "title", "summary"}),
            false),
        "local_work_input_invalid",
        [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return materialToolResult(workSummary(store, call, request));
        },
        ResultSize::Checked, "nimbra_local_work_get");
    registerArchiveReadTools(server, tools);
    registerWorkDeleteTool(server, tools);
    registerArchiveDeleteTool(server, tools);
}

}  // namespace nimbra::native
