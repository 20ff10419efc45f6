// The personal summary tool family: its contract, the input normalisation,
// the service tools, the local dispatcher and the person's choice around the
// five reviewed tools.
#include "native/personal/personal_summary_tools.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "jsonschema/schema.h"
#include "jstext/jstext.h"
#include "native/choice/tool_runtime.h"
#include "native/contract/contract_schema.h"
#include "native/personal/personal_summary_cloud.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"

namespace nimbra::embedded {
extern const std::string_view personalSummaryContractDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "invalid_personal_summary_request";
constexpr std::string_view kServicePrefix = "nimbra_personal_summary_";
constexpr std::string_view kServicePath = "/v2/personal-summaries/";

Result<Value> invalid() {
    return fail(std::string(kInvalid), 400);
}

struct contractEntry {
    Value schema;
    std::string description;
    bool write = false;
    jsonschema::Schema compiled;
};

// The contract document decoded strictly, its schemas compiled; kept for the
// life of the process, since it is part of the program.
const std::map<std::string, contractEntry, std::less<>>& contract() {
    static const auto entries = [] {
        std::map<std::string, contractEntry, std::less<>> out;
        auto document = protocol::Decode<Value>(embedded::personalSummaryContractDocument);
        if (!document || !document->isObject()) {
            std::fprintf(stderr, "invalid Native tool schema: personal summary contract\n");
            std::abort();
        }
        for (const auto& [name, entry] : document->object()) {
            const Value* schema = entry.isObject() ? entry.find("schema") : nullptr;
            auto compiled = schema ? jsonschema::Compile(*schema) : fail("no schema", 500);
            if (!compiled) {
                std::fprintf(stderr, "invalid Native tool schema: %s\n", name.c_str());
                std::abort();
            }
            const Value* description = entry.find("description");
            const Value* write = entry.find("write");
            out.emplace(name, contractEntry{
                                  .schema = *schema,
                                  .description = description && description->isString() ? description->string() : "",
                                  .write = write && write->isBool() && write->asBool(),
                                  .compiled = std::move(*compiled),
                              });
        }
        return out;
    }();
    return entries;
}

// Service tool name to the action under /v2/personal-summaries/.
const std::map<std::string_view, std::string_view>& personalSummaryPaths() {
    static const std::map<std::string_view, std::string_view> paths{
        {"nimbra_personal_summary_preferences", "preferences/read"},
        {"nimbra_personal_summary_preferences_save", "preferences/save"},
        {"nimbra_personal_summary_put", "put"},
        {"nimbra_personal_summary_get", "get"},
        {"nimbra_personal_summary_receipt", "receipt"},
        {"nimbra_personal_summary_list", "list"},
        {"nimbra_personal_summary_sources", "sources"},
        {"nimbra_personal_summary_delete", "delete"},
    };
    return paths;
}

bool reviewedService(std::string_view tool) {
    return tool == "nimbra_personal_summary_preferences_save" || tool == "nimbra_personal_summary_delete";
}

bool reviewedLocal(std::string_view tool) {
    return tool == "nimbra_summary_sync_choice" || tool == "nimbra_summary_sync_resolve" ||
           tool == "nimbra_summary_cloud_delete";
}

std::string textOf(const Value& input, std::string_view name) {
    const std::string* text = input.findString(name);
    return text ? *text : std::string();
}

// What a reviewed tool runs once the person allowed it: under the open lease,
// with the scope the choice was made under.
using reviewedAction =
    std::function<Result<Value>(const Context& ctx, personalSummaryLease& lease, const ChoiceScope& confirmed)>;

// Begins a lease, shows the person the review object of input and, on an
// explicit yes, runs the action under the same lease.
Result<mcp::CallToolResult> askThenRun(mcp::CallContext& call, const mcp::CallToolRequest& request,
                                       const std::shared_ptr<toolRuntime>& tools, NativePersonalSummaries& host,
                                       std::string_view tool, const Value& input, reviewedAction action) {
    auto begun = host.begin(call.context);
    if (!begun) return toolError(begun.error());
    if (!tools) return toolError(fail("native_choice_unavailable", 503).error());
    // The action may outlive this call (on the review page): it owns the lease.
    auto lease = std::make_shared<personalSummaryLease>(begun->lease);
    const Value review = psReviewObject(*lease, input);
    mcp::CallContext underLease{begun->context(), call.session, call.requestId, call.protocolVersion,
                                call.clientCapabilities};
    return tools->reviewOn(underLease, request, review, psReviewMessage(tool),
                           [lease, action = std::move(action)](const Context& ctx, ChoiceScope& scope) {
                               return action(ctx, *lease, scope);
                           });
}

mcp::ToolHandler familyHandler(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime, std::string name) {
    return
        [tools, runtime, name](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto arguments = jstext::DecodeJSON(request.arguments.value_or("{}"));
            if (!arguments) return toolError(arguments.error());
            if (!runtime) return toolError(fail("native_runtime_unavailable", 503).error());
            NativePersonalSummaries& host = NativePersonalSummaries::of(*runtime);
            if (name.starts_with(kServicePrefix)) {
                if (!reviewedService(name)) {
                    auto answer = psRemoteCall(call.context, *runtime, name, *arguments, std::nullopt);
                    if (!answer) return toolError(answer.error());
                    return toolAnswer(toolResult(*answer));
                }
                // The person sees what is sent: the input with its defaults filled in.
                auto input = psNormalize(name, *arguments);
                if (!input) return toolError(input.error());
                return askThenRun(call, request, tools, host, name, *input,
                                  [runtime, name, input = *input](const Context& ctx, personalSummaryLease& lease,
                                                                  const ChoiceScope& confirmed) -> Result<Value> {
                                      if (confirmed != lease.scope) return fail("summary_binding_changed", 409);
                                      TRY(reviewCheck(ctx, lease));
                                      return psRemoteCall(ctx, *runtime, name, input, lease.scope);
                                  });
            }
            auto input = psNormalize(name, *arguments);
            if (!input) return toolError(input.error());
            if (!reviewedLocal(name)) {
                auto answer = psLocalCallTool(call.context, *runtime, name, *input, std::nullopt);
                if (!answer) return toolError(answer.error());
                return toolAnswer(toolResult(*answer));
            }
            return askThenRun(call, request, tools, host, name, *input,
                              [name, input = *input](const Context& ctx, personalSummaryLease& lease,
                                                     const ChoiceScope& confirmed) -> Result<Value> {
                                  TRY(reviewCheck(ctx, lease));
                                  return psLocalCall(ctx, lease, name, input, confirmed);
                              });
        };
}

}  // namespace

