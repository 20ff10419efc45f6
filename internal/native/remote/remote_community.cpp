// The community tools: one document holds the contract and the topic
// catalogue; reads go out without the person's session except the identity's
// own posts and its account list.
#include "native/remote/remote_community.h"

#include "identityformat/control_values.h"
#include "native/remote/remote_chat.h"
#include "native/remote/remote_input.h"
#include "native/contract/contract_schema.h"

namespace nimbra::embedded {
extern const std::string_view remoteCommunityDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kInputInvalid = "native_community_input_invalid";
constexpr std::string_view kAccountPrefix = "nimbra_account_public_";

const Value& communityDocument() {
    static const Value document = *protocol::Decode<Value>(embedded::remoteCommunityDocument);
    return document;
}

bool postQuery(std::string_view tool) { return tool == "nimbra_community_query" || tool == "nimbra_community_owned"; }

// The contract as the tools advertise it and first check their input.
const remoteContract& communityAdvertised() {
    static const remoteContract contract = [] {
        Value tools = *communityDocument().find("tools");
        for (auto& [tool, entry] : tools.object())
            if (Value* schema = entry.find("schema")) *schema = remoteCommunityInputSchema(tool, *schema);
        return remoteContract::load("community", *protocol::Encode(tools));
    }();
    return contract;
}

Result<Value> invalid() { return fail(std::string(kInputInvalid), 400); }

const std::string* textMember(const Value& input, std::string_view member) {
    return input.isObject() ? input.findString(member) : nullptr;
}

// The query string of an account read: `after` when it is non-empty text,
// then `limit` as an integer.
std::string accountQuery(const Value& input) {
    std::string query = "?";
    if (const std::string* after = textMember(input, "after"); after && !after->empty())
        query += "after=" + remoteFormEscape(*after) + "&";
    const double limit = remoteNumber(input.find("limit"));
    query += "limit=" + std::to_string(static_cast<long long>(limit));
    return query;
}

Value without(Value input, std::initializer_list<std::string_view> members) {
    for (std::string_view member : members) input.object().erase(std::string(member));
    return input;
}

// {"items": [{"id"}...], "selectionRequired"} from the service's account list
// (each account an object with its `accountId` and `endpoint`): the accounts
// at the configured endpoint, the only ones a sync choice can target, in the
// service's order; nothing partial when any account is malformed.
Result<Value> accountOptions(const Value& answer, std::string_view endpoint) {
    const Value* accounts = answer.isObject() ? answer.find("accounts") : nullptr;
    if (!accounts || !accounts->isArray()) return fail("native_account_options_unavailable", 409);
    protocol::Array items;
    for (const Value& account : accounts->array()) {
        const Value* id = account.isObject() ? account.find("accountId") : nullptr;
        const std::string* at = account.isObject() ? account.findString("endpoint") : nullptr;
        if (!id || !identityformat::controlUUID(*id) || !at) return fail("native_account_options_unavailable", 409);
        if (*at == endpoint) items.push_back(Value(Object{{"id", *id}}));
    }
    const bool several = items.size() >= 2;
    return Value(Object{{"items", Value(std::move(items))}, {"selectionRequired", Value(several)}});
}

}  // namespace

const remoteContract& remoteCommunityContract() {
    static const remoteContract contract =
        remoteContract::load("community", *protocol::Encode(*communityDocument().find("tools")));
    return contract;
}

const Value& remoteCommunityTopics() { return *communityDocument().find("topics"); }

Value remoteCommunityInputSchema(std::string_view tool, const Value& schema) {
    Value copy = schema;
    if (!postQuery(tool) || !copy.isObject()) return copy;
    Value* properties = copy.find("properties");
    Value* query = properties && properties->isObject() ? properties->find("query") : nullptr;
    if (query && query->isObject()) query->object().erase("maxLength");
    return copy;
}

