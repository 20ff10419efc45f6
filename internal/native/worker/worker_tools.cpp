// The four Worker tools: capture of each call, the in-memory previews with
// their capacity, expiry, handle and hash, the person's choice, and one panel
// object or one failure object per answer.
#include "native/worker/worker_tools.h"

#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/a2a/worker_panel.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/worker/worker_consent.h"
#include "native/worker/worker_host.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kWorkerPreviews = 128;
constexpr int64_t kWorkerPreviewLife = 300'000;

const Value& member(const Value& object, std::string_view name) {
    static const Value none;
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found != nullptr ? *found : none;
}
bool isText(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}
Value textList(const Value& list) {
    if (!list.isArray()) return Value(Array{});
    for (const Value& item : list.array())
        if (!item.isString()) return Value(Array{});
    return list;
}

// A handler's failure: the failure object, withholding the reason once the
// call's lease no longer holds.
mcp::CallToolResult workerFailure(const fault::Error& error, const nativeIdentityLease* lease) {
    Object content;
    if (lease != nullptr && !lease->check(Context::background())) {
        content["error"] = "worker_host_connection_changed";
        content["originalOperationRetained"] = true;
        content["privateResultWithheld"] = true;
    } else {
        content["error"] = "worker_host_action_incomplete";
        content["reason"] = a2aFailureReason(error);
        content["originalOperationRetained"] = true;
    }
    mcp::CallToolResult result = *toolResult(Value(std::move(content)));
    result.isError = true;
    return result;
}

