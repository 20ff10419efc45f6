// The five nimbra_contact_work_ tools: prepare, pending, status and resume
// answered under one lease, and execute, which shows the prepared record,
// asks the person and runs the reviewed execution once after their choice
// (or records their refusal).
#include "native/choice/tool_runtime.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/contract/contract_document.h"
#include "native/contract/contract_schema.h"
#include "native/work/contact_work.h"
#include "native/work/work_contract.h"

namespace nimbra::embedded {
extern const std::string_view contactWorkContractDocument;
}

namespace nimbra::native {

using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kInputInvalid = "native_remote_input_invalid";
constexpr std::string_view kChoiceMessage = "向所选成员发送下列联系内容。";

const remoteContract& contactWorkContract() {
    static const remoteContract contract = remoteContract::load("contact work", embedded::contactWorkContractDocument);
    return contract;
}

// A failure as the tools answer it: the code, the handle as the input gave
// it, and whether the host should settle the original operation (the
// writing tools).
mcp::CallToolResult failureResult(const fault::Error& error, const Value& arguments, bool write) {
    OrderedObject answer;
    answer.set("error", Value(runtimeErrorCode(error)));
    const Value* handle = arguments.find("handle");
    answer.set("handle", handle != nullptr ? *handle : Value());
    answer.set("reconcileOriginal", Value(write));
    auto result = toolAnswer(toolResult(Value(std::move(answer))));
    result.isError = true;
    return result;
}

// The decision object of a review answer: its structured content, else its
// first text read as one JSON object.
std::optional<Value> decision(const mcp::CallToolResult& result) {
    if (result.structuredContent && result.structuredContent->isAnyObject()) return *result.structuredContent;
    for (const mcp::Content& item : result.content) {
        auto object = connectionObject(item.text);
        if (object) return std::move(*object);
        return std::nullopt;
    }
    return std::nullopt;
}

// The prepare input with its person-written texts trimmed and the note
// defaulted, checked against the schema again.
Result<Value> prepareInput(const Value& arguments) {
    Value input = arguments;
    for (std::string_view name : {"note", "roomTitle"})
        if (Value* member = input.find(name); member != nullptr && (member->isString() || member->isUnits()))
            *member = workTrimmed(*member);
    if (input.find("note") == nullptr) input.object().insert_or_assign("note", Value(""));
    const remoteContractEntry* entry = contactWorkContract().find("nimbra_contact_work_prepare");
    TRY(remoteValidate(entry->compiled, input, kInputInvalid));
    return input;
}

Result<mcp::CallToolResult> executeTool(const std::shared_ptr<NativeContactWork>& work,
                                        const std::shared_ptr<toolRuntime>& tools, mcp::CallContext& call,
                                        const mcp::CallToolRequest& request, const Context& ctx,
                                        const nativeIdentityLease& lease, const Value& arguments) {
    const std::string* given = arguments.findString("handle");
    const std::string handle = given ? *given : std::string();
    auto record = work->load(ctx, lease, handle, false);
    if (!record) return failureResult(record.error(), arguments, true);
    auto shown = work->preview(ctx, lease, *record);
    if (!shown) return failureResult(shown.error(), arguments, true);
    if (const std::string* state = record->findString("state"); state == nullptr || *state != "prepared") {
        auto settled = work->reconcile(ctx, lease, *record);
        if (!settled) return failureResult(settled.error(), arguments, true);
        return toolResult(*settled);
    }
    if (!tools) return failureResult(fault::Error("native_runtime_unavailable", 503), arguments, true);
    OrderedObject input;
    input.set("handle", Value(handle));
    input.set("preview", std::move(*shown));
    auto answer = tools->reviewOn(call, request, Value(std::move(input)), kChoiceMessage,
                                  [work, handle](const Context& runCtx, ChoiceScope& scope) -> Result<Value> {
                                      auto leased = TRY(work->begin(runCtx));
                                      return work->execute(leased.operation.context(), leased.lease, handle, false,
                                                           scope);
                                  });
    if (!answer || answer->isError) return answer;
    const auto chosen = decision(*answer);
    const Value* sideEffect = chosen ? chosen->find("sideEffect") : nullptr;
    if (chosen && chosen->findString("state") && *chosen->findString("state") == "declined" && sideEffect &&
        sideEffect->isBool() && !sideEffect->asBool()) {
        auto canceled = work->cancel(ctx, lease, handle);
        if (!canceled) return failureResult(canceled.error(), arguments, true);
        return toolResult(*canceled);
    }
    return answer;
}

}  // namespace

stopFunction registerNativeContactWorkTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                            std::shared_ptr<Runtime> runtime) {
    auto work = std::make_shared<NativeContactWork>(std::move(runtime));
    // The contract's entries come in ascending byte order of their names.
    for (const auto& [name, entry] : contactWorkContract().entries()) {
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
            auto leased = work->begin(call.context);
            if (!leased) return failureResult(leased.error(), *arguments, write);
            const Context& ctx = leased->operation.context();
            const nativeIdentityLease& lease = leased->lease;
            Result<Value> answer = fail(std::string(kInputInvalid), 400);
            if (name == "nimbra_contact_work_execute")
                return executeTool(work, tools, call, request, ctx, lease, *arguments);
            const std::string handle = arguments->findString("handle") ? *arguments->findString("handle") : "";
            if (name == "nimbra_contact_work_prepare") {
                auto input = prepareInput(*arguments);
                answer = input ? work->prepare(ctx, lease, *input) : Result<Value>(std::unexpected(input.error()));
            } else if (name == "nimbra_contact_work_pending") {
                answer = work->pending(ctx, lease);
            } else if (name == "nimbra_contact_work_status") {
                auto record = work->load(ctx, lease, handle, true);
                answer = record ? work->reconcile(ctx, lease, *record) : Result<Value>(std::unexpected(record.error()));
            } else if (name == "nimbra_contact_work_resume") {
                answer = work->execute(ctx, lease, handle, true, std::nullopt);
            }
            if (!answer) return failureResult(answer.error(), *arguments, write);
            return toolResult(*answer);
        };
        addNativeTool(server, std::move(tool), "contact_work_unavailable", std::move(handler));
    }
    return [work] { work->Close(); };
}

}  // namespace nimbra::native