Result<Value> remoteCommunityNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteCommunityContract().find(tool);
    const remoteContractEntry* advertised = communityAdvertised().find(tool);
    if (!entry || !advertised) return invalid();
    if (!remoteValidate(advertised->compiled, input, kInputInvalid)) return invalid();
    auto copy = protocol::Decode<Value>(TRY(protocol::Encode(input)));
    if (!copy || !copy->isObject()) return invalid();
    // Defaults at the top level only.
    if (const Value* properties = entry->schema.find("properties"); properties && properties->isObject())
        for (const auto& [name, property] : properties->object())
            if (const Value* fallback = property.isObject() ? property.find("default") : nullptr;
                fallback && !copy->find(name))
                copy->object().insert_or_assign(name, *fallback);
    if (postQuery(tool)) {
        if (!textMember(*copy, "query")) copy->object().insert_or_assign("query", Value(""));
        remoteTrim(&*copy, "query");
    }
    if (!remoteChatTextLengths(entry->schema, *copy)) return invalid();
    return std::move(*copy);
}

Result<remoteRequest> remoteCommunityRequest(std::string_view tool, const Value& input) {
    auto member = [&](std::string_view name) -> Result<std::string> {
        const std::string* text = textMember(input, name);
        if (!text) return fail(std::string(kInputInvalid), 400);
        return *text;
    };
    if (tool == "nimbra_community_query")
        return remoteRequest{"/v2/community/posts/query", without(input, {"accountId"}), "POST"};
    if (tool == "nimbra_community_owned")
        return remoteRequest{"/v2/community/posts/owned", without(input, {"accountId"}), "POST"};
    if (tool == "nimbra_community_replies")
        return remoteRequest{"/v2/community/replies/query", without(input, {"accountId"}), "POST"};
    if (tool == "nimbra_community_versions")
        return remoteRequest{"/v2/community/posts/" + TRY(member("postId")) + "/versions",
                             without(input, {"postId", "accountId"}), "POST"};
    if (tool == "nimbra_community_read") {
        std::string path = "/v2/community/posts/" + TRY(member("postId"));
        if (const std::string* version = textMember(input, "versionId"); version && !version->empty())
            path += "/versions/" + *version;
        return remoteRequest{std::move(path), std::nullopt, "GET"};
    }
    if (tool.starts_with(kAccountPrefix)) {
        const std::string_view read = tool.substr(kAccountPrefix.size());
        if (read == "profile") return remoteRequest{"/v1/account/public/" + TRY(member("accountId")), std::nullopt, "GET"};
        if (read == "ids" || read == "credentials" || read == "posts")
            return remoteRequest{"/v1/account/public/" + TRY(member("accountId")) + "/" + std::string(read) +
                                     accountQuery(input),
                                 std::nullopt, "GET"};
        if (read == "by_id")
            return remoteRequest{"/v1/account/public/by-id/" + TRY(member("subjectId")) + accountQuery(input),
                                 std::nullopt, "GET"};
    }
    return fail(std::string(kInputInvalid), 400);
}

Result<Value> NativeCommunity::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    auto normalised = TRY(remoteCommunityNormalize(tool, input));
    if (!runtime) return fail("native_runtime_unavailable", 503);
    if (tool == "nimbra_community_topics") {
        auto operation = TRY(runtime->operation(ctx, /*ordinary=*/false));
        if (operation.context().cancelled()) return std::unexpected(contextError());
        Value topics = remoteCommunityTopics();
        TRY(runtime->checkOperation(operation.generation()));
        return topics;
    }
    auto scope = TRY(choiceScope(ctx, runtime->store()));
    if (tool == "nimbra_community_account_options") {
        auto answer = TRY(runtime->Call(ctx, "/v2/account-archives/accounts", Value(Object{}),
                                        ConnectionCallOptions{.Method = "POST", .ExpectedScope = scope}));
        return accountOptions(answer, runtime->config().endpoint);
    }
    auto built = TRY(remoteCommunityRequest(tool, normalised));
    const bool session = tool == "nimbra_community_owned";
    return runtime->Call(ctx, built.Path, built.Body,
                         ConnectionCallOptions{.Method = built.Method, .Unauthenticated = !session, .ExpectedScope = scope});
}

void registerRemoteCommunityTools(mcp::Server& server, std::shared_ptr<toolRuntime>, std::shared_ptr<Runtime> runtime) {
    auto component = std::make_shared<const NativeCommunity>(NativeCommunity{std::move(runtime)});
    registerRemoteFamily(
        server, communityAdvertised(), kInputInvalid, remoteJSONArguments("invalid_request", true),
        [component](const Context& ctx, std::string_view tool, const Value& input) {
            return component->Call(ctx, tool, input);
        },
        remoteFamilyHooks{.plainFailures = true});
}

}  // namespace nimbra::native