// The review object of a preview, which the person sees and the hash covers.
Result<Value> workerReviewData(const WorkerPreview& preview, std::string_view action,
                               const std::optional<Value>& worker) {
    const Value& row = preview.row;
    protocol::OrderedObject review;
    review.set("action", Value(std::string(action)));
    review.set("associationId", member(row, "associationId"));
    review.set("workerId", member(row, "workerId"));
    review.set("workerName", worker ? member(*worker, "id") : Value());
    review.set("pack", member(row, "pack"));
    review.set("workerVersion", worker ? member(*worker, "version") : Value());
    review.set("sourceHash", worker ? member(*worker, "sourceHash") : Value());
    review.set("configuration", a2aObject(member(row, "configuration")).value_or(Value()));
    review.set("purpose", member(row, "purpose"));
    review.set("caseId", member(row, "caseId"));
    review.set("attempt", member(row, "attempt"));
    std::string payloadText;
    protocol::OrderedObject exact;
    auto decoded = [](const std::string& text) {
        auto value = protocol::Parse(text);
        return value && value->isObject() ? std::move(*value) : Value();
    };
    if (preview.kind == "send" || preview.kind == "cancel" || preview.kind == "abort-local") {
        const Value& inner = preview.inner ? preview.inner->value : member(preview.value, "preview");
        payloadText = inner.findString("payloadJson") ? *inner.findString("payloadJson") : "";
        review.set("operationId", member(inner, "operationId"));
        review.set("payloadHash", Value(identityformat::Digest(payloadText)));
        review.set("visibility", Value("selected-peer"));
        review.set("recipients", textList(Value(Array{member(inner, "peerPrincipal")})));
        exact.set("payloadJson", Value(payloadText));
        exact.set("payload", decoded(payloadText));
        exact.set("externalEndpoint", member(inner, "endpoint"));
        exact.set("peerPrincipal", member(inner, "peerPrincipal"));
        if (preview.kind == "abort-local") {
            review.set("remoteCanceled", Value(false));
            review.set("note", member(inner, "note"));
        }
    } else if (preview.kind == "result") {
        const Value& inner = preview.inner ? preview.inner->value : member(preview.value, "preview");
        const Value& authorization = member(inner, "authorization");
        payloadText = authorization.findString("payloadJson") ? *authorization.findString("payloadJson") : "";
        review.set("operationId", member(member(member(inner, "draft"), "event"), "eventId"));
        review.set("payloadHash", Value(identityformat::Digest(payloadText)));
        review.set("visibility", member(authorization, "visibility"));
        review.set("recipients", textList(member(authorization, "viewers")));
        exact.set("payloadJson", Value(payloadText));
        exact.set("payload", decoded(payloadText));
        exact.set("authorization", authorization);
        exact.set("source", member(member(inner, "draft"), "source"));
        if (const Value& renewal = member(inner, "authorizationRenewal"); renewal.isAnyObject())
            exact.set("authorizationRenewal", renewal);
    } else if (preview.kind == "pack-use") {
        const Value& operation = preview.operation;
        payloadText = operation.findString("payloadJson") ? *operation.findString("payloadJson") : "";
        if (!isText(operation.find("payloadHash"), identityformat::Digest(payloadText)))
            return workerFail("original PackUse review hash changed");
        review.set("operationId", member(operation, "operationId"));
        review.set("payloadHash", Value(identityformat::Digest(payloadText)));
        review.set("visibility", member(operation, "visibility"));
        review.set("recipients", textList(member(operation, "viewers")));
        exact.set("payloadJson", Value(payloadText));
        exact.set("payload", member(operation, "payload"));
        protocol::OrderedObject disclosure;
        disclosure.set("visibility", member(operation, "visibility"));
        disclosure.set("viewers", textList(member(operation, "viewers")));
        exact.set("disclosure", Value(std::move(disclosure)));
    } else if (preview.kind == "pack-use-retry" || preview.kind == "pack-use-stop") {
        const Value& packUse = member(row, "packUse");
        payloadText = protocol::EncodeJSValue(member(packUse, "payload")).value_or(std::string());
        if (!isText(packUse.find("payloadHash"), identityformat::Digest(payloadText)))
            return workerFail("original PackUse review hash changed");
        const Value& disclosure = member(packUse, "disclosure");
        review.set("operationId", member(packUse, "operationId"));
        review.set("payloadHash", Value(identityformat::Digest(payloadText)));
        review.set("visibility", member(disclosure, "visibility"));
        review.set("recipients", textList(member(disclosure, "viewers")));
        exact.set("payloadJson", Value(payloadText));
        exact.set("payload", member(packUse, "payload"));
        exact.set("disclosure", disclosure);
        exact.set("configuration", member(row, "configuration"));
        if (preview.kind == "pack-use-stop") {
            review.set("remoteCanceled", Value(false));
            review.set("note", Value(std::string(kWorkerUseStopNote)));
        }
    }
    review.set("exact", Value(std::move(exact)));
    const Value& configuration = member(row, "configuration");
    const auto version = a2aSafeInteger(member(configuration, "version"));
    const std::string* configurationId = configuration.isAnyObject() ? configuration.findString("id") : nullptr;
    if (configurationId == nullptr || configurationId->empty() || !version.second || version.first <= 0)
        return workerFail("exact Worker Configuration review required");
    return Value(std::move(review));
}

class workerTools {
public:
    workerTools(std::shared_ptr<NativeWorkerHost> host, std::shared_ptr<toolRuntime> tools, WorkerToolOptions options)
        : host_(std::move(host)), tools_(std::move(tools)), options_(std::move(options)) {}

