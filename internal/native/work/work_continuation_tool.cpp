// The tool nimbra_work_continue: a pasted continuation link read again as a
// continuation result (structured content) with its Chinese text, or one of
// three fixed sentences with the failure record. Read-only; nothing stored.
#include <re2/re2.h>

#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/work/work_continuation.h"
#include "native/work/work_contract.h"

namespace nimbra::native {

using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kContinue = "nimbra_work_continue";

// The reported code: the continuation's own codes as they are, every other
// failure (the lease's, the status's, the argument decoding's) as
// work_continuation_unavailable.
std::string reportedCode(const fault::Error& error) {
    static const re2::RE2 own("^work_continuation_[a-z_]+$");
    const std::string code(error.code());
    return re2::RE2::FullMatch(code, own) ? code : "work_continuation_unavailable";
}

std::string failureSentence(std::string_view code) {
    if (code == "work_continuation_identity_mismatch")
        return "当前客户端使用的身份与网页选择不同。请回到原身份继续；没有读取所选正文。";
    if (code == "work_continuation_service_mismatch")
        return "这个链接不属于当前选定的澄屿服务。请在对应服务继续；没有读取所选正文。";
    return "暂时无法接回这份内容。原页面和选择保留，恢复当前连接后可以继续同一链接。";
}

mcp::CallToolResult failureResult(const fault::Error& error) {
    const std::string code = reportedCode(error);
    OrderedObject record;
    record.set("error", Value(code));
    record.set("bodyDisclosed", Value(false));
    record.set("permissionExpanded", Value(false));
    record.set("businessMutation", Value(false));
    mcp::CallToolResult result;
    result.content.push_back(mcp::Content{.text = failureSentence(code)});
    result.structuredContent = Value(std::move(record));
    result.isError = true;
    return result;
}

}  // namespace

void registerWorkContinuationTools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto reader = std::make_shared<const WorkContinuationReader>(WorkContinuationReader{std::move(runtime)});
    const remoteContractEntry* entry = workContract().find(kContinue);
    mcp::Tool tool{
        .name = std::string(kContinue),
        .description = entry->description,
        .inputSchema = entry->schema,
        .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry->write},
    };
    auto handler = [reader](mcp::CallContext& context, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto arguments = connectionObject(request.arguments.value_or("{}"));
        if (!arguments) return failureResult(arguments.error());
        const std::string* link = arguments->findString("link");
        auto result = reader->Read(context.context, link ? *link : std::string_view());
        if (!result) return failureResult(result.error());
        mcp::CallToolResult answer;
        answer.content.push_back(mcp::Content{.text = WorkContinuationResultText(*result)});
        answer.structuredContent = std::move(*result);
        return answer;
    };
    addNativeTool(server, std::move(tool), "work_continuation_link_invalid", std::move(handler));
}

}  // namespace nimbra::native
