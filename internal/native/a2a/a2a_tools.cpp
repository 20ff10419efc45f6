// The A2A host and its six tools, registered from the embedded A2A contract
// document; every failure is answered as one a2aFailure result.
#include <algorithm>

#include "native/a2a/a2a_codec.h"
#include "native/a2a/a2a_host.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/contract/contract_schema.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view a2aContractDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kExpired = "A2A: preview expired; read retained association";

Result<Value> contract() {
    auto document = protocol::Parse(embedded::a2aContractDocument, {.strict = true});
    if (!document || !document->isObject()) return failPlain("A2A: invalid contract document");
    return std::move(*document);
}

}  // namespace

NativeA2a::NativeA2a(std::shared_ptr<Runtime> runtime, std::vector<a2aPeer> peers, A2aOptions options)
    : runtime_(std::move(runtime)), peers_(std::move(peers)), options_(std::move(options)) {
    if (!options_.Now) options_.Now = [] { return std::chrono::system_clock::now(); };
}

Array NativeA2a::Peers() {
    (void)restoreDiscovered(Context::background());
    ChoiceScope scope;
    if (runtime_)
        if (auto current = choiceScope(Context::background(), runtime_->store())) scope = std::move(*current);
    std::lock_guard lock(mu_);
    Array list;
    for (const auto& peer : peers_) {
        if (peer.source && (scope.Owner.empty() || peer.owner != scope.Owner || peer.official != scope.Endpoint))
            continue;
        Object entry;
        entry["id"] = peer.id;
        entry["endpoint"] = peer.endpoint;
        entry["trustExpiresAt"] = Value(static_cast<long long>(peer.trustExpiresAt));
        if (peer.source) {
            entry["source"] = *peer.source;
            entry["capabilityVerified"] = false;
        }
        if (peer.hasTenant) entry["tenant"] = peer.tenant;
        if (peer.hasName) entry["name"] = peer.name;
        list.push_back(std::move(entry));
    }
    return list;
}

void NativeA2a::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [_, preview] : previews_) {
        if (preview->cancel) preview->cancel->cancel();
        preview->state = "locally-stopped";
    }
    previews_.clear();
}

bool NativeA2a::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

int64_t NativeA2a::pendingInteractions() const {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock()) return 1;
    return 0;
}

int64_t NativeA2a::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(options_.Now().time_since_epoch()).count();
}

std::optional<a2aPeer> NativeA2a::peer(std::string_view id) const {
    std::lock_guard lock(mu_);
    for (const auto& peer : peers_)
        if (peer.id == id) return peer;
    return std::nullopt;
}

Result<std::shared_ptr<NativeA2a>> NewNativeA2a(std::shared_ptr<Runtime> runtime,
                                                const std::optional<Value>& section, A2aOptions options) {
    std::vector<a2aPeer> peers;
    if (section && !section->isNull()) {
        const std::string bytes = TRY(protocol::EncodeJSValue(*section));
        peers = TRY(a2aConfiguration(bytes));
    }
    auto host = std::make_shared<NativeA2a>(std::move(runtime), std::move(peers), std::move(options));
    TRY(host->restoreDiscovered(Context::background()));
    return host;
}

Result<Value> a2aNormalize(std::string_view tool, const Value& input) {
    const Value document = TRY(contract());
    const Value* entry = document.find(tool);
    const Value* schema = entry != nullptr ? entry->find("schema") : nullptr;
    if (schema == nullptr) return a2aFail("unknown tool");
    const std::string text = TRY(protocol::Encode(input));
    auto value = protocol::Parse(text);
    if (!value || !value->isObject()) return a2aFail("invalid input");

    const Value* defaults = schema;
    if (const Value* alternatives = schema->find("oneOf"); alternatives != nullptr && alternatives->isArray()) {
        const Value* action = value->find("action");
        for (const auto& alternative : alternatives->array()) {
            const Value* properties = alternative.find("properties");
            const Value* wanted = properties ? properties->find("action") : nullptr;
            const Value* constant = wanted ? wanted->find("const") : nullptr;
            if (constant != nullptr && action != nullptr && *constant == *action) {
                defaults = &alternative;
                break;
            }
        }
    }
    remoteDefaults(*defaults, *value);
    if (!remoteChatValidate(*schema, *value)) return a2aFail("invalid input");
    if (const std::string* action = value->findString("action"); action != nullptr && *action == "reconcile-task") {
        const std::string* candidate = value->findString("candidateTaskId");
        if (candidate == nullptr || !a2aIdentifier(*candidate)) return a2aFail("invalid peer Task ID");
    }
    return std::move(*value);
}

