// The chat room tools: contract, normalisation, paths and the call, pinned to
// an identity lease; sends go through the chat send journal.
#include "native/remote/remote_chat.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <set>

#include "jstext/jstext.h"
#include "native/remote/chat_message_journal.h"
#include "native/contract/contract_schema.h"
#include "protocol/record.h"

namespace nimbra::embedded {
extern const std::string_view remoteChatContractDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kChatInputInvalid = "native_chat_input_invalid";
constexpr std::string_view kPendingSends = "nimbra_chat_pending_sends";

std::unexpected<fault::Error> invalid() { return fail(std::string(kChatInputInvalid), 400); }

// The family's contract document as embedded.
Value chatDocument() {
    auto document = protocol::Decode<Value>(embedded::remoteChatContractDocument);
    if (!document || !document->isObject()) return Value(Object{});
    return std::move(*document);
}

// The entry built here: its room id is a text of format uuid without the
// family's pattern, since it only names a local journal.
Value pendingSendsEntry() {
    return Value(Object{
        {"description",
         Value("List the unsettled message locators (client message ids and request hashes) of this identity, "
               "service and room from local state, to settle each with nimbra_chat_message_status. Never sends "
               "a request and never returns message bodies.")},
        {"write", Value(false)},
        {"schema", Value(Object{{"type", Value("object")},
                                {"properties", Value(Object{{"roomId", Value(Object{{"type", Value("string")},
                                                                                     {"format", Value("uuid")}})}})},
                                {"required", Value(protocol::Array{Value("roomId")})},
                                {"additionalProperties", Value(false)}})},
    });
}

remoteContract contractOf(const Value& document) {
    auto text = protocol::Encode(document);
    return remoteContract::load("chat", text ? *text : std::string_view("null"))
        .with("chat", std::string(kPendingSends), pendingSendsEntry());
}

// Integer value of a schema keyword, when it reads as one.
std::optional<int64_t> schemaInteger(const Value& schema, std::string_view keyword) {
    const Value* member = schema.find(keyword);
    if (!member || !member->isNumber()) return std::nullopt;
    auto [number, ok] = remoteChatCoerceNumber(member);
    if (!ok) return std::nullopt;
    return static_cast<int64_t>(number);
}

bool parseWhole(std::string_view text, int base, double& out) {
    if (text.empty()) return false;
    uint64_t value = 0;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (digit >= base) return false;
        if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = static_cast<double>(value);
    return true;
}

bool parseFloat(const std::string& text, double& out) {
    if (text.empty() || text.find_first_of("xX") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || (errno == ERANGE && std::isinf(value))) return false;
    out = value;
    return true;
}

std::string textMember(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text ? *text : std::string();
}

}  // namespace

const remoteContract& remoteChatContracts() {
    static const remoteContract contract = contractOf(chatDocument());
    return contract;
}

const remoteContract& remoteChatAdvertised() {
    static const remoteContract contract = [] {
        Value document = chatDocument();
        for (auto& [tool, entry] : document.object())
            if (Value* schema = entry.find("schema")) *schema = remoteChatInputSchema(tool, *schema);
        return contractOf(document);
    }();
    return contract;
}

Value remoteChatInputSchema(std::string_view tool, const Value& schema) {
    const char* property = tool == "nimbra_chat_history" ? "limit" : tool == "nimbra_chat_create" ? "title" : nullptr;
    if (!property) return schema;
    Value copy = schema;
    Value* properties = copy.find("properties");
    Value* member = properties ? properties->find(property) : nullptr;
    if (member && member->isObject()) {
        auto& object = member->object();
        if (tool == "nimbra_chat_history") {
            object.erase("type");
            object.erase("minimum");
            object.erase("maximum");
        } else {
            object.erase("minLength");
            object.erase("maxLength");
        }
    }
    return copy;
}

bool remoteChatReviewed(std::string_view tool) {
    static const std::set<std::string, std::less<>> reviewed = {
        "nimbra_chat_create", "nimbra_chat_vote",  "nimbra_chat_propose", "nimbra_chat_accept_invitation",
        "nimbra_chat_leave",  "nimbra_chat_agent_grant"};
    return reviewed.contains(tool);
}

std::string remoteChatJSString(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Bool: return value.asBool() ? "true" : "false";
        case Value::Kind::Number: return value.number().text;
        case Value::Kind::String: return value.string();
        case Value::Kind::Units: return protocol::fromUtf16(value.units());
        case Value::Kind::Array: {
            std::string out;
            for (std::size_t i = 0; i < value.array().size(); ++i) {
                if (i) out += ',';
                out += remoteChatJSString(value.array()[i]);
            }
            return out;
        }
        default: return "[object Object]";
    }
}