Result<Value> psNormalize(std::string_view tool, const Value& input) {
    auto entry = contract().find(tool);
    if (entry == contract().end()) return invalid();
    auto text = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return invalid();
    remoteDefaults(entry->second.schema, *copy);
    TRY(remoteValidate(entry->second.compiled, *copy, kInvalid));
    if (Value* content = copy->find("content"); content && !content->isNull()) *content = TRY(psContent(*content));
    return std::move(*copy);
}

Result<Value> psRemoteCall(const Context& ctx, Runtime& runtime, std::string_view tool, const Value& input,
                           const std::optional<ChoiceScope>& expected) {
    if (NativePersonalSummaries::of(runtime).closed()) return fail("native_runtime_closed", 409);
    Value normalised = TRY(psNormalize(tool, input));
    auto action = personalSummaryPaths().find(tool);
    if (action == personalSummaryPaths().end()) return invalid();
    ChoiceScope scope = expected ? *expected : TRY(choiceScope(ctx, runtime.store()));
    return runtime.Call(ctx, std::string(kServicePath) + std::string(action->second), normalised,
                        ConnectionCallOptions{.ExpectedScope = scope});
}

Result<Value> psLocalCallTool(const Context& ctx, Runtime& runtime, std::string_view tool, const Value& input,
                              const std::optional<ChoiceScope>& confirmed) {
    Value normalised = TRY(psNormalize(tool, input));
    auto begun = TRY(NativePersonalSummaries::of(runtime).begin(ctx));
    auto answer = psLocalCall(begun.context(), begun.lease, tool, normalised, confirmed);
    begun.cancel();
    return answer;
}

