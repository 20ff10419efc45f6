// The room watch tools: start a watch after the person's choice, read its
// status, check it for work, acknowledge processed work, pause, resume or
// stop it, and hand its work to a configured local watch host.
#include "native/tool/tool_families.h"

#include <cstdio>
#include <cstdlib>
#include <map>

#include "native/choice/choice_presentation.h"
#include "native/choice/tool_runtime.h"
#include "native/connection/connection.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_chat.h"
#include "native/runtime/runtime.h"
#include "native/watch/watch_runtime.h"

namespace nimbra::embedded {
extern const std::string_view nativeWatchContractDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInvalid = "watch_operation_unavailable";

struct watchToolEntry {
    Value schema;
    std::string description;
};

const std::map<std::string, watchToolEntry, std::less<>>& contract() {
    static const auto entries = [] {
        std::map<std::string, watchToolEntry, std::less<>> out;
        auto document = protocol::Decode<Value>(embedded::nativeWatchContractDocument);
        if (!document || !document->isObject()) {
            std::fprintf(stderr, "invalid Native tool schema: watch contract\n");
            std::abort();
        }
        for (const auto& [name, entry] : document->object()) {
            const Value* schema = entry.find("schema");
            const std::string* description = entry.findString("description");
            if (schema == nullptr || description == nullptr) {
                std::fprintf(stderr, "invalid Native tool schema: %s\n", name.c_str());
                std::abort();
            }
            out.emplace(name, watchToolEntry{*schema, *description});
        }
        return out;
    }();
    return entries;
}

bool readOnly(std::string_view tool) {
    for (auto name : {"nimbra_watch_host_activate", "nimbra_watch_start", "nimbra_watch_ack", "nimbra_watch_pause",
                      "nimbra_watch_resume", "nimbra_watch_stop"})
        if (tool == name) return false;
    return true;
}

bool needsChoice(std::string_view tool) {
    return tool == "nimbra_watch_host_activate" || tool == "nimbra_watch_start" || tool == "nimbra_watch_pause" ||
           tool == "nimbra_watch_resume";
}

bool hostConfigured(const Runtime& runtime) {
    const auto& section = runtime.config().watchHost;
    return section && !section->isNull();
}

Value withMember(Value value, std::string_view name, Value member) {
    if (value.isObject()) value.object().insert_or_assign(std::string(name), std::move(member));
    return value;
}

mcp::CallToolResult answer(Result<Value> result) {
    if (!result) return toolError(result.error());
    return toolAnswer(toolResult(*result));
}

struct watchCall {
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<NativeWatchRuntime> watch;
    std::string tool;
    Value args;

    std::string text(std::string_view name) const { return watchTextOr(&args, name); }

    Result<Value> capabilities(const Context& ctx, const nativeIdentityLease& lease) const {
        auto made = TRY(watch->driver(lease));
        if (!made.driver) return Value(Object{{"configured", Value(false)}, {"modelStarted", Value(false)}});
        Value found = TRY(made.driver->Capabilities(ctx));
        TRY(lease.check(ctx));
        found = withMember(std::move(found), "configured", Value(true));
        found = withMember(std::move(found), "workingDirectory",
                           made.configuration ? Value(watchTextOr(&*made.configuration, "cwd")) : Value());
        return withMember(std::move(found), "modelStarted", Value(false));
    }

    Result<Value> activateHost(const Context& ctx, const nativeIdentityLease& lease,
                               const std::optional<ChoiceScope>& scope) const {
        auto made = TRY(watch->driver(lease));
        if (!made.driver) return fail("watch_host_not_configured", 409);
        const std::string cwd = made.configuration ? watchTextOr(&*made.configuration, "cwd") : std::string();
        if (made.configuration && watchTextOr(&*made.configuration, "kind") == "claude-code") {
            Value found = TRY(made.driver->Capabilities(ctx));
            TRY(lease.check(ctx));
            const Value* supported = found.find("backgroundReaderSupported");
            if (!supported || *supported != Value(true)) {
                const Value* reason = found.find("backgroundReaderReason");
                return Value(Object{{"state", Value("foreground-fallback")},
                                    {"reason", reason ? *reason : Value("effective-managed-policy-unconfirmed")},
                                    {"hostModelEnabled", Value(false)},
                                    {"modelStarted", Value(false)},
                                    {"modelCalls", Value(0)},
                                    {"foregroundFallback", Value(true)}});
            }
        }
        TRY(watch->restore(ctx, lease, false));
        return watch->Activate(ctx, lease, text("id"),
                               Value(Object{{"model", Value(text("model"))}, {"cwd", Value(cwd)}}), scope);
    }

    // Activates a plain runner for the watch unless one is registered.
    Result<void> ensureRunner(const Context& ctx, const nativeIdentityLease& lease) const {
        if (!watch->hasRunner(lease.scope.Owner, text("id")))
            TRY(watch->Activate(ctx, lease, text("id"), std::nullopt, std::nullopt));
        return {};
    }

