// The nine trust tools: refresh the identity snapshot, prepare, execute or
// cancel a trust preview, verify a package or its companion offline, check a
// package online, read source permissions, and recover exports and signed
// permission operations.
#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"
#include "native/contract/contract_document.h"
#include "native/contract/contract_schema.h"
#include "native/trust/trust_host.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::embedded {
extern const std::string_view trustToolsDocument;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kRemoteInvalid = "native_remote_input_invalid";
constexpr std::string_view kPrefix = "nimbra_trust_native_";

const remoteContract& trustContracts() {
    static const remoteContract contract = remoteContract::load("trust", embedded::trustToolsDocument);
    return contract;
}

const Value* memberOf(const Value& object, std::string_view name) {
    return object.isObject() ? object.find(name) : nullptr;
}

Value copyOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found ? *found : Value();
}

std::string textOf(const Value& object, std::string_view name) {
    const Value* found = memberOf(object, name);
    return found && found->isString() ? found->string() : std::string();
}

std::unexpected<fault::Error> remoteInvalid() {
    return fail(std::string(kRemoteInvalid), 400);
}

// The prepare schema's branch for the action, or nullptr.
const Value* prepareBranch(const Value& schema, std::string_view action) {
    const Value* branches = memberOf(schema, "anyOf");
    if (branches == nullptr || !branches->isArray()) return nullptr;
    for (const Value& branch : branches->array()) {
        const Value* properties = memberOf(branch, "properties");
        const Value* property = properties ? memberOf(*properties, "action") : nullptr;
        const Value* constant = property ? memberOf(*property, "const") : nullptr;
        if (constant && constant->isString() && constant->string() == action) return &branch;
    }
    return nullptr;
}

}  // namespace

Result<Value> nativeTrustInput(std::string_view tool, const Value& arguments) {
    auto normalised = trustJSON(arguments);
    if (!normalised || !normalised->has_value()) return remoteInvalid();
    Value body = std::move(**normalised);
    const std::string action = textOf(body, "action");
    const bool prepare = tool == "nimbra_trust_native_prepare";
    if (prepare && action == "package") {
        if (Value* claims = body.find("claims"); claims && claims->isArray())
            for (Value& claim : claims->array()) {
                Value* text = claim.isObject() ? claim.find("text") : nullptr;
                if (text == nullptr) continue;
                if (text->isString())
                    *text = Value(jstext::From(text->string()).Trim().Decoded());
                else if (text->isUnits())
                    *text = trustpackages::textValue(jstext::String(text->units()).Trim().units());
            }
    }
    const remoteContractEntry* entry = trustContracts().find(tool);
    if (entry == nullptr) return remoteInvalid();
    if (prepare) {
        if (const Value* branch = prepareBranch(entry->schema, action)) remoteDefaults(*branch, body);
    } else {
        remoteDefaults(entry->schema, body);
    }
    TRY(remoteValidate(entry->compiled, body, kRemoteInvalid));
    if (prepare && (action == "grant" || action == "revoke")) {
        if (!trustpackages::Parse(action == "grant" ? "preview" : "revoke-preview", copyOf(body, "input")))
            return remoteInvalid();
    }
    return body;
}

mcp::CallToolResult nativeTrustError(const fault::Error& error) {
    const std::string code = runtimeErrorCode(error);
    std::string reason = error.code().empty() ? error.text() : code;
    auto result = toolAnswer(toolResult(Value(Object{{"error", code}, {"reason", reason}, {"originalOperationRetained", true}})));
    result.isError = true;
    return result;
}

Result<trustpackages::VCVerifyOptions> nativeTrustVCPin(const Value& input) {
    const Value pin = copyOf(input, "issuerPin");
    const std::string issuer = TRY(trustpackages::SubjectURI(textOf(pin, "issuer")));
    trustpackages::VCIssuerPin key{.PublicKeyPEM = textOf(pin, "publicKeyPem")};
    const Value* revoked = memberOf(pin, "revoked");
    key.Revoked = revoked && revoked->isBool() && revoked->asBool();
    if (const Value* notBefore = memberOf(pin, "notBefore")) key.NotBefore = trustpackages::readInt(notBefore);
    if (const Value* notAfter = memberOf(pin, "notAfter")) key.NotAfter = trustpackages::readInt(notAfter);
    trustpackages::VCVerifyOptions options;
    options.TrustedIssuers[issuer][textOf(pin, "kid")] = std::move(key);
    if (memberOf(input, "expectedSubject")) options.ExpectedSubject = textOf(input, "expectedSubject");
    if (memberOf(input, "audience")) options.Audience = textOf(input, "audience");
    return options;
}

