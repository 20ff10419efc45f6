// nimbra_local_work_upload_preview and nimbra_local_archive_upload_preview:
// read-only tools over the upload preview; they read the local work history
// and conversation archive and write nothing.
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/contract/contract_schema.h"
#include "native/uploadtools/upload_preview.h"

namespace nimbra::embedded {
extern const std::string_view uploadPreviewContract;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "local_upload_preview_input_invalid";

constexpr std::string_view kWorkDescription =
    "Project actual local work fields according to the saved upload level before choosing a service. Level 2 omits "
    "observations and raw work content. This preview uploads nothing.";
constexpr std::string_view kArchiveDescription =
    "Project only an explicitly enabled and selected private archive session at upload level 4. Does not upload, "
    "publish, or infer permission for another destination.";

bool nonEmptyText(const Value& input, std::string_view key) {
    const std::string* v = input.findString(key);
    return v != nullptr && !v->empty();
}

Result<Value> preview(Runtime& runtime, const Context& ctx, bool archive, const Value& schema,
                      const mcp::CallToolRequest& request) {
    Value input = TRY(connectionObject(request.arguments.value_or("{}")));
    remoteDefaults(schema, input);
    if (!archive && !nonEmptyText(input, "workId") &&
        !(nonEmptyText(input, "host") && nonEmptyText(input, "sessionId")))
        return fail("local_work_input_invalid", 409);
    return PreviewLocalUpload(runtime, ctx, archive, input);
}

}  // namespace

void registerNativeUploadPreviewTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                      std::shared_ptr<Runtime> runtime) {
    auto contract = protocol::Parse(embedded::uploadPreviewContract);
    if (!contract) std::abort();  // the built-in contract is checked by the tests
    const struct {
        std::string_view name;
        std::string_view schema;
        std::string_view description;
        bool archive;
    } tools[] = {{"nimbra_local_work_upload_preview", "work", kWorkDescription, false},
                 {"nimbra_local_archive_upload_preview", "archive", kArchiveDescription, true}};
    for (const auto& t : tools) {
        const Value schema = *contract->find(t.schema);
        mcp::Tool tool{.name = std::string(t.name), .description = std::string(t.description), .inputSchema = schema};
        tool.annotations = mcp::ToolAnnotations{.readOnlyHint = true};
        addNativeTool(server, std::move(tool), std::string(kInvalid),
                      [runtime, schema, archive = t.archive](
                          mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          auto value = preview(*runtime, call.context, archive, schema, request);
                          if (!value) return toolError(value.error());
                          return toolAnswer(toolResult(*value));
                      });
    }
}

}  // namespace nimbra::native
