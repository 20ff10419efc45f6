// The work selection tools nimbra_work_sources and nimbra_work_read: reads of
// /v2/history/query and /v2/cases/<id>/read under an identity lease; nothing
// is stored.
#include "native/work/work_selection.h"

#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/work/work_contract.h"
#include "native/work/work_results.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kSources = "nimbra_work_sources";
constexpr std::string_view kRead = "nimbra_work_read";
constexpr std::string_view kUntitled = "当前工作";

bool present(const Value* value) { return value != nullptr && !value->isNull(); }

Value orDefault(const Value* value, Value fallback) { return present(value) ? *value : std::move(fallback); }

// Whether an attempt belongs to the view's scope version: a null scope keeps
// attempts without one, a value keeps attempts of an equal one, and a view
// without the member keeps every attempt.
bool inScope(const Value& view, const Value& attempt) {
    const Value* scope = view.find("scopeVersion");
    if (scope == nullptr) return true;
    const Value* own = attempt.find("scopeVersion");
    if (scope->isNull()) return !present(own);
    return present(own) && workInteger(own) == workInteger(scope);
}

Value workEntry(const Value& item, const protocol::Array& attempts) {
    protocol::Array listed;
    for (const Value& attempt : attempts) {
        OrderedObject row;
        for (std::string_view name : {"id", "version", "strategy", "taskId"})
            row.set(std::string(name), orDefault(attempt.find(name), Value()));
        listed.emplace_back(std::move(row));
    }
    OrderedObject entry;
    entry.set("caseId", *item.find("caseId"));
    entry.set("title", orDefault(item.find("title"), Value(kUntitled)));
    entry.set("summary", orDefault(item.find("summary"), Value("")));
    entry.set("synthetic", orDefault(item.find("synthetic"), Value()));
    entry.set("attempts", Value(std::move(listed)));
    return Value(std::move(entry));
}

Result<Value> readSources(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
    Object body{{"subjectId", Value(lease.scope.Owner)}, {"limit", Value(7)}};
    if (const Value* after = input.find("after"); present(after)) body.insert_or_assign("after", *after);
    Value answer = TRY(lease.call(ctx, "/v2/history/query", Value(std::move(body)), false));
    protocol::Array items;
    if (const Value* listed = answer.find("items"); listed && listed->isArray()) {
        for (const Value& element : listed->array()) {
            auto item = protocol::ObjectOrNone(element);
            if (!item) continue;
            const Value* kind = item->find("kind");
            if (kind == nullptr || !kind->isString() || kind->string() != "case-history" ||
                !present(item->find("caseId")))
                continue;
            protocol::Array attempts = workSelectableAttempts(*item, lease.scope.Owner);
            if (!attempts.empty()) items.push_back(workEntry(*item, attempts));
        }
    }
    OrderedObject list;
    list.set("items", Value(std::move(items)));
    list.set("nextCursor", orDefault(answer.find("nextCursor"), Value()));
    TRY(lease.check(ctx));
    return Value(std::move(list));
}

Result<Value> readCase(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
    Object body;
    if (const Value* task = input.find("taskId"); present(task)) body.insert_or_assign("taskId", *task);
    const std::string* caseId = input.findString("caseId");
    if (caseId == nullptr) return fail("native_remote_input_invalid", 400);
    Value answer = TRY(lease.call(ctx, "/v2/cases/" + *caseId + "/read", Value(std::move(body)), false));
    if (!answer.isObject()) return fail("native_remote_input_invalid", 400);
    workCaseNamed(answer, lease.scope.Owner);
    protocol::Array selectable = workSelectableAttempts(answer, lease.scope.Owner);
    answer.object().insert_or_assign("selectableAttempts", Value(std::move(selectable)));
    TRY(lease.check(ctx));
    return answer;
}

mcp::CallToolResult failureResult(const fault::Error& error) {
    const Value answer(Object{{"error", Value(runtimeErrorCode(error))}, {"originalWorkRetained", Value(true)}});
    auto result = toolAnswer(toolResult(answer));
    result.isError = true;
    return result;
}

}  // namespace

void workCaseNamed(Value& answer, std::string_view owner) {
    const Value* created = nullptr;
    if (const Value* events = answer.find("events"); events && events->isArray())
        for (const Value& event : events->array())
            if (const std::string* kind = event.findString("kind"); kind && *kind == "case-created") {
                created = &event;
                break;
            }
    Value title = orDefault(created ? created->find("title") : nullptr, Value(kUntitled));
    Value summary = orDefault(created ? created->find("summary") : nullptr, Value(""));
    Object& out = answer.object();
    out.insert_or_assign("title", std::move(title));
    out.insert_or_assign("summary", std::move(summary));
    out.insert_or_assign("subjectId", Value(std::string(owner)));
}

protocol::Array workSelectableAttempts(const Value& view, std::string_view owner) {
    protocol::Array out;
    for (Value& attempt : workLatest(view.find("attempts"))) {
        if (!inScope(view, attempt)) continue;
        const std::string* provenance = attempt.findString("provenance");
        const std::string* actor = attempt.findString("actorId");
        if (provenance == nullptr || *provenance != "native-v2" || actor == nullptr || *actor != owner) continue;
        out.push_back(std::move(attempt));
    }
    return out;
}

Result<Value> NativeWorkSelection::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    Value normalized = TRY(workPurposeNormalize(tool, input));
    if (tool != kSources && tool != kRead) return fail("native_remote_input_invalid", 400);
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto handle = TRY(runtime->identityLease(ctx, true));
    const Context& leased = handle.operation.context();
    if (tool == kSources) return readSources(leased, handle.lease, normalized);
    return readCase(leased, handle.lease, normalized);
}

void registerNativeWorkSelectionTools(mcp::Server& server, std::shared_ptr<toolRuntime>,
                                      std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeWorkSelection>(NativeWorkSelection{std::move(runtime)});
    for (std::string_view name : {kSources, kRead}) {
        const remoteContractEntry* entry = workContract().find(name);
        mcp::Tool tool{
            .name = std::string(name),
            .description = entry->description,
            .inputSchema = entry->schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = !entry->write},
        };
        auto handler = [component, name = std::string(name)](mcp::CallContext& context,
                                                             mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = connectionObject(request.arguments.value_or("{}"));
            if (!input) return toolError(input.error());
            auto answer = component->Call(context.context, name, *input);
            if (!answer) return failureResult(answer.error());
            return toolAnswer(toolResult(*answer));
        };
        addNativeTool(server, std::move(tool), "current_work_unavailable", std::move(handler));
    }
}

}  // namespace nimbra::native