    mcp::CallToolResult call(const std::string& tool, mcp::CallContext& call, mcp::CallToolRequest& request) {
        auto admission = host_->captureTool(call.context);
        if (!admission) return workerFailure(admission.error(), nullptr);
        const nativeIdentityLease& lease = (*admission)->lease();
        const Context& ctx = (*admission)->context();
        auto answer = [&]() -> Result<mcp::CallToolResult> {
            auto arguments = protocol::Parse(request.arguments ? *request.arguments : "{}", {.strict = true});
            if (!arguments || !arguments->isObject()) return workerFail("invalid Worker input");
            const Value input = TRY(workerInput(tool, *arguments));
            const bool componentOnly = options_.ComponentOnly && options_.ComponentOnly(call);
            if (tool == "nimbra_worker_host_read")
                return present(ctx, lease, TRY(read(ctx, lease, input)), componentOnly);
            if (tool == "nimbra_worker_host_prepare")
                return present(ctx, lease, TRY(prepare(ctx, lease, input)), componentOnly);
            if (tool == "nimbra_worker_host_execute") return execute(ctx, lease, input, call, request, componentOnly);
            if (tool == "nimbra_worker_host_abort_local")
                return present(ctx, lease, TRY(abort(ctx, input)), componentOnly);
            return workerFail("unknown Worker tool");
        }();
        if (!answer) return workerFailure(answer.error(), &lease);
        return std::move(*answer);
    }

    // Drops expired previews that are not running; expired prepared ones are
    // aborted after mu is released.
    void prune() {
        std::vector<std::shared_ptr<WorkerPreview>> dropped;
        {
            std::lock_guard lock(host_->mu());
            auto& previews = host_->previews();
            for (auto it = previews.begin(); it != previews.end();) {
                const auto& preview = it->second;
                if (host_->nowMillis() < preview->expiresAt || preview->state == "running") {
                    ++it;
                    continue;
                }
                if (preview->state == "prepared") dropped.push_back(preview);
                it = previews.erase(it);
            }
        }
        for (const auto& preview : dropped) (void)host_->Abort(preview);
    }

private:
    Result<Value> panel(const Context& ctx, const nativeIdentityLease& lease, Object members) {
        TRY(lease.check(ctx));
        Array scope;
        scope.push_back(Value(lease.scope.Owner));
        scope.push_back(lease.scope.DeviceID.empty() ? Value() : Value(lease.scope.DeviceID));
        scope.push_back(Value(host_->endpoint()));
        scope.push_back(Value(lease.connection.bindingID));
        scope.push_back(Value(static_cast<long long>(lease.connection.generation)));
        protocol::OrderedObject out;
        out.set("schemaVersion", Value(1));
        out.set("kind", Value("nimbra-worker-panel"));
        out.set("viewId", Value(TRY(identityformat::RandomUUID())));
        out.set("ownerScope", Value(identityformat::Digest(TRY(protocol::EncodeJSValue(Value(std::move(scope)))))));
        out.set("checkedAt", Value(identityformat::formatMillisUTC(host_->nowMillis())));
        out.set("availability", Value("ready"));
        out.set("workers", Value(host_->Workers()));
        out.set("associations", Value(Array{}));
        for (auto& [name, value] : members) out.set(name, std::move(value));
        return Value(std::move(out));
    }

    Result<mcp::CallToolResult> present(const Context& ctx, const nativeIdentityLease& lease, Object members,
                                        bool componentOnly) {
        const Value data = TRY(panel(ctx, lease, std::move(members)));
        return workerPanelResult(*a2aObject(data), componentOnly);
    }