Result<Value> psLocalCall(const Context& ctx, personalSummaryLease& lease, std::string_view tool, const Value& input,
                          const std::optional<ChoiceScope>& confirmed) {
    TRY(lease.check(ctx, false));
    NativePersonalSummaries& host = *lease.host;
    if (tool == "nimbra_summary_local_get") return host.get(ctx, lease, textOf(input, "summaryId"));
    if (tool == "nimbra_summary_local_list") return host.list(ctx, lease);
    if (tool == "nimbra_summary_local_save") return host.save(ctx, lease, input);
    if (tool == "nimbra_summary_sync_choice") return host.choose(ctx, lease, input, confirmed);
    if (tool == "nimbra_summary_local_status") return host.status(ctx, lease);

    std::lock_guard serial(host.syncMu);
    if (tool == "nimbra_summary_sync") return host.synchronize(ctx, lease);
    if (tool == "nimbra_summary_sync_pull") return psPull(ctx, lease, textOf(input, "summaryId"));
    if (tool == "nimbra_summary_cloud_delete") return psDeleteCloud(ctx, lease, textOf(input, "summaryId"), confirmed);
    if (tool == "nimbra_summary_sync_resolve") return psResolve(ctx, lease, input, confirmed);
    if (tool == "nimbra_summary_sync_reconcile")
        return host.reconcile(ctx, lease, textOf(input, "summaryId"), textOf(input, "versionId"));
    if (tool == "nimbra_summary_binding_refresh") return psOnBinding(ctx, lease);
    return invalid();
}

Value psReviewObject(const personalSummaryLease& lease, const Value& input) {
    Object context;
    context.insert_or_assign("subjectId", Value(lease.scope.Owner));
    context.insert_or_assign("endpoint", Value(lease.scope.Endpoint));
    context.insert_or_assign("bindingId", lease.connection ? Value(lease.connection->BindingID) : Value());
    context.insert_or_assign("generation", lease.connection ? Value(lease.connection->Generation) : Value());
    return Value(Object{{"input", input}, {"authorizationContext", Value(std::move(context))}});
}

std::string_view psReviewMessage(std::string_view tool) {
    if (tool == "nimbra_personal_summary_preferences_save") return "更新下列笔记的云端保存设置。";
    if (tool == "nimbra_summary_sync_choice") return "更新个人摘要的私有云同步选择。";
    if (tool == "nimbra_summary_sync_resolve") return "保存下列个人摘要的合并版本；已开启私有同步时排队上传。";
    if (tool == "nimbra_summary_cloud_delete" || tool == "nimbra_personal_summary_delete")
        return "删除下列个人摘要的云端副本；本机摘要保留。";
    return {};
}

Result<void> reviewCheck(const Context& ctx, personalSummaryLease& lease) {
    TRY(lease.check(ctx, false));
    if (lease.connection) return lease.check(ctx, true);
    auto snapshot = TRY(lease.host->runtime().connection().Snapshot(ctx));
    if (snapshot) return fail("summary_binding_changed", 409);
    return {};
}

}  // namespace nimbra::native

namespace nimbra::native {

stopFunction registerPersonalSummaryTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                          std::shared_ptr<Runtime> runtime) {
    for (const auto& [name, entry] : contract()) {
        mcp::Tool tool{
            .name = name,
            .description = entry.description,
            .inputSchema = entry.schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry.write},
        };
        addNativeTool(server, std::move(tool), std::string(kInvalid), familyHandler(tools, runtime, name));
    }
    return [runtime] {
        if (runtime) NativePersonalSummaries::of(*runtime).Close();
    };
}

}  // namespace nimbra::native