std::string a2aFailureReason(const fault::Error& failure) {
    const std::string code(failure.code());
    return code == "internal_error" && !failure.is(code) ? failure.text() : code;
}

mcp::CallToolResult a2aFailure(const fault::Error* failure, std::string_view code, bool connectionChanged) {
    Object content;
    content["error"] = std::string(code);
    content["originalOperationRetained"] = true;
    if (connectionChanged) content["privateResultWithheld"] = true;
    std::string text = "这次外部协作未完成。";
    if (failure != nullptr) {
        if (auto operation = A2aOperationError::in(*failure)) {
            content["associationId"] = operation->AssociationID;
            text = operation->Reason.empty() ? "对方的处理结果尚未确认。" : "这次外部协作未完成。";
        }
        if (failure->text() == kExpired) text = "这次确认已失效。";
    }
    std::string key(code);
    if (failure != nullptr) {
        const std::string runtimeCode = runtimeErrorCode(*failure);
        if (runtimeCode == "a2a_connection_changed" || runtimeCode == "a2a_preview_changed_or_expired" ||
            runtimeCode == "a2a_preview_expired" || runtimeCode == "a2a_preview_unavailable")
            key = runtimeCode;
    }
    if (key == "A2A_OUTCOME_UNKNOWN") text = "对方的处理结果尚未确认。";
    else if (key == "a2a_preview_expired" || key == "a2a_preview_unavailable" ||
             key == "a2a_preview_changed_or_expired")
        text = "这次确认已失效。";
    else if (key == "a2a_connection_changed")
        text = "当前连接已变化。";

    mcp::CallToolResult result;
    result.isError = true;
    result.content.push_back(mcp::Content{.text = std::move(text)});
    result.structuredContent = Value(std::move(content));
    if (failure != nullptr) {
        Object meta;
        meta["diagnosticReason"] = failure->text();
        result.meta = Value(std::move(meta));
    }
    return result;
}