std::pair<double, bool> remoteChatCoerceNumber(const Value* value) {
    if (!value) return {0, true};
    if (value->isBool()) return {value->asBool() ? 1 : 0, true};
    double out = 0;
    if (value->isNumber()) return {out, parseFloat(value->number().text, out) && !std::isnan(out)};
    const std::string text = jstext::From(remoteChatJSString(*value)).Trim().Decoded();
    if (text.empty()) return {0, true};
    if (text.size() > 2 && text[0] == '0') {
        const char prefix = static_cast<char>(text[1] | 0x20);
        const int base = prefix == 'x' ? 16 : prefix == 'b' ? 2 : prefix == 'o' ? 8 : 0;
        if (base) return {out, parseWhole(std::string_view(text).substr(2), base, out)};
    }
    if (!parseFloat(text, out) || std::isnan(out) || std::isinf(out)) return {0, false};
    return {out, true};
}

bool remoteChatTextLengths(const Value& schema, const Value& value) {
    if (!schema.isObject()) return true;
    if (value.isString() || value.isUnits()) {
        const auto length = static_cast<int64_t>(value.isString() ? protocol::CodePointCount(value.string())
                                                                  : jstext::String(value.units()).CodePointLen());
        if (auto most = schemaInteger(schema, "maxLength"); most && length > *most) return false;
        if (auto least = schemaInteger(schema, "minLength"); least && length < *least) return false;
        return true;
    }
    if (value.isAnyObject()) {
        const Value* properties = schema.find("properties");
        auto check = [&](const std::string& name, const Value& member) {
            const Value* property = properties ? properties->find(name) : nullptr;
            return !property || remoteChatTextLengths(*property, member);
        };
        if (value.isObject()) {
            for (const auto& [name, member] : value.object())
                if (!check(name, member)) return false;
        } else {
            for (const auto& name : value.ordered().insertionOrder())
                if (!check(name, *value.ordered().find(name))) return false;
        }
        return true;
    }
    if (value.isArray()) {
        const Value* items = schema.find("items");
        if (!items) return true;
        for (const auto& element : value.array())
            if (!remoteChatTextLengths(*items, element)) return false;
    }
    return true;
}

Result<Value> remoteChatNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteChatContracts().find(tool);
    const remoteContractEntry* advertised = remoteChatAdvertised().find(tool);
    if (!entry || !advertised) return invalid();
    TRY(remoteValidate(advertised->compiled, input, kChatInputInvalid));
    const std::string text = TRY(protocol::Encode(input));
    auto copied = protocol::Decode<Value>(text);
    if (!copied || !copied->isObject()) return invalid();
    Object& object = copied->object();

    if (const Value* properties = entry->schema.find("properties"); properties && properties->isObject())
        for (const auto& [name, property] : properties->object())
            if (const Value* fallback = property.find("default"); fallback && !object.contains(name))
                object.insert_or_assign(name, *fallback);

    if (tool == "nimbra_chat_create") {
        std::string title = jstext::From(textMember(*copied, "title")).Trim().Decoded();
        if (title.empty()) return invalid();
        object.insert_or_assign("title", Value(std::move(title)));
    }
    if (tool == "nimbra_chat_history") {
        auto [limit, ok] = remoteChatCoerceNumber(copied->find("limit"));
        if (!ok || limit < 1 || limit > 100 || std::trunc(limit) != limit) return invalid();
        object.insert_or_assign("limit", Value(static_cast<long long>(limit)));
        const Value* latest = copied->find("latest");
        const bool latestTrue = latest && latest->isBool() && latest->asBool();
        if (copied->find("before") && !latestTrue) return invalid();
        if (latestTrue) {
            const Value* after = copied->find("after");
            if (!after || !after->isString() || after->string() != "0") return invalid();
        }
    }
    if (tool == "nimbra_chat_send" && jstext::From(textMember(*copied, "text")).Trim().empty()) {
        const Value* attachments = copied->find("attachments");
        if (!attachments || !attachments->isArray() || attachments->array().empty()) return invalid();
    }
    if (!remoteChatTextLengths(entry->schema, *copied)) return invalid();
    return std::move(*copied);
}

