// The chat send journal: one native record per identity, service and room,
// changed only through the identity lease's read and update.
#include "native/remote/chat_message_journal.h"

#include "identityformat/sign.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kJournalInvalid = "native_chat_journal_invalid";

std::string textOf(const Value* value) { return value && value->isString() ? value->string() : std::string(); }

bool accepted(const Value& item) {
    const std::string* state = item.findString("state");
    return state && *state == "accepted";
}

// The record's items after the room and shape checks.
Result<Object*> journalItems(Object& record, std::string_view room) {
    auto roomId = record.find("roomId");
    if (roomId == record.end() || !roomId->second.isString() || roomId->second.string() != room)
        return fail(std::string(kJournalInvalid), 500);
    auto items = record.find("items");
    if (items == record.end() || !items->second.isObject()) return fail(std::string(kJournalInvalid), 500);
    return &items->second.object();
}

// Drops every accepted item; whether one was met.
bool dropAccepted(Object& items) {
    std::vector<std::string> gone;
    for (const auto& [id, item] : items)
        if (accepted(item)) gone.push_back(id);
    for (const auto& id : gone) items.erase(id);
    return !gone.empty();
}

// The fate an answer tells: its state text (not-found read as absent), else
// accepted when it names a message.
std::string answerFate(const Value& answer) {
    if (const std::string* state = answer.findString("state")) return *state == "not-found" ? "absent" : *state;
    const Value* messageId = answer.find("messageId");
    if (messageId && !messageId->isNull()) return "accepted";
    return "";
}

}  // namespace

std::string chatJournalKey(const nativeIdentityLease& lease, std::string_view room) {
    return "native-chat-sends:" + lease.scope.Endpoint + ":" + lease.scope.Owner + ":" + std::string(room);
}

Result<std::string> chatSendHash(const Value& body) {
    Value copy = body;
    if (copy.isObject() && !copy.find("replyTo")) copy.object().insert_or_assign("replyTo", Value(nullptr));
    return identityformat::Digest(TRY(identityformat::Canonical(copy)));
}

Result<void> chatJournalPrepare(const Context& ctx, const nativeIdentityLease& lease, std::string_view room,
                                const Value& body) {
    const std::string hash = TRY(chatSendHash(body));
    const std::string messageId = textOf(body.find("clientMessageId"));
    return lease.update(ctx, chatJournalKey(lease, room), [&](std::optional<Object> current) -> Result<Object> {
        Object record = current ? std::move(*current)
                                : Object{{"version", Value(1)}, {"roomId", Value(room)}, {"items", Value(Object{})}};
        Object* items = TRY(journalItems(record, room));
        dropAccepted(*items);
        if (auto earlier = items->find(messageId); earlier != items->end()) {
            if (textOf(earlier->second.find("requestHash")) != hash)
                return fail("native_chat_original_message_changed", 409);
            if (textOf(earlier->second.find("state")) == "conflict")
                return fail("native_chat_original_message_conflict", 409);
        }
        items->insert_or_assign(messageId, Value(Object{{"clientMessageId", Value(messageId)},
                                                         {"requestHash", Value(hash)},
                                                         {"state", Value("unknown")}}));
        return record;
    });
}

Result<void> chatJournalObserve(const Context& ctx, const nativeIdentityLease& lease, std::string_view room,
                                std::string_view messageId, std::string_view hash, const Value& answer) {
    const std::string fate = answerFate(answer);
    if (fate != "accepted" && fate != "absent" && fate != "conflict") return {};
    bool none = false;
    auto changed = lease.update(ctx, chatJournalKey(lease, room), [&](std::optional<Object> current) -> Result<Object> {
        // Without a record there is nothing to settle: the change stops, so
        // nothing is written.
        if (!current) {
            none = true;
            return std::unexpected(fault::Error::plain("no chat send journal"));
        }
        Object record = std::move(*current);
        auto items = record.find("items");
        if (items == record.end() || !items->second.isObject()) return record;
        auto item = items->second.object().find(messageId);
        if (item == items->second.object().end() || !item->second.isObject()) return record;
        const std::string* itemHash = item->second.findString("requestHash");
        if (!itemHash || *itemHash != hash) return record;
        if (fate == "accepted")
            items->second.object().erase(std::string(messageId));
        else
            item->second.object().insert_or_assign("state", Value(fate));
        return record;
    });
    if (!changed && none) return {};
    return changed;
}

Result<Value> chatJournalPending(const Context& ctx, const nativeIdentityLease& lease, std::string_view room) {
    const std::string key = chatJournalKey(lease, room);
    auto record = TRY(lease.read(ctx, key));
    protocol::Array out;
    if (record) {
        Object* items = TRY(journalItems(*record, room));
        bool sawAccepted = false;
        for (const auto& [id, item] : *items) {
            if (!item.isObject()) continue;
            if (accepted(item)) {
                sawAccepted = true;
                continue;
            }
            out.push_back(item);
        }
        if (sawAccepted)
            TRY(lease.update(ctx, key, [&](std::optional<Object> current) -> Result<Object> {
                if (!current) return Object{{"version", Value(1)}, {"roomId", Value(room)}, {"items", Value(Object{})}};
                Object latest = std::move(*current);
                dropAccepted(*TRY(journalItems(latest, room)));
                return latest;
            }));
    }
    return Value(Object{{"roomId", Value(room)}, {"items", Value(std::move(out))}});
}

}  // namespace nimbra::native
