// nimbra_local_archive_list, _export, _cleanup and _delete over the
// conversation archive (conversation-archive/private.sqlite). Only the delete
// asks the person; the cleanup applies a retention the person chose before.
#include "native/archive/archive_tools.h"

#include "native/archive/archive_read.h"
#include "native/choice/choice_copy.h"
#include "native/tool/material.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr int64_t kLargestSafeInteger = 9007199254740991;  // 2^53 - 1

constexpr std::string_view kNimbraIdDescription =
    "Optional Nimbra identity ID; omit to use the current selection. When supplied, use the exact returned Nimbra "
    "ID, not an account ID, UID or work ID.";

// Version 1 to 8 UUIDs of either case, the nil UUID and the all-f UUID.
constexpr std::string_view kArchiveSessionPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|"
    "00000000-0000-0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

constexpr std::string_view kListDescription =
    "List current-identity private captured sessions. archiveSessionId is the exact scope ID used when separately "
    "choosing a full-conversation upload.";
constexpr std::string_view kExportDescription =
    "Export a page of actually captured original messages and parts for one selected private session. Coverage is "
    "explicit; missing earlier messages are not fabricated.";
constexpr std::string_view kCleanupDescription =
    "Apply the current identity\u2019s previously selected automatic cleanup age to captured local originals. With "
    "no cleanup age configured this deletes nothing.";
constexpr std::string_view kDeleteDescription =
    "Delete the selected private local archive and stop capturing that session. Clears its queued local snapshot "
    "bodies; does not delete host originals, ordinary work facts or an independent cloud replica.";

constexpr std::string_view kDeleteChoice =
    "删除下列本机保存的会话，并停止保存它的新消息。宿主自己的会话、工作记录和云端副本保留。";

constexpr std::string_view kInvalid = "local_archive_input_invalid";

Value nimbraId() {
    return Value(protocol::Object{
        {"type", "string"}, {"minLength", 1}, {"maxLength", 512}, {"description", std::string(kNimbraIdDescription)}});
}

Value archiveSessionId() {
    return Value(protocol::Object{{"type", "string"}, {"pattern", std::string(kArchiveSessionPattern)}});
}

Value integer(int64_t minimum, int64_t maximum, std::optional<int64_t> fallback = std::nullopt) {
    protocol::Object o{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}};
    if (fallback) o.insert_or_assign("default", *fallback);
    return Value(std::move(o));
}

Value objectSchema(protocol::Object properties, protocol::Array required = {}) {
    protocol::Object o{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    if (!required.empty()) o.insert_or_assign("required", Value(std::move(required)));
    return Value(std::move(o));
}

mcp::Tool archiveTool(std::string_view name, std::string_view description, Value schema, bool readOnly) {
    mcp::Tool tool{
        .name = std::string(name), .description = std::string(description), .inputSchema = std::move(schema)};
    tool.annotations = mcp::ToolAnnotations{};
    if (readOnly) tool.annotations->readOnlyHint = true;
    return tool;
}

Result<ArchiveQuery> decodeQuery(const mcp::CallToolRequest& request) {
    auto decoded = protocol::Decode<ArchiveQuery>(request.arguments.value_or("{}"));
    if (!decoded) return fail(std::string(kInvalid), 400);
    return std::move(*decoded);
}

Result<Value> cleanup(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto query = TRY(decodeQuery(request));
    const std::string owner = TRY(Owner(call.context, store));
    if (!query.nimbraId.empty() && query.nimbraId != owner) return fail("local_archive_identity_changed", 409);
    if (owner.empty()) {
        protocol::OrderedObject out;
        out.set("nimbraId", Value());
        out.set("deletedMessages", 0);
        out.set("localOnly", true);
        return Value(std::move(out));
    }
    query.nimbraId = owner;
    return ArchiveCleanup(call.context, store, query);
}

Result<mcp::CallToolResult> deleteArchive(std::shared_ptr<toolRuntime> tools, mcp::CallContext& call,
                                          const mcp::CallToolRequest& request) {
    const Store store = tools->store;
    auto query = TRY(decodeQuery(request));
    query.nimbraId = TRY(materialOwner(call.context, store, query.nimbraId, "archive"));
    Value preview = TRY(ArchiveDescribe(call.context, store, query));
    if (preview.isNull()) {
        // A repeated call answering an earlier question settles it even when
        // the conversation is gone by now.
        if (!request.requestState) return fail("local_archive_session_unavailable", 404);
        protocol::OrderedObject shown;
        shown.set("nimbraId", query.nimbraId);
        shown.set("archiveSessionId", query.archiveSessionId);
        preview = Value(std::move(shown));
    }
    const std::string message = userChoiceMessage(request.name, preview, kDeleteChoice);
    Value input = TRY(protocol::ToValue(query));
    return tools->reviewOn(call, request, input, message,
                           [store, query](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                               return archiveDelete(ctx, store, scope, query);
                           });
}

}  // namespace

void registerArchiveReadTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    const Store store = tools->store;
    addNativeTool(
        server,
        archiveTool("nimbra_local_archive_list", kListDescription,
                    objectSchema(
                        {{"nimbraId", nimbraId()},
                         {"limit", integer(1, 100, 30)},
                         {"after", Value(protocol::Object{{"type", "string"}, {"minLength", 0}, {"maxLength", 200}})}}),
                    true),
        std::string(kInvalid),
        [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto query = decodeQuery(request);
            if (!query) return toolError(query.error());
            return materialToolResult(readWithinBudget(mcp::RecognizeClient(call.session), "items", [&](int64_t limit) {
                ArchiveQuery page = *query;
                if (limit != 0) page.limit = limit;
                return ArchiveList(call.context, store, page);
            }));
        },
        ResultSize::Paged);
    addNativeTool(server,
                  archiveTool("nimbra_local_archive_export", kExportDescription,
                              objectSchema({{"nimbraId", nimbraId()},
                                            {"archiveSessionId", archiveSessionId()},
                                            {"afterSequence", integer(0, kLargestSafeInteger)},
                                            {"limit", integer(1, 100, 20)}},
                                           {"archiveSessionId"}),
                              true),
                  std::string(kInvalid),
                  [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      auto query = decodeQuery(request);
                      if (!query) return toolError(query.error());
                      return materialToolResult(readWithinBudget(mcp::RecognizeClient(call.session), "messages", [&](int64_t limit) {
                          ArchiveQuery page = *query;
                          if (limit != 0) page.limit = limit;
                          return ArchiveExport(call.context, store, page);
                      }));
                  },
                  ResultSize::Paged);
    addNativeTool(server,
                  archiveTool("nimbra_local_archive_cleanup", kCleanupDescription,
                              objectSchema({{"nimbraId", nimbraId()}}), false),
                  std::string(kInvalid),
                  [store](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      return materialToolResult(cleanup(store, call, request));
                  });
}

void registerArchiveDeleteTool(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    addNativeTool(server,
                  archiveTool("nimbra_local_archive_delete", kDeleteDescription,
                              objectSchema({{"nimbraId", nimbraId()}, {"archiveSessionId", archiveSessionId()}},
                                           {"archiveSessionId"}),
                              false),
                  std::string(kInvalid),
                  [tools](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                      return toolAnswer(deleteArchive(tools, call, request));
                  });
}

}  // namespace nimbra::native