namespace {

Result<mcp::CallToolResult> handleTrustCall(const std::shared_ptr<NativeTrust>& host,
                                            const std::shared_ptr<toolRuntime>& tools, const std::string& name,
                                            const std::string& description, mcp::CallContext& call,
                                            mcp::CallToolRequest& request) {
    auto decoded = jstext::DecodeJSON(request.arguments.value_or("{}"));
    if (!decoded) return nativeTrustError(decoded.error());
    auto normalised = nativeTrustInput(name, *decoded);
    if (!normalised) return nativeTrustError(normalised.error());
    const Value input = std::move(*normalised);
    const Context& ctx = call.context;
    auto direct = [&](const Result<Value>& answer) -> Result<mcp::CallToolResult> {
        if (!answer) return nativeTrustError(answer.error());
        return toolResult(*answer);
    };
    const std::string tool = name.substr(kPrefix.size());
    if (tool == "refresh_identity") return direct(host->refresh(ctx));
    if (tool == "prepare") return direct(host->Prepare(ctx, input));
    if (tool == "cancel_preview") return direct(host->Cancel(ctx, textOf(input, "operationId")));
    if (tool == "recover") return direct(host->Recover(ctx, input));
    if (tool == "import")
        return direct(trustpackages::Verify(copyOf(input, "package"), trustpackages::VerifyOptions{.Now = host->now()}));
    if (tool == "permissions") {
        Runtime& runtime = host->runtime();
        auto answer = [&]() -> Result<Value> {
            const ChoiceScope scope = TRY(choiceScope(ctx, runtime.store()));
            return runtime.Call(ctx, "/v2/trust-package/permissions/query",
                                Value(Object{{"after", copyOf(input, "after")}, {"role", copyOf(input, "role")}}),
                                ConnectionCallOptions{.ExpectedScope = scope});
        }();
        return direct(answer);
    }
    if (tool == "execute") {
        const std::string operationId = textOf(input, "operationId");
        auto found = host->preview(ctx, operationId);
        if (!found) return nativeTrustError(found.error());
        if (found->state != "prepared")
            return toolResult(Value(Object{{"operationId", operationId},
                                           {"state", found->state},
                                           {"receipt", found->receipt},
                                           {"retryWith", "nimbra_trust_native_recover"}}));
        auto shown = trustJSON(found->value);
        if (!shown) return nativeTrustError(shown.error());
        Value view = *shown ? std::move(**shown) : Value(Object{});
        view.object().insert_or_assign("state", "ready");
        const Value review(Object{{"operationId", operationId}, {"action", found->action}, {"preview", std::move(view)}});
        return tools->reviewOn(call, request, review, description,
                               [host, operationId](const Context& reviewCtx, ChoiceScope& scope) {
                                   return host->ExecuteReviewed(reviewCtx, operationId, scope);
                               });
    }
    if (tool == "import_vc") {
        auto lease = host->capture(ctx);
        if (!lease) return nativeTrustError(lease.error());
        const Value bundle = copyOf(input, "bundle");
        auto manifest = trustParseText(memberOf(copyOf(bundle, "package"), "manifestJson"));
        if (!manifest) return nativeTrustError(manifest.error());
        const Value review(Object{
            {"packageId", *manifest ? copyOf(**manifest, "packageId") : Value()},
            {"credentialHash", identityformat::Digest(trustFileText(memberOf(bundle, "credential")))},
            {"issuerPin", copyOf(input, "issuerPin")},
            {"expectedSubject", copyOf(input, "expectedSubject")},
            {"audience", copyOf(input, "audience")}});
        std::shared_ptr<nativeTrustLease> held = *lease;
        return tools->reviewOn(call, request, review, description,
                               [host, held, input, bundle](const Context& reviewCtx, ChoiceScope& scope) -> Result<Value> {
                                   if (scope != held->scope) return fail("trust_identity_changed", 409);
                                   TRY(held->current(reviewCtx));
                                   auto options = TRY(nativeTrustVCPin(input));
                                   options.Now = host->now();
                                   auto report = trustpackages::VerifyVC(bundle, options);
                                   TRY(held->current(reviewCtx));
                                   return report;
                               });
    }
    if (tool == "check_online") {
        const Value container = copyOf(input, "package");
        auto manifest = trustParseText(memberOf(container, "manifestJson"));
        if (!manifest) return nativeTrustError(manifest.error());
        const std::string selected = textOf(input, "selectedEndpoint");
        const Value review(Object{{"packageId", *manifest ? copyOf(**manifest, "packageId") : Value()},
                                  {"selectedEndpoint", selected}});
        return tools->reviewOn(call, request, review, description,
                               [host, container, selected](const Context& reviewCtx, ChoiceScope& scope) {
                                   return host->CheckOnline(reviewCtx, container, selected, scope);
                               });
    }
    return nativeTrustError(fault::Error(std::string(kRemoteInvalid), 400));
}

}  // namespace

stopFunction registerNativeTrustTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime) {
    auto host = std::make_shared<NativeTrust>(runtime.get());
    tools->pending.push_back([host] { return host->pendingInteractions().first; });
    for (const auto& [name, entry] : trustContracts().entries()) {
        const std::string description = entry.description;
        addNativeTool(server, mcp::hintedTool(name, entry.description, entry.schema, !entry.write),
                      "invalid_trust_input",
                      [host, tools, runtime, name, description](mcp::CallContext& call, mcp::CallToolRequest& request) {
                          return handleTrustCall(host, tools, name, description, call, request);
                      });
    }
    return [host] { host->Close(); };
}

}  // namespace nimbra::native