    Result<Object> read(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
        const Value answer = TRY(host_->Read(ctx, input));
        const std::string action = *input.findString("action");
        Object members;
        if (action == "list") {
            Array items;
            for (const Value& listed : member(answer, "associations").array()) {
                Value item = *a2aClone(listed);
                Object get{{"action", "get"}, {"associationId", member(listed, "associationId")}};
                auto one = host_->Read(ctx, Value(std::move(get)));
                if (!one) {
                    TRY(lease.check(ctx));
                    item.object()["sourceUnavailable"] = true;
                } else {
                    item.object()["purpose"] = member(member(*one, "association"), "purpose");
                    const Value& view = member(*one, "peer");
                    const Value& state = member(member(view, "peer"), "state");
                    const Value& status = state.isNull() ? member(view, "status") : state;
                    item.object()["state"] = status.isNull() ? member(member(*one, "association"), "state") : status;
                }
                items.push_back(std::move(item));
            }
            members["associations"] = Value(std::move(items));
            members["earlierAssociationsAvailable"] = member(answer, "earlierAssociationsAvailable");
            members["nextAfter"] = member(answer, "nextAfter");
            return members;
        }
        if (action == "reconcile-result" || action == "reconcile-use") {
            Object result{{"associationId", member(input, "associationId")}, {"action", action}, {"result", answer}};
            members["actionResult"] = Value(std::move(result));
            return members;
        }
        Value selected = *a2aClone(answer);
        const Value& imported = member(member(answer, "peer"), "resultImportV2");
        if (imported.isAnyObject() && !isText(imported.find("state"), "acknowledged")) {
            Object reconcile{{"action", "reconcile-result"}, {"associationId", member(input, "associationId")}};
            const Value receipt = TRY(host_->Read(ctx, Value(std::move(reconcile))));
            Object get{{"action", "get"}, {"associationId", member(input, "associationId")}};
            selected = *a2aClone(TRY(host_->Read(ctx, Value(std::move(get)))));
            selected.object()["resultReceipt"] = receipt;
        }
        if (member(member(selected, "association"), "packUse").isAnyObject()) {
            Object reconcile{{"action", "reconcile-use"}, {"associationId", member(input, "associationId")}};
            selected.object()["packUseReceipt"] = TRY(host_->Read(ctx, Value(std::move(reconcile))));
        }
        members["selected"] = std::move(selected);
        return members;
    }

    Result<Object> prepare(const Context& ctx, const nativeIdentityLease& lease, const Value& input) {
        prune();
        {
            std::lock_guard lock(host_->mu());
            if (host_->previews().size() + static_cast<std::size_t>(host_->preparing()) >= kWorkerPreviews)
                return workerFail("Worker preview capacity");
            ++host_->preparing();
        }
        struct unprepare {
            NativeWorkerHost& host;
            ~unprepare() {
                std::lock_guard lock(host.mu());
                --host.preparing();
            }
        } done{*host_};
        auto preview = TRY(host_->Prepare(ctx, input));
        const std::string action = *input.findString("action");
        Object members;
        if (isText(preview->value.find("state"), "acknowledged")) {
            Value result = *a2aClone(preview->value);
            result.object()["action"] = action;
            result.object()["associationId"] = member(input, "associationId");
            result.object()["remoteResent"] = false;
            members["actionResult"] = std::move(result);
            return members;
        }
        const std::string* workerId = preview->row.findString("workerId");
        const Value review = TRY(workerReviewData(*preview, action, host_->worker(workerId ? *workerId : "")));
        TRY(lease.check(ctx));
        preview->handle = TRY(identityformat::RandomUUID());
        preview->previewHash = identityformat::Digest(TRY(protocol::EncodeJSValue(review)));
        preview->expiresAt = host_->nowMillis() + kWorkerPreviewLife;
        preview->state = "prepared";
        preview->reviewData = review;
        {
            std::lock_guard lock(host_->mu());
            host_->previews()[preview->handle] = preview;
        }
        Value shown = *a2aClone(review);
        shown.object()["handle"] = preview->handle;
        shown.object()["previewHash"] = preview->previewHash;
        shown.object()["expiresAt"] = identityformat::formatMillisUTC(preview->expiresAt);
        members["preview"] = std::move(shown);
        return members;
    }

    // The execution report of a preview in its current state.
    Object report(const WorkerPreview& preview) {
        Object result;
        result["action"] = member(preview.reviewData, "action");
        result["associationId"] = member(preview.reviewData, "associationId");
        result["operationId"] = member(preview.reviewData, "operationId");
        result["state"] = preview.state;
        result["remoteResent"] = false;
        if (preview.state == "completed") result["result"] = preview.result;
        else result["originalOperationRetained"] = true;
        return Object{{"actionResult", Value(std::move(result))}};
    }

