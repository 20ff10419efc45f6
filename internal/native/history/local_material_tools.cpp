// The local material tools of both tool servers: nimbra_local_work_note and
// nimbra_local_work_summary, which add to the local work history
// (history.sqlite) without asking the person, then the archive's tools.
#include "native/archive/archive_tools.h"
#include "native/history/history_capture.h"
#include "native/history/history_summary.h"
#include "native/mcp/material.h"
#include "native/mcp/mcp.h"
#include "native/mcp/tool_families.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr int64_t kLargestSafeInteger = 9007199254740991;  // 2^53 - 1

constexpr std::string_view kNimbraIdDescription =
    "Optional Nimbra identity ID; omit to use the current selection. When supplied, use the exact returned Nimbra "
    "ID, not an account ID, UID or work ID.";

constexpr std::string_view kNoteDescription =
    "Add an explicitly labelled user statement or model report to a local work session. It cannot impersonate a "
    "host observation or turn a success claim into verified success.";

constexpr std::string_view kSummaryDescription =
    "Save your own Agent's local summary using summaryInput from the work read or pending page for the observations "
    "covered. The service associates actual covered observations automatically; optional sourceObservationIds may "
    "add real earlier sources from the same work. This is user-model interpretation, not official inference or "
    "ability evaluation.";

Value text(int64_t minLength, int64_t maxLength) {
    return Value(protocol::Object{{"type", "string"}, {"minLength", minLength}, {"maxLength", maxLength}});
}

Value nimbraId() {
    Value v = text(1, 512);
    v.object().insert_or_assign("description", Value(std::string(kNimbraIdDescription)));
    return v;
}

Value choice(protocol::Array values, std::string_view fallback) {
    return Value(protocol::Object{{"type", "string"}, {"enum", Value(std::move(values))},
                                  {"default", Value(std::string(fallback))}});
}

Value count() {
    return Value(protocol::Object{{"type", "integer"}, {"minimum", 0}, {"maximum", kLargestSafeInteger}});
}

Value objectSchema(protocol::Object properties, protocol::Array required) {
    return Value(protocol::Object{{"type", "object"},
                                  {"additionalProperties", false},
                                  {"properties", std::move(properties)},
                                  {"required", Value(std::move(required))}});
}

// A writing tool: annotations present, no hint set.
mcp::Tool writingTool(std::string_view name, std::string_view description, Value schema) {
    mcp::Tool tool{.name = std::string(name), .description = std::string(description), .inputSchema = std::move(schema)};
    tool.annotations = mcp::ToolAnnotations{};
    return tool;
}

template <class T>
Result<T> decodeWorkArguments(const mcp::CallToolRequest& request) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return fail("local_work_input_invalid", 400);
    return std::move(*decoded);
}

Result<Value> workNote(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(decodeWorkArguments<WorkNoteInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return RecordWorkNote(call.context, store, input);
}

Result<Value> workSummary(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(decodeWorkArguments<WorkSummaryInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return SubmitWorkSummary(call.context, store, input);
}

}  // namespace

void registerLocalMaterialTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    const Store store = tools->store;
    addNativeTool(server,
                  writingTool("nimbra_local_work_note", kNoteDescription,
                              objectSchema({{"nimbraId", nimbraId()},
                                            {"host", text(1, 512)},
                                            {"sessionId", text(1, 512)},
                                            {"sourceId", text(1, 512)},
                                            {"title", text(0, 180)},
                                            {"text", text(1, 4000)},
                                            {"sourceKind", choice({"user-statement", "model-report"}, "model-report")}},
                                           {"host", "sessionId", "text"})),
                  "local_work_input_invalid",
                  [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      return materialToolResult(workNote(store, call, request));
                  });
    Value execution = objectSchema({{"host", text(1, 512)}, {"sessionId", text(1, 512)}, {"messageId", text(1, 512)}},
                                   {"host", "sessionId"});
    addNativeTool(
        server,
        writingTool(
            "nimbra_local_work_summary", kSummaryDescription,
            objectSchema({{"nimbraId", nimbraId()},
                          {"workId", text(1, 512)},
                          {"expectedRevision", count()},
                          {"throughSequence", count()},
                          {"sourceObservationIds",
                           Value(protocol::Object{{"type", "array"}, {"maxItems", 500}, {"items", text(1, 512)}})},
                          {"title", text(1, 180)},
                          {"summary", text(1, 12000)},
                          {"outcome", choice({"unknown", "reported-success", "reported-failure", "partial", "cancelled"},
                                             "unknown")},
                          {"model", text(1, 256)},
                          {"execution", std::move(execution)}},
                         {"workId", "expectedRevision", "throughSequence", "title", "summary"})),
        "local_work_input_invalid",
        [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return materialToolResult(workSummary(store, call, request));
        });
    registerArchiveReadTools(server, tools);
    registerArchiveDeleteTool(server, tools);
}

}  // namespace nimbra::native
