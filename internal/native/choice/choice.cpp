// The person-choice gate: one exact confirmation, an explicit yes, then the
// action once; asked by form elicitation, by an input request answered on a
// repeated call, or on the loopback review page.
#include <openssl/crypto.h>

#include "identityformat/sign.h"
#include "native/choice/choice_copy.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "protocol/ordered.h"

namespace nimbra::native {

namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;

constexpr auto kChoiceLifetime = 300s;
constexpr std::string_view kConfirmTitle = "允许这里显示的内容与范围";

// The only tools that may ask before the directory has an identity.
bool createsIdentity(std::string_view tool) {
    return tool == "nimbra_native_initialize" || tool == "nimbra_device_offer" || tool == "nimbra_device_accept" ||
           tool == "nimbra_local_worker_identity_create";
}

Value confirmSchema() {
    Object confirm;
    confirm.insert_or_assign("type", Value("boolean"));
    confirm.insert_or_assign("title", Value(kConfirmTitle));
    Object properties;
    properties.insert_or_assign("confirm", Value(std::move(confirm)));
    Object schema;
    schema.insert_or_assign("type", Value("object"));
    schema.insert_or_assign("properties", Value(std::move(properties)));
    schema.insert_or_assign("additionalProperties", Value(false));
    schema.insert_or_assign("required", Value(protocol::Array{Value("confirm")}));
    return Value(std::move(schema));
}

Value elicitationParams(const std::string& text) {
    Object params;
    params.insert_or_assign("mode", Value("form"));
    params.insert_or_assign("message", Value(text));
    params.insert_or_assign("requestedSchema", confirmSchema());
    return Value(std::move(params));
}

mcp::CallToolResult refusal(std::string_view state) {
    Object body;
    body.insert_or_assign("state", Value(state));
    body.insert_or_assign("sideEffect", Value(false));
    return toolAnswer(toolResult(Value(std::move(body))));
}

mcp::CallToolResult failure(std::string code, int status) {
    return toolError(fault::Error(std::move(code), status));
}

enum class Answer { Cancel, Decline, Confirm, Invalid };

// An elicitation answer; anything but the accepted forms is Invalid.
Answer mapAnswer(const Value& answer) {
    const std::string* action = answer.isAnyObject() ? answer.findString("action") : nullptr;
    if (action == nullptr) return Answer::Invalid;
    if (*action == "cancel") return Answer::Cancel;
    if (*action == "decline") return Answer::Decline;
    if (*action != "accept") return Answer::Invalid;
    const Value* content = answer.find("content");
    const Value* confirm = content != nullptr && content->isAnyObject() ? content->find("confirm") : nullptr;
    if (confirm == nullptr || !confirm->isBool()) return Answer::Invalid;
    return confirm->asBool() ? Answer::Confirm : Answer::Decline;
}

mcp::CallToolResult runAction(const Context& ctx, const choiceAction& action, const ChoiceScope& scope) {
    ChoiceScope chosen = scope;
    auto value = action(ctx, chosen);
    if (!value) return toolError(value.error());
    return toolAnswer(toolResult(*value));
}

Result<std::string> choiceHash(const std::string& tool, const Value& input, const ChoiceScope& scope) {
    protocol::Object record{{"Tool", Value(tool)}, {"Input", input}, {"Scope", TRY(protocol::ToValue(scope))}};
    return identityformat::Digest(TRY(identityformat::Canonical(Value(std::move(record)))));
}

// Everything one gate call works with once the scope, text and hashes are known.
struct Asking {
    mcp::CallContext& call;
    const mcp::CallToolRequest& request;
    const Value& input;
    const choiceAction& action;
    ChoiceScope scope;
    std::string text;
    std::string hash;
    std::string callKey;
};

}  // namespace

