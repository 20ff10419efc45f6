// The account-link family: the four linked-account bookmark tools, then the
// four account association tools (read, prepare, the reviewed execute and
// recover) over one NativeIdentityAccounts.
#include "native/identity/identity_account_tools.h"

#include "jstext/jstext.h"
#include "native/connection/connection_scope.h"
#include "native/identity/identity_accounts.h"
#include "native/tool/mcp.h"
#include "native/remote/remote_extended.h"
#include "native/contract/contract_schema.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kAccountInvalid = "native_account_link_input_invalid";
constexpr std::string_view kBookmarkInvalid = "native_account_bookmark_input_invalid";
constexpr std::string_view kRemoteInvalid = "native_remote_input_invalid";
constexpr std::string_view kIdentifierPattern =
    "^(?:[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[1-8][0-9a-fA-F]{3}-[89abAB][0-9a-fA-F]{3}-[0-9a-fA-F]{12}|00000000-0000-"
    "0000-0000-000000000000|[fF]{8}-[fF]{4}-[fF]{4}-[fF]{4}-[fF]{12})$";

Value identifierSchema() {
    return Value(Object{{"type", "string"}, {"pattern", std::string(kIdentifierPattern)}});
}

Value objectSchema(Object properties, Array required) {
    return Value(Object{{"type", "object"},
                        {"properties", Value(std::move(properties))},
                        {"additionalProperties", false},
                        {"required", Value(std::move(required))}});
}

Value integerSchema(int64_t minimum, int64_t maximum, int64_t fallback) {
    return Value(Object{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}, {"default", fallback}});
}

// One linked-account bookmark tool: its name, the extended contract's entry
// it reuses, the service action and whether it writes.
struct bookmarkRow {
    std::string_view name;
    std::string_view source;
    std::string_view action;
    bool write;
    std::string_view description;
};

constexpr bookmarkRow kBookmarkRows[] = {
    {"nimbra_account_bookmarks", "nimbra_bookmarks", "query", false,
     "Read the private saved references of the explicitly selected linked account, including its website "
     "bookmarks; pass nextAfter unchanged for the same account and filters."},
    {"nimbra_account_bookmark_status", "nimbra_bookmark_status", "status", false,
     "Read one saved reference in the explicitly selected linked account; this grants no access to its source."},
    {"nimbra_account_bookmark_command", "nimbra_bookmark_command", "command", true,
     "Save or remove a reference in the explicitly selected linked account; keep the first operationId and "
     "reconcile an unknown result with the receipt before retrying."},
    {"nimbra_account_bookmark_receipt", "nimbra_bookmark_receipt", "receipt", false,
     "Read the operation receipt for the explicitly selected linked account; read the current state with the "
     "status tool."},
};

// The source entry's schema with the account added (and, for the query, the
// account cursor and category in place of the service's own).
Value bookmarkSchema(const bookmarkRow& row) {
    const remoteContractEntry* entry = remoteExtendedContract().find(row.source);
    Value schema = entry ? entry->schema : objectSchema({}, {});
    Value* properties = schema.object().contains("properties") ? &schema.object().at("properties") : nullptr;
    if (properties == nullptr || !properties->isObject()) {
        schema.object().insert_or_assign("properties", Value(Object{}));
        properties = &schema.object().at("properties");
    }
    properties->object().insert_or_assign("accountId", identifierSchema());
    if (row.action == "query") {
        properties->object().insert_or_assign(
            "after", Value(Object{{"type", "string"}, {"maxLength", 512}, {"pattern", "^rb2\\.[A-Za-z0-9_-]+$"}}));
        properties->object().insert_or_assign(
            "category", Value(Object{{"type", "string"}, {"enum", Value(Array{"community", "private-chat"})}}));
    }
    Array required{Value("accountId")};
    if (const Value* own = schema.find("required"); own && own->isArray())
        for (const Value& name : own->array()) required.push_back(name);
    schema.object().insert_or_assign("required", Value(std::move(required)));
    return schema;
}

mcp::CallToolResult bookmarkFailure(const fault::Error& error, bool write) {
    auto result = toolAnswer(toolResult(
        Value(Object{{"error", runtimeErrorCode(error)}, {"mayNeedReceiptReconciliation", write}})));
    result.isError = true;
    return result;
}