    Result<Value> run(const Context& ctx, const nativeIdentityLease& lease,
                      const std::optional<ChoiceScope>& scope) const {
        if (tool == "nimbra_watch_host_capabilities") return capabilities(ctx, lease);
        if (tool == "nimbra_watch_host_activate") return activateHost(ctx, lease, scope);
        if (tool == "nimbra_watch_host_reconcile") {
            TRY(watch->restore(ctx, lease, false));
            return watch->ReconcileHost(ctx, lease, text("id"), text("workId"));
        }
        if (tool == "nimbra_watch_start" || tool == "nimbra_watch_resume") {
            Value status = tool == "nimbra_watch_start" ? TRY(watch->watch().StartReviewed(ctx, lease, args, scope))
                                                        : TRY(watch->watch().ResumeReviewed(ctx, lease, args, scope));
            const Value* items = status.find("items");
            if (!items || !items->isArray() || items->array().empty()) return fail("watch_missing", 409);
            const std::string id = watchTextOr(&items->array().front(), "id");
            TRY(watch->restore(ctx, lease, true));
            TRY(watch->Activate(ctx, lease, id, std::nullopt, std::nullopt));
            return withMember(std::move(status), "hostRuntimeState", Value("running-host"));
        }
        TRY(watch->restore(ctx, lease, true));
        if (tool == "nimbra_watch_check") {
            TRY(ensureRunner(ctx, lease));
            return watch->Check(ctx, lease, text("id"), "manual");
        }
        if (tool == "nimbra_watch_ack") {
            TRY(ensureRunner(ctx, lease));
            return watch->Ack(ctx, lease, text("id"), text("workId"));
        }
        if (tool == "nimbra_watch_pause") return watch->Halt(ctx, lease, text("id"), "paused");
        if (tool == "nimbra_watch_stop") return watch->Halt(ctx, lease, text("id"), "stopped");
        return fail(std::string(kInvalid), 400);
    }
};

Result<mcp::CallToolResult> askThenRun(const std::shared_ptr<toolRuntime>& tools, mcp::CallContext& call,
                                       const mcp::CallToolRequest& request, const Context& ctx,
                                       const nativeIdentityLease& lease, const watchCall& handler) {
    if (!tools) return toolError(fail("native_choice_unavailable", 503).error());
    Value current(Object{});
    if (const std::string id = handler.text("id"); !id.empty()) {
        auto status = handler.watch->watch().Status(ctx, lease, id);
        const Value* items = status ? status->find("items") : nullptr;
        if (items && items->isArray() && !items->array().empty()) current = items->array().front();
    }
    std::string room = handler.text("roomId");
    if (room.empty()) room = watchTextOr(&current, "roomId");
    Value roomRead;
    if (!room.empty()) {
        NativeChat chat{handler.runtime};
        auto read = chat.Call(ctx, "nimbra_chat_room", Value(Object{{"roomId", Value(room)}}), lease.scope);
        if (read) roomRead = std::move(*read);
    }
    const std::string message = watchChoiceMessage(handler.tool, handler.args, current, roomRead);
    const Value preview(Object{{"input", handler.args}, {"authorizationContext", nativeWatchBindingLease(lease)}});
    mcp::CallContext underLease{ctx, call.session, call.requestId, call.protocolVersion, call.clientCapabilities};
    return tools->reviewOn(underLease, request, preview, message,
                           [handler, lease](const Context& actionCtx, ChoiceScope& scope) -> Result<Value> {
                               if (scope != lease.scope) return fail("watch_binding_changed", 409);
                               TRY(lease.check(actionCtx));
                               return handler.run(actionCtx, lease, scope);
                           });
}

mcp::ToolHandler watchHandler(std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime,
                              std::shared_ptr<NativeWatchRuntime> watch, std::string tool) {
    return [tools, runtime, watch, tool](mcp::CallContext& call,
                                         mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        auto args = connectionObject(request.arguments.value_or("{}"));
        if (!args) return toolError(args.error());
        watchCall handler{runtime, watch, tool, std::move(*args)};
        // The service registers a watch by its purpose without outer white
        // space, so one of white space alone could never be registered: it
        // is refused before anyone is asked.
        if (tool == "nimbra_watch_start" && protocol::TrimScriptSpace(handler.text("purpose")).empty())
            return toolError(fault::Error(std::string(kInvalid), 400));
        if (tool == "nimbra_watch_status") return answer(watch->LocalStatus(call.context, handler.text("id")));
        if (tool == "nimbra_watch_host_capabilities" && !hostConfigured(*runtime))
            return answer(Value(Object{{"configured", Value(false)}, {"modelStarted", Value(false)}}));
        auto held = runtime->identityLease(call.context, false);
        if (!held) return toolError(held.error());
        const Context ctx = held->operation.context();
        if (needsChoice(tool)) return askThenRun(tools, call, request, ctx, held->lease, handler);
        return answer(handler.run(ctx, held->lease, std::nullopt));
    };
}

}  // namespace

stopFunction registerNativeWatchTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime) {
    auto watch = NativeWatchRuntime::of(*runtime);
    for (const auto& [name, entry] : contract()) {
        mcp::Tool tool{
            .name = name,
            .description = entry.description,
            .inputSchema = entry.schema,
            .annotations = mcp::ToolAnnotations{.readOnlyHint = readOnly(name)},
        };
        addNativeTool(server, std::move(tool), std::string(kInvalid), watchHandler(tools, runtime, watch, name));
    }
    return [watch] { watch->Close(); };
}

}  // namespace nimbra::native