    Result<mcp::CallToolResult> execute(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                        mcp::CallContext& call, mcp::CallToolRequest& request, bool componentOnly) {
        prune();
        std::shared_ptr<WorkerPreview> preview;
        {
            std::lock_guard lock(host_->mu());
            auto found = host_->previews().find(*input.findString("handle"));
            if (found != host_->previews().end() && found->second->previewHash == *input.findString("previewHash") &&
                host_->nowMillis() < found->second->expiresAt)
                preview = found->second;
        }
        if (!preview) return workerFail("Worker preview changed or expired");
        TRY(preview->lease.check(ctx));
        std::string state;
        {
            std::lock_guard lock(host_->mu());
            state = preview->state;
        }
        if (state != "prepared") {
            std::lock_guard lock(host_->mu());
            return present(ctx, lease, report(*preview), componentOnly);
        }
        // A PackUse that could not be journalled is refused before the person
        // is asked; the journal refuses it again under the choice.
        TRY(host_->UseAdmissible(ctx, *preview));
        Object choice;
        choice["handle"] = member(input, "handle");
        choice["previewHash"] = member(input, "previewHash");
        choice["expiresAt"] = Value(static_cast<long long>(preview->expiresAt));
        choice["preview"] = preview->reviewData;
        auto self = shared();
        const nativeIdentityLease callLease = lease;
        // A failed run without a code of its own is reported like every other
        // Worker failure, so that its refusal is named; a coded one keeps its
        // code.
        auto failed = std::make_shared<std::optional<fault::Error>>();
        choiceAction action = [self, preview, callLease, failed](const Context& actionCtx,
                                                                 ChoiceScope& scope) -> Result<Value> {
            auto ran = self->reviewed(actionCtx, callLease, preview, scope);
            if (!ran) *failed = ran.error();
            return ran;
        };
        // The wait for the person ends with the call's captured context, which
        // the host's Close cancels.
        struct restore {
            mcp::CallContext& call;
            Context saved;
            ~restore() { call.context = saved; }
        } restored{call, call.context};
        call.context = ctx;
        const std::string_view message = preview->kind == "abort-local"     ? kA2aAbortLocalMessage
                                         : preview->kind == "pack-use-stop" ? kWorkerUseStopMessage
                                                                            : "使用所选协作服务处理下列工作与材料。";
        auto gated = TRY(tools_->reviewOn(call, request, Value(std::move(choice)), message, action));
        if (gated.isError && failed->has_value() && (*failed)->code() == "internal_error" &&
            !(*failed)->is("internal_error"))
            return std::unexpected(**failed);
        TRY(lease.check(ctx));
        if (gated.content.size() == 1 && !gated.isError) {
            auto value = a2aDecodeJSON(gated.content.front().text);
            if (value && value->isAnyObject() && isText(value->find("kind"), "nimbra-worker-panel"))
                return workerPanelResult(*value, componentOnly);
        }
        return gated;
    }

    // The reviewed step, run once by the gate after the person approved.
    Result<Value> reviewed(const Context& ctx, const nativeIdentityLease& callLease,
                           const std::shared_ptr<WorkerPreview>& preview, const ChoiceScope& scope) {
        TRY(callLease.check(ctx));
        TRY(preview->lease.check(ctx));
        std::string state;
        bool expired = false;
        {
            std::lock_guard lock(host_->mu());
            state = preview->state;
            expired = host_->nowMillis() >= preview->expiresAt;
            if (state == "prepared" && !expired) preview->state = "running";
        }
        if (expired) return std::unexpected(fault::Error::plain("A2A: Worker preview expired during review"));
        if (state != "prepared") {
            std::lock_guard lock(host_->mu());
            return panel(ctx, callLease, report(*preview));
        }
        if (host_->nowMillis() >= preview->expiresAt) {
            // Nothing was performed; the preview leaves "running" so that it
            // is pruned and stops counting once it has expired.
            std::lock_guard lock(host_->mu());
            preview->state = "original-operation-needs-reconciliation";
            return std::unexpected(fault::Error::plain("A2A: Worker preview expired"));
        }
        auto answer = host_->ExecuteReviewed(ctx, preview, scope);
        std::lock_guard lock(host_->mu());
        if (!answer) {
            preview->state = "original-operation-needs-reconciliation";
            return std::unexpected(answer.error());
        }
        preview->result = *answer;
        preview->state = "completed";
        return panel(ctx, callLease, report(*preview));
    }