Result<mcp::CallToolResult> bookmarkCall(const mcp::CallContext& call, const mcp::CallToolRequest& request,
                                         const bookmarkRow& row, const Value& schema, Runtime& runtime) {
    auto decoded = jstext::DecodeJSON(request.arguments.value_or("{}"));
    if (!decoded) return toolError(decoded.error());
    Value input = std::move(*decoded);
    if (!input.isObject()) return toolError(fault::Error(std::string(kRemoteInvalid), 400));
    remoteDefaults(schema, input);
    if (!remoteChatValidate(schema, input)) return toolError(fault::Error(std::string(kRemoteInvalid), 400));
    const std::string* account = input.findString("accountId");
    const std::string accountId = account ? *account : std::string();
    input.object().erase("accountId");
    auto scope = choiceScope(call.context, runtime.store());
    if (!scope) return toolError(scope.error());
    auto answer = runtime.Call(call.context, "/v2/account-bookmarks/" + std::string(row.action), input,
                               ConnectionCallOptions{.AccountID = accountId, .ExpectedScope = *scope});
    if (!answer) return bookmarkFailure(answer.error(), row.write);
    if (row.action == "query") {
        const std::string* owner = answer->isObject() ? answer->findString("accountId") : nullptr;
        if (owner == nullptr || *owner != accountId)
            return toolError(fault::Error("native_account_bookmark_owner_mismatch", 409));
    }
    return toolResult(*answer);
}

// An account tool's answer: the value, or {"error", "originalOperationRetained"}.
Result<mcp::CallToolResult> accountResult(const Result<Value>& value) {
    if (value) return toolResult(*value);
    auto result =
        toolAnswer(toolResult(Value(Object{{"error", runtimeErrorCode(value.error())}, {"originalOperationRetained", true}})));
    result.isError = true;
    return result;
}

template <class T>
Result<T> decodeStrict(const mcp::CallToolRequest& request) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return fail("invalid_request", 400);
    return decoded;
}

struct prepareArguments {
    std::string Action;
    std::string ID;
    static constexpr auto jsonFields = std::tuple{protocol::field("action", &prepareArguments::Action),
                                                  protocol::field("id", &prepareArguments::ID)};
};
struct executeArguments {
    std::string PreviewID;
    static constexpr auto jsonFields = std::tuple{protocol::field("previewId", &executeArguments::PreviewID)};
};
struct recoverArguments {
    std::string ID;
    static constexpr auto jsonFields = std::tuple{protocol::field("id", &recoverArguments::ID, protocol::kOmitEmpty)};
};

Value readSchema() {
    const Value providers = objectSchema(Object{{"action", Value(Object{{"const", "providers"}})}}, Array{"action"});
    const Value begin = objectSchema(
        Object{{"action", Value(Object{{"const", "begin"}})},
               {"providerId", Value(Object{{"type", "string"}, {"pattern", "^[a-z0-9][a-z0-9._-]{0,63}$"}})}},
        Array{"action", "providerId"});
    const Value login = objectSchema(
        Object{{"action", Value(Object{{"type", "string"}, {"enum", Value(Array{"status", "cancel"})}})},
               {"id", identifierSchema()}},
        Array{"action", "id"});
    const Value query = objectSchema(Object{{"action", Value(Object{{"const", "query"}})},
                                            {"id", identifierSchema()},
                                            {"after", identifierSchema()},
                                            {"limit", integerSchema(1, 100, 20)}},
                                     Array{"action"});
    return Value(Object{{"type", "object"}, {"oneOf", Value(Array{providers, begin, login, query})}});
}

// The lines the person reads before a link or an unlink is signed.
std::string accountReviewMessage(const Value& preview) {
    auto text = [](const Value* object, std::string_view name) {
        const std::string* found = object && object->isObject() ? object->findString(name) : nullptr;
        return found ? *found : std::string();
    };
    const Value* shown = preview.find("preview");
    const Value* target = shown && shown->isObject() ? shown->find("target") : nullptr;
    const std::string word = text(shown, "action") == "unlink" ? "解除关联" : "关联";
    return word + "澄屿账户\n澄屿ID：" + text(shown, "subjectId") + "\n账户标识：" + text(target, "externalSubject") +
           "\n账户服务：" + text(target, "issuer") + "\n\n仅办理上述账户与本机身份的" + word +
           "，不增加数据上传或其他操作权限。";
}

}  // namespace