std::string choiceCallKey(const mcp::CallToolRequest& request, const ChoiceScope& scope) {
    auto arguments = protocol::CanonicalizeJSON(request.arguments.value_or("null"));
    if (!arguments) return {};
    // The identity-creating tools change the owner themselves; the owner they
    // were asked under says nothing about which call a retry repeats.
    const std::string owner = createsIdentity(request.name) ? std::string() : scope.Owner;
    protocol::Object record{{"Tool", Value(request.name)},
                            {"Arguments", Value(std::move(*arguments))},
                            {"Endpoint", Value(scope.Endpoint)},
                            {"Owner", Value(owner)}};
    auto canonical = identityformat::Canonical(Value(std::move(record)));
    return canonical ? identityformat::Digest(*canonical) : std::string();
}

std::string toolRuntime::token(std::string_view nonce) const {
    return std::string(nonce) + "." + identityformat::Base64URL(identityformat::HmacSHA256(key, nonce));
}

std::pair<std::string, bool> toolRuntime::verify(std::string_view given) const {
    std::size_t dot = given.find('.');
    if (dot == std::string_view::npos || given.find('.', dot + 1) != std::string_view::npos) return {{}, false};
    std::string nonce(given.substr(0, dot));
    std::string expected = token(nonce);
    bool equal = expected.size() == given.size() && CRYPTO_memcmp(expected.data(), given.data(), given.size()) == 0;
    return {std::move(nonce), equal};
}

namespace {

mcp::CallToolResult onPage(toolRuntime& tools, const Asking& ask) {
    BrowserChoiceInput page;
    page.Name = ask.request.name;
    page.Input = ask.input;
    page.Message = ask.text;
    page.Scope = ask.scope;
    page.Call = ask.callKey;
    auto value = tools.browser->Review(ask.call.context, ask.action, std::move(page));
    if (!value) return toolError(value.error());
    return toolAnswer(toolResult(*value));
}

mcp::CallToolResult byForm(toolRuntime& tools, const Asking& ask) {
    // No time limit of the gate's own: only the call's cancellation ends the wait.
    auto answer = ask.call.request("elicitation/create", elicitationParams(ask.text));
    if (!answer) {
        if (ask.call.context.cancelled()) return toolError(contextError());
        return onPage(tools, ask);
    }
    if (answer->isNull()) return failure("native_choice_unavailable", 503);
    switch (mapAnswer(*answer)) {
        case Answer::Cancel:
            return refusal("canceled");
        case Answer::Decline:
            return refusal("declined");
        case Answer::Invalid:
            return failure("native_choice_response_invalid", 400);
        case Answer::Confirm:
            break;
    }
    return runAction(ask.call.context, ask.action, ask.scope);
}

Result<mcp::CallToolResult> byRoundTrip(toolRuntime& tools, const Asking& ask) {
    std::unique_lock lock(tools.mu);
    const auto now = tools.now();
    std::erase_if(tools.choices, [&](const auto& item) { return !item.second.Running && item.second.Expires < now; });

    if (!ask.request.requestState) {
        auto nonce = identityformat::RandomUUID();
        if (!nonce) return toolError(nonce.error());
        tools.choices[*nonce] = choiceRecord{
            .Owner = ask.scope.Owner, .Hash = ask.hash, .Call = ask.callKey, .Expires = now + kChoiceLifetime};
        Object choice;
        choice.insert_or_assign("method", Value("elicitation/create"));
        choice.insert_or_assign("params", elicitationParams(ask.text));
        Object requests;
        requests.insert_or_assign("choice", Value(std::move(choice)));
        mcp::CallToolResult asking;
        asking.resultType = "input_required";
        asking.requestState = tools.token(*nonce);
        asking.inputRequests = Value(std::move(requests));
        return asking;
    }

    auto [nonce, valid] = tools.verify(*ask.request.requestState);
    auto found = valid ? tools.choices.find(nonce) : tools.choices.end();
    // A finished choice answers the same call again although its action may
    // have changed the input shown or the scope.
    if (found != tools.choices.end() && found->second.Result && !ask.callKey.empty() &&
        found->second.Call == ask.callKey)
        return *found->second.Result;
    if (found == tools.choices.end() || found->second.Owner != ask.scope.Owner || found->second.Hash != ask.hash)
        return failure("native_choice_changed_or_expired", 409);
    if (found->second.Result) return *found->second.Result;
    if (found->second.Running) return failure("native_choice_in_progress", 409);

    const Value* responses = ask.request.inputResponses ? &*ask.request.inputResponses : nullptr;
    const Value* choice = responses != nullptr && responses->isAnyObject() ? responses->find("choice") : nullptr;
    switch (choice ? mapAnswer(*choice) : Answer::Invalid) {
        case Answer::Invalid:
            return failure("native_choice_response_invalid", 400);
        case Answer::Cancel:
            tools.choices.erase(found);
            return refusal("canceled");
        case Answer::Decline:
            tools.choices.erase(found);
            return refusal("declined");
        case Answer::Confirm:
            break;
    }

    // Other calls go on while the action runs; a running record is never swept.
    found->second.Running = true;
    lock.unlock();
    mcp::CallToolResult result = runAction(ask.call.context, ask.action, ask.scope);
    lock.lock();
    choiceRecord& record = tools.choices.at(nonce);
    record.Running = false;
    record.Result = result;
    return result;
}

}  // namespace

