// A room reply from the panel: journalled in the view's pending-message
// record before it leaves, sent with the person's own clientMessageId under
// this binding's respond grant, and settled by the room's receipt, never by
// sending a changed message.
#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/panel/panel_controller.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

bool open(const std::string& state) { return state == "unknown" || state == "pending"; }

// The request hash of a payload: SHA-256 of its UTF-16-preserving encoding,
// members in sorted order.
Result<std::string> payloadHash(const Value& payload) {
    return identityformat::Digest(TRY(jstext::EncodeJSON(payload)));
}

Value withState(Value record, std::string_view state) {
    panelSet(record, "state", Value(std::string(state)));
    return record;
}

Value messageState(const Value& record, std::string_view state) {
    return Value(Object{{"clientMessageId", panelOrNull(panelMember(panelMember(&record, "payload"), "clientMessageId"))},
                        {"state", Value(std::string(state))}});
}

}  // namespace

Result<std::optional<Value>> panelLease::pendingMessage(const Context& ctx, const panelView& view) const {
    const std::string key = view.draftKey + ":pending-message";
    auto record = TRY(read(ctx, key));
    if (!record) return std::optional<Value>();
    const std::string state = panelString(panelMember(&*record, "state"));
    if (!open(state)) return std::optional<Value>(messageState(*record, state));
    const Value input = panel->viewInput(view);
    const std::string room = panelString(panelMember(panelMember(&input, "object"), "id"));
    auto receipt =
        call(ctx, "/v2/chat/rooms/" + room + "/receipt",
             Value(Object{{"clientMessageId", panelOrNull(panelMember(panelMember(&*record, "payload"), "clientMessageId"))},
                          {"requestHash", panelOrNull(panelMember(&*record, "requestHash"))}}));
    if (!receipt) {
        if (panelFatal(receipt.error())) return std::unexpected(receipt.error());
        return std::optional<Value>(messageState(*record, "unknown"));
    }
    std::string settled = panelString(panelMember(&*receipt, "state"));
    if (settled.empty()) return std::optional<Value>(messageState(*record, "unknown"));
    if (settled == "not-found") settled = "absent";
    TRY(put(ctx, key, withState(*record, settled)));
    return std::optional<Value>(messageState(*record, settled));
}

Result<Value> panelLease::sendMessage(const Context& ctx, panelView& view, const Value& arguments) const {
    const Value input = panel->viewInput(view);
    const Value* object = panelMember(&input, "object");
    if (panelString(panelMember(object, "kind")) != "room") return fail("panel_room_required", 409);
    const std::string room = panelString(panelMember(object, "id"));
    const std::string key = view.draftKey + ":pending-message";
    const Value text = panelOrNull(arguments.find("text"));
    const Value replyTo = panelOrNull(arguments.find("replyTo"));
    const Value clientId = panelOrNull(arguments.find("clientMessageId"));

    auto sent = panel->serial(ctx, key, [&]() -> Result<Value> {
        const auto grant = TRY(replyGrant(ctx, view));
        if (!grant) return fail("chat_agent_not_authorized", 409);
        const Value grantId = panelOrNull(panelMember(&*grant, "grantId"));
        auto stored = TRY(read(ctx, key));
        Value record;
        const Value* storedPayload = stored ? panelMember(&*stored, "payload") : nullptr;
        if (!stored || !jstext::SameJSON(panelOrNull(panelMember(storedPayload, "clientMessageId")), clientId)) {
            if (stored && open(panelString(panelMember(&*stored, "state")))) return fail("panel_message_pending", 409);
            Value payload(Object{{"clientMessageId", clientId},
                                 {"text", text},
                                 {"replyTo", replyTo},
                                 {"agentGrantId", grantId}});
            const std::string hash = TRY(payloadHash(payload));
            record = Value(Object{{"payload", std::move(payload)}, {"requestHash", Value(hash)}, {"state", Value("unknown")}});
        } else {
            if (!jstext::SameJSON(panelOrNull(panelMember(storedPayload, "text")), text) ||
                !jstext::SameJSON(panelOrNull(panelMember(storedPayload, "replyTo")), replyTo) ||
                !jstext::SameJSON(panelOrNull(panelMember(storedPayload, "agentGrantId")), grantId))
                return fail("chat_message_conflict", 409);
            if (panelString(panelMember(&*stored, "state")) == "accepted") return Value(true);
            const auto settled = TRY(pendingMessage(ctx, view));
            const std::string state = settled ? panelString(panelMember(&*settled, "state")) : "";
            if (state == "accepted") return Value(true);
            if (state != "absent" && state != "pending") return Value(state);
            record = *stored;
        }
        // Journalled before the request leaves: a lost answer is settled by
        // the receipt, never by a changed message.
        record = TRY(put(ctx, key, withState(std::move(record), "unknown")));
        auto answer = call(ctx, "/v2/chat/rooms/" + room + "/send", panelOrNull(record.find("payload")));
        if (answer) {
            const std::string state = panelString(panelMember(&*answer, "state"));
            TRY(put(ctx, key, withState(record, state.empty() ? "accepted" : state)));
            return Value(true);
        }
        if (panelFatal(answer.error())) return std::unexpected(answer.error());
        TRY(pendingMessage(ctx, view));
        return Value(true);
    });
    if (!sent) return std::unexpected(sent.error());
    Value document = TRY(render(ctx, view));
    if (sent->isString()) {
        auto record = TRY(read(ctx, key));
        panelSet(document, "messageResult", messageState(record ? *record : Value(Object{}), sent->string()));
    }
    return document;
}

}  // namespace nimbra::native
