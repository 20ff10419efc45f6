// The comment tools: the frame's registration over an advertised copy of the
// contract, a strict decoding of the arguments, and one call per tool.
#include "native/remote/remote_comments.h"

#include "jstext/jstext.h"
#include "native/remote/remote_facts.h"
#include "native/remote/remote_input.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view remoteCommentsContractDocument;
}

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kRemoteInputInvalid = "native_remote_input_invalid";
constexpr std::string_view kCommentsQuery = "nimbra_comments_query";

// The contract as the tools advertise it.
const remoteContract& remoteCommentsAdvertised() {
    static const remoteContract contract = [] {
        Value document = *protocol::Decode<Value>(embedded::remoteCommentsContractDocument);
        for (auto& [tool, entry] : document.object())
            if (Value* schema = entry.find("schema")) *schema = remoteCommentsInputSchema(tool, *schema);
        return remoteContract::load("comments", *protocol::Encode(document));
    }();
    return contract;
}

}  // namespace

const remoteContract& remoteCommentsContract() {
    static const remoteContract contract = remoteContract::load("comments", embedded::remoteCommentsContractDocument);
    return contract;
}

Value remoteCommentsInputSchema(std::string_view tool, const Value& schema) {
    Value copy = schema;
    if (tool != kCommentsQuery || !copy.isObject()) return copy;
    Value* properties = copy.find("properties");
    Value* query = properties && properties->isObject() ? properties->find("query") : nullptr;
    if (query && query->isObject()) query->object().erase("maxLength");
    return copy;
}

Result<Value> remoteCommentsNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteCommentsContract().find(tool);
    if (!entry) return fail(std::string(kRemoteInputInvalid), 400);
    auto text = TRY(jstext::EncodeJSON(input));
    auto copy = jstext::DecodeJSON(text);
    if (!copy || !copy->isObject()) return fail(std::string(kRemoteInputInvalid), 400);
    remoteDefaults(entry->schema, *copy);
    if (tool == kCommentsQuery) remoteTrim(&*copy, "query");
    TRY(remoteValidate(entry->compiled, *copy, kRemoteInputInvalid));
    return std::move(*copy);
}

Result<remoteRequest> remoteCommentsRequest(std::string_view tool, const Value& input) {
    return remoteRouteRequest(
        {
            {"nimbra_comments_query", "POST", "/v2/comments/query", "", ""},
            {"nimbra_comment_get", "GET", "/v2/comments/", "commentId", ""},
            {"nimbra_comment_submit", "POST", "/v2/comments", "", ""},
            {"nimbra_comment_receipt", "POST", "/v2/comments/receipt", "", ""},
            {"nimbra_comment_governance_config", "GET", "/v2/comment-governance/config", "", ""},
            {"nimbra_comment_governance_query", "POST", "/v2/comment-governance/query", "", ""},
            {"nimbra_comment_report", "POST", "/v2/comment-governance/reports", "", ""},
            {"nimbra_comment_governance_event", "POST", "/v2/comment-governance/", "reportId", "/events"},
            {"nimbra_comment_governance_receipt", "POST", "/v2/comment-governance/receipt", "", ""},
        },
        tool, input);
}

Result<Value> NativeComments::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    auto normalised = TRY(remoteCommentsNormalize(tool, input));
    if (!runtime) return fail("native_runtime_unavailable", 503);
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    auto built = TRY(remoteCommentsRequest(tool, normalised));
    return remoteSend(ctx, *runtime, built.Path, built.Body, built.Method, scope);
}

void registerRemoteCommentTools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeComments>(NativeComments{std::move(runtime)});
    registerRemoteFamily(server, remoteCommentsAdvertised(), kRemoteInputInvalid,
                         remoteJSONArguments(std::string(kRemoteInputInvalid)),
                         [component](const Context& ctx, std::string_view tool, const Value& input) {
                             return component->Call(ctx, tool, input);
                         });
}

}  // namespace nimbra::native