void registerAccountBookmarkTools(mcp::Server& server, std::shared_ptr<Runtime> runtime) {
    for (const bookmarkRow& row : kBookmarkRows) {
        Value schema = bookmarkSchema(row);
        addNativeTool(server, mcp::hintedTool(row.name, row.description, schema, !row.write),
                      std::string(kBookmarkInvalid),
                      [row, schema, runtime](mcp::CallContext& call,
                                             mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                          return bookmarkCall(call, request, row, schema, *runtime);
                      });
    }
}

void registerNativeIdentityAccountTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<Runtime> runtime) {
    auto accounts = std::make_shared<NativeIdentityAccounts>(runtime.get());
    // The component lives as long as the tool server: the counter and the
    // handlers hold it.
    tools->pending.push_back([accounts] { return accounts->pendingInteractions(); });
    registerAccountBookmarkTools(server, runtime);

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_account_read",
            "Manage the current identity's official account associations: query lists linked accounts (an optional "
            "id filters one association; in each item id is the association record id and externalSubject the "
            "subject at the issuer, not the local XQID number), providers lists login providers, begin starts a new "
            "OpenID Connect login and needs a providerId taken from providers, and status or cancel only inspect or "
            "cancel one pending login by the loginId that begin returned; a login alone never associates anything, "
            "and after an unknown result keep the loginId and never invent an id or a replacement login.",
            readSchema(), false),
        std::string(kAccountInvalid),
        [accounts, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeStrict<NativeIdentityAccountRead>(request);
            if (!input) return accountResult(std::unexpected(input.error()));
            return accountResult(accounts->Read(call.context, *input));
        });

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_account_prepare",
            "Prepare the exact link or unlink preview of an existing OpenID Connect association for the current "
            "identity and return the verified account, issuer and Nimbra ID for the person's review, without signing "
            "or associating.",
            objectSchema(Object{{"action", Value(Object{{"type", "string"}, {"enum", Value(Array{"link", "unlink"})}})},
                                {"id", identifierSchema()}},
                         Array{"action", "id"}),
            true),
        std::string(kAccountInvalid),
        [accounts, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeStrict<prepareArguments>(request);
            if (!input) return accountResult(std::unexpected(input.error()));
            return accountResult(accounts->Prepare(call.context, input->Action, input->ID));
        });

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_account_execute",
            "Ask the actual person, in the host's form or on the temporary local review page, to approve the shown "
            "account and Nimbra ID, then sign the existing intent with this device; a confirmation field supplied by "
            "the model is never accepted, and an unknown earlier result is reconciled before any retry of the exact "
            "bytes.",
            objectSchema(Object{{"previewId", identifierSchema()}}, Array{"previewId"}), false),
        std::string(kAccountInvalid),
        [accounts, tools, runtime](mcp::CallContext& call,
                                   mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeStrict<executeArguments>(request);
            if (!input) return accountResult(std::unexpected(input.error()));
            auto resumed = accounts->ResumePreview(call.context, input->PreviewID);
            if (!resumed) return accountResult(std::unexpected(resumed.error()));
            if (*resumed) return accountResult(std::move(**resumed));
            auto shown = accounts->Preview(call.context, input->PreviewID);
            if (!shown) return accountResult(std::unexpected(shown.error()));
            return toolAnswer(tools->review(call, request, *shown, accountReviewMessage(*shown),
                                            [accounts, previewId = input->PreviewID](const Context& ctx,
                                                                                      ChoiceScope& scope) {
                                                return accounts->ExecuteReviewed(ctx, previewId, scope);
                                            }));
        });

    addNativeTool(
        server,
        mcp::annotatedTool(
            "nimbra_identity_account_recover",
            "Recover this identity's already approved account operation: without id list the retained unfinished "
            "operations; it reads the service's durable association first and retries only the exact saved signed "
            "bytes on the same binding, without a new login, id or signature; keys, bearer credentials and signed "
            "packets are never returned.",
            objectSchema(Object{{"id", identifierSchema()}}, Array{}), false),
        std::string(kAccountInvalid),
        [accounts, runtime](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            auto input = decodeStrict<recoverArguments>(request);
            if (!input) return accountResult(std::unexpected(input.error()));
            return accountResult(accounts->Recover(call.context, input->ID));
        });
}

}  // namespace nimbra::native