namespace {

// nimbra_a2a_execute: the person's choice on a prepared preview, or what
// became of one that already ran, without sending again.
Result<mcp::CallToolResult> execute(NativeA2a& host, const std::shared_ptr<NativeA2a>& owner, toolRuntime* tools,
                                    mcp::CallContext& call, const mcp::CallToolRequest& request, const Value& input) {
    const std::string operationId = *input.findString("operationId");
    auto preview = host.preview(operationId);
    const std::string state = preview ? host.stateOf(*preview) : std::string();
    if (!preview || host.nowMillis() >= preview->expires)
        return std::unexpected(fault::Error::plain(std::string(kExpired)));
    TRY(preview->lease.check(call.context));
    if (state == "running")
        return toolResult(Value(Object{{"state", Value("in-progress")}, {"operationId", Value(operationId)}}));
    if (state == "prepared") {
        if (tools == nullptr) return fail("native_choice_unavailable", 503);
        Object review{{"operationId", Value(operationId)}, {"preview", *a2aClone(preview->value)}};
        // A failed run answered within this call is reported like every other
        // A2A failure, so an unsettled outcome names its association.
        auto failed = std::make_shared<std::optional<fault::Error>>();
        const std::string_view message = preview->action == "abort-local" ? kA2aAbortLocalMessage
                                                                          : "将所选工作与材料交给下列外部服务处理。";
        auto answer = tools->reviewOn(call, request, Value(std::move(review)), message,
                                      [owner, preview, failed](const Context& ctx, ChoiceScope& scope) -> Result<Value> {
                                          const std::string now = owner->stateOf(*preview);
                                          if (now != "prepared")
                                              return Value(Object{{"state", Value(now)},
                                                                  {"remoteResent", Value(false)}});
                                          auto ran = owner->ExecuteReviewed(ctx, preview, scope);
                                          if (!ran) *failed = ran.error();
                                          return ran;
                                      });
        if (answer && answer->isError && failed->has_value()) return std::unexpected(**failed);
        return answer;
    }
    Object read{{"peerId", Value(preview->peer.id)},
                {"action", Value("get")},
                {"associationId", *preview->value.find("associationId")}};
    const Value association = TRY(host.Read(call.context, Value(std::move(read))));
    return toolResult(Value(Object{{"state", Value(state)},
                                   {"association", association},
                                   {"remoteResent", Value(false)}}));
}

// One tool call after the server checked its arguments against the schema.
Result<mcp::CallToolResult> dispatch(const std::string& tool, const std::shared_ptr<NativeA2a>& owner,
                                     toolRuntime* tools, mcp::CallContext& call, const mcp::CallToolRequest& request) {
    NativeA2a& host = *owner;
    auto arguments = protocol::Parse(request.arguments ? *request.arguments : "{}", {.strict = true});
    if (!arguments || !arguments->isObject()) return a2aFail("invalid input");
    const Value input = TRY(a2aNormalize(tool, *arguments));
    if (tool == "nimbra_a2a_read") return toolResult(TRY(host.Read(call.context, input)));
    if (tool == "nimbra_a2a_peers") return toolResult(Value(host.Peers()));
    if (tool == "nimbra_a2a_execute") return execute(host, owner, tools, call, request, input);
    if (tool == "nimbra_a2a_prepare") {
        auto preview = TRY(host.Prepare(call.context, input));
        if (const std::string* state = preview->value.findString("state"); state != nullptr && *state == "acknowledged")
            return toolResult(*a2aClone(preview->value));
        return toolResult(Value(Object{{"operationId", Value(preview->operationID)},
                                       {"preview", *a2aClone(preview->value)},
                                       {"state", Value("local-preview")},
                                       {"remoteSubmitted", Value(false)}}));
    }
    if (tool == "nimbra_a2a_abort_local") return toolResult(TRY(host.Abort(host.preview(*input.findString("operationId")))));
    if (tool == "nimbra_a2a_resolve") return toolResult(TRY(host.Resolve(call.context, input)));
    return a2aFail("unknown tool");
}

}  // namespace

stopFunction registerNativeA2aTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                    std::shared_ptr<NativeA2a> host) {
    if (!host) return [] {};
    tools->pending.push_back([weak = std::weak_ptr<NativeA2a>(host)] {
        auto alive = weak.lock();
        return alive && !alive->closed() ? alive->pendingInteractions() : 0;
    });
    auto document = contract();
    if (!document) return [host] { host->Close(); };
    std::vector<std::string> names;
    for (const auto& [name, _] : document->object()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const Value& entry = *document->find(name);
        Value schema = entry.find("schema") ? *a2aClone(*entry.find("schema")) : Value(Object{});
        schema.object()["type"] = "object";
        const std::string* description = entry.findString("description");
        const Value* write = entry.find("write");
        const bool readOnly = !(write != nullptr && write->isBool() && write->asBool());
        mcp::Tool tool;
        tool.name = name;
        tool.description = description ? *description : "";
        tool.inputSchema = std::move(schema);
        tool.annotations = mcp::ToolAnnotations{.readOnlyHint = readOnly};
        addNativeTool(server, std::move(tool), "native_remote_input_invalid",
                      [name, host, tools](mcp::CallContext& call,
                                          mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          auto answer = dispatch(name, host, tools.get(), call, request);
                          if (answer) return answer;
                          const auto operation = A2aOperationError::in(answer.error());
                          const std::string code = operation ? (operation->Reason.empty() ? "A2A_OUTCOME_UNKNOWN"
                                                                                         : operation->Reason)
                                                             : "a2a_operation_incomplete";
                          mcp::CallToolResult failed = a2aFailure(&answer.error(), code, false);
                          // A refusal that is no unsettled outcome says which it is.
                          if (!operation && failed.structuredContent && failed.structuredContent->isObject())
                              failed.structuredContent->object()["reason"] = a2aFailureReason(answer.error());
                          return failed;
                      });
    }
    return [host] { host->Close(); };
}

}  // namespace nimbra::native