Result<std::pair<std::string, Value>> remoteChatPath(std::string_view tool, Value input) {
    static const std::map<std::string, std::string, std::less<>> unroomed = {
        {"nimbra_chat_rooms", "rooms/query"},
        {"nimbra_chat_create", "rooms/create"},
        {"nimbra_chat_invitations", "invitations/query"},
        {"nimbra_chat_export_owned", "export/owned"},
    };
    static const std::map<std::string, std::string, std::less<>> actions = {
        {"nimbra_chat_room", "read"},
        {"nimbra_chat_join_preview", "join-preview"},
        {"nimbra_chat_join", "join"},
        {"nimbra_chat_agent_participants", "agent-participants"},
        {"nimbra_chat_history", "history"},
        {"nimbra_chat_send", "send"},
        {"nimbra_chat_message_status", "receipt"},
        {"nimbra_chat_decisions", "decisions"},
        {"nimbra_chat_propose", "propose"},
        {"nimbra_chat_vote", "vote"},
        {"nimbra_chat_accept_invitation", "accept"},
        {"nimbra_chat_leave", "leave"},
        {"nimbra_chat_agent_cursor", "cursor"},
        {"nimbra_chat_agent_grants", "agent-grants"},
        {"nimbra_chat_agent_revoke", "agent-revoke"},
        {"nimbra_chat_agent_grant", "agent-grant"},
    };
    if (auto fixed = unroomed.find(tool); fixed != unroomed.end())
        return std::pair{"/v2/chat/" + fixed->second, std::move(input)};
    const bool message = tool == "nimbra_chat_edit" || tool == "nimbra_chat_retract";
    auto action = actions.find(tool);
    if (!message && action == actions.end()) return invalid();
    if (!input.isObject()) input = Value(Object{});
    const std::string room = textMember(input, "roomId");
    input.object().erase("roomId");
    if (message) {
        const std::string id = textMember(input, "messageId");
        input.object().erase("messageId");
        const char* verb = tool == "nimbra_chat_edit" ? "/edit" : "/retract";
        return std::pair{"/v2/chat/rooms/" + room + "/messages/" + id + verb, std::move(input)};
    }
    if (tool == "nimbra_chat_agent_cursor") input.object().insert_or_assign("kind", Value("agent"));
    return std::pair{"/v2/chat/rooms/" + room + "/" + action->second, std::move(input)};
}

namespace {

// The room's grant of the same id, answered as it stands when identical.
Result<std::optional<Value>> reconciledGrant(const Context& ctx, const nativeIdentityLease& lease,
                                             const std::string& grantsPath, const Value& body) {
    const Value* grantId = body.find("grantId");
    Value query(Object{{"grantId", grantId ? *grantId : Value()}});
    auto grants = TRY(lease.call(ctx, grantsPath, query, false));
    const Value* items = grants.find("items");
    if (!items || !items->isArray()) return std::optional<Value>();
    for (const Value& item : items->array()) {
        const Value* itemGrant = item.find("grantId");
        if (!itemGrant || !grantId || !protocol::JSONEqual(*itemGrant, *grantId)) continue;
        const std::string* binding = item.findString("bindingId");
        auto same = [&](std::string_view name) {
            const Value* a = item.find(name);
            const Value* b = body.find(name);
            return a && b && protocol::JSONEqual(*a, *b);
        };
        auto [expires, expiresOk] = remoteChatCoerceNumber(item.find("expiresAt"));
        auto [wanted, wantedOk] = remoteChatCoerceNumber(body.find("expiresAt"));
        if (!binding || *binding != lease.connection.bindingID || !same("mode") || !same("primaryResponder") ||
            !item.find("expiresAt") || !expiresOk || !wantedOk || std::trunc(expires) != expires || expires != wanted)
            return fail("agent_grant_original_scope_changed", 409);
        Value copy = item;
        if (!copy.isObject()) copy = Value(Object{});
        copy.object().insert_or_assign("reconciled", Value(true));
        copy.object().insert_or_assign("hostRuntimeStarted", Value(false));
        return std::optional<Value>(std::move(copy));
    }
    return std::optional<Value>();
}

}  // namespace

Result<Value> NativeChat::Call(const Context& ctx, std::string_view tool, const Value& input,
                               const std::optional<ChoiceScope>& expected) const {
    if (!runtime) return fail("native_runtime_unavailable", 503);
    Value normalized = TRY(remoteChatNormalize(tool, input));
    if (remoteChatReviewed(tool) && !expected) return fail("native_choice_binding_required", 409);
    auto handle = TRY(runtime->identityLease(ctx, true));
    const Context& leased = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    if (expected && *expected != lease.scope) return fail("native_choice_binding_changed", 409);
    const std::string room = textMember(normalized, "roomId");
    if (tool == kPendingSends) return chatJournalPending(leased, lease, room);

    auto [path, body] = TRY(remoteChatPath(tool, std::move(normalized)));
    if (tool == "nimbra_chat_agent_grant") {
        const std::string grants = path.substr(0, path.size() - std::string_view("agent-grant").size()) + "agent-grants";
        if (auto existing = TRY(reconciledGrant(leased, lease, grants, body))) return std::move(*existing);
        body.object().insert_or_assign("bindingId", Value(lease.connection.bindingID));
        return lease.call(leased, path, body, false);
    }
    if (tool == "nimbra_chat_send") {
        TRY(chatJournalPrepare(leased, lease, room, body));
        auto answer = TRY(lease.call(leased, path, body, false));
        const std::string hash = TRY(chatSendHash(body));
        TRY(chatJournalObserve(leased, lease, room, textMember(body, "clientMessageId"), hash, answer));
        return answer;
    }
    if (tool == "nimbra_chat_message_status") {
        auto answer = TRY(lease.call(leased, path, body, false));
        if (const std::string hash = textMember(body, "requestHash"); !hash.empty())
            TRY(chatJournalObserve(leased, lease, room, textMember(body, "clientMessageId"), hash, answer));
        return answer;
    }
    return lease.call(leased, path, body, false);
}

}  // namespace nimbra::native