    Result<Object> abort(const Context& ctx, const Value& input) {
        std::shared_ptr<WorkerPreview> preview;
        std::string state;
        {
            std::lock_guard lock(host_->mu());
            auto found = host_->previews().find(*input.findString("handle"));
            if (found != host_->previews().end()) {
                preview = found->second;
                state = preview->state;
            }
        }
        if (!preview) return workerFail("unknown Worker preview");
        TRY(preview->lease.check(ctx));
        Object result;
        if (state == "completed") {
            result["state"] = "completed";
            result["localStopped"] = false;
            result["remoteCanceled"] = false;
            result["associationId"] = member(preview->row, "associationId");
            result["originalOperationRetained"] = true;
        } else {
            const Value answer = TRY(host_->Abort(preview));
            {
                std::lock_guard lock(host_->mu());
                if (preview->state == "prepared") preview->state = "locally-stopped";
            }
            result = a2aClone(answer).value_or(Value(Object{})).object();
            result["associationId"] = member(preview->row, "associationId");
            result["remoteCanceled"] = false;
            result["originalOperationRetained"] = true;
        }
        return Object{{"actionResult", Value(std::move(result))}};
    }

    std::shared_ptr<workerTools> shared() { return self_.lock(); }

    std::shared_ptr<NativeWorkerHost> host_;
    std::shared_ptr<toolRuntime> tools_;
    WorkerToolOptions options_;

public:
    std::weak_ptr<workerTools> self_;
};

}  // namespace

stopFunction registerNativeWorkerTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                       std::shared_ptr<NativeWorkerHost> host, const WorkerToolOptions& options) {
    if (!host) return [] {};
    if (tools) {
        tools->pending.push_back([weak = std::weak_ptr<NativeWorkerHost>(host)] {
            auto alive = weak.lock();
            return alive ? alive->pendingInteractions() : 0;
        });
        tools->pending.push_back([weak = std::weak_ptr<NativeWorkerHost>(host)] {
            auto alive = weak.lock();
            return alive && !alive->a2a()->closed() ? alive->a2a()->pendingInteractions() : 0;
        });
    }
    auto family = std::make_shared<workerTools>(host, tools, options);
    family->self_ = family;
    auto document = workerContract();
    if (!document) return [host] { host->Close(); };
    std::vector<std::string> names;
    for (const auto& [name, _] : document->object()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const Value& entry = *document->find(name);
        Value schema = *a2aClone(member(entry, "schema"));
        schema.object()["type"] = "object";
        if (name == "nimbra_worker_host_prepare")
            if (Value* branches = schema.find("oneOf"); branches != nullptr && branches->isArray())
                for (Value& branch : branches->array())
                    if (Value* properties = branch.find("properties"))
                        if (Value* purpose = properties->find("purpose"); purpose != nullptr && purpose->isObject()) {
                            purpose->object().erase("minLength");
                            purpose->object().erase("maxLength");
                        }
        const Value* write = entry.find("write");
        mcp::Tool tool;
        tool.name = name;
        tool.description = entry.findString("description") ? *entry.findString("description") : "";
        tool.inputSchema = std::move(schema);
        tool.annotations = mcp::ToolAnnotations{.readOnlyHint = !(write != nullptr && write->isBool() && write->asBool())};
        if (options.Meta) tool.meta = *options.Meta;
        addNativeTool(server, std::move(tool), "native_remote_input_invalid",
                      [name, family](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          return family->call(name, call, request);
                      });
    }
    return [host] { host->Close(); };
}

}  // namespace nimbra::native