Result<mcp::CallToolResult> toolRuntime::reviewOn(mcp::CallContext& call, const mcp::CallToolRequest& request,
                                                  const Value& input, std::string_view message,
                                                  const choiceAction& action) {
    const std::string& tool = request.name;
    auto scope = choiceScope(call.context, store);
    if (!scope) return toolError(scope.error());
    std::string text = userChoiceMessage(tool, input, message);
    if (scope->Owner.empty() && !createsIdentity(tool)) return failure("local_identity_required", 409);

    auto encoded = protocol::Encode(input);
    if (!encoded) return toolError(encoded.error());
    auto plain = protocol::Parse(*encoded);
    if (!plain) return toolError(plain.error());
    if (!plain->isNull() && !plain->isObject()) return failure("native_choice_input_invalid", 400);
    if (const Value* id = plain->isObject() ? plain->find("nimbraId") : nullptr) {
        if (!id->isNull() && !id->isString()) return failure("native_choice_input_invalid", 400);
        if (id->isString() && !id->string().empty() && id->string() != scope->Owner)
            return failure("local_identity_mismatch", 409);
    }
    auto hash = choiceHash(tool, input, *scope);
    if (!hash) return toolError(hash.error());

    std::string callKey = choiceCallKey(request, *scope);
    Asking ask{call, request, input, action, std::move(*scope), std::move(text), std::move(*hash), std::move(callKey)};
    const mcp::ClientCapabilities& caps = call.clientCapabilities;
    if (!caps.elicitation() || !caps.formElicitation()) return onPage(*this, ask);
    if (call.protocolVersion == mcp::kModernProtocolVersion) return byRoundTrip(*this, ask);
    return byForm(*this, ask);
}

std::optional<mcp::CallToolResult> toolRuntime::recordedOutcome(mcp::CallContext& call,
                                                                const mcp::CallToolRequest& request) {
    auto scope = choiceScope(call.context, store);
    if (!scope) return std::nullopt;  // the gate itself reports it
    const std::string key = choiceCallKey(request, *scope);
    if (key.empty()) return std::nullopt;
    if (request.requestState) {
        std::lock_guard lock(mu);
        auto [nonce, valid] = verify(*request.requestState);
        auto found = valid ? choices.find(nonce) : choices.end();
        if (found == choices.end() || !found->second.Result || found->second.Call != key ||
            found->second.Expires < now())
            return std::nullopt;
        return *found->second.Result;
    }
    auto answer = browser ? browser->Allowed(key) : std::nullopt;
    if (!answer) return std::nullopt;
    if (!*answer) return toolError(answer->error());
    return toolAnswer(toolResult(**answer));
}

Result<std::shared_ptr<toolRuntime>> newToolRuntime(Store store, std::string website) {
    auto tools = std::make_shared<toolRuntime>(store);
    tools->key = TRY(identityformat::RandomBytes(32));
    tools->browser = std::make_shared<BrowserChoices>(std::move(store), BrowserChoices::Clock(), std::move(website));
    return tools;
}

}  // namespace nimbra::native
