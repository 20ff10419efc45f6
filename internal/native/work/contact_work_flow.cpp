// A prepared contact operation carried to its outcome: the one reviewed run
// (authorizing, the consent, one send), the resumption of an approved
// record with the same consent and bytes, the person's refusal, and the
// settlement by the contact's events, never by preparing or sending anew.
#include "native/connection/connection.h"
#include "native/work/contact_work.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

bool isTrue(const Value* value) { return value != nullptr && value->isBool() && value->asBool(); }

std::string textOf(const Value* value) { return protocol::TextOrEmpty(value ? *value : protocol::NullValue()); }

Value withMember(const Value& record, std::string_view name, Value value) {
    auto copy = protocol::ObjectOrNone(record).value_or(Value(Object{}));
    copy.object().insert_or_assign(std::string(name), std::move(value));
    return copy;
}

Value briefly(const Value& record, std::string_view state) {
    OrderedObject out;
    out.set("state", Value(state));
    out.set("handle", protocol::MemberOrNull(record, "handle"));
    out.set("title", protocol::MemberOrNull(record, "title"));
    return Value(std::move(out));
}

}  // namespace

Result<Value> NativeContactWork::reconcile(const Context& ctx, const nativeIdentityLease& lease,
                                           const Value& record) const {
    if (textIs(record.find("state"), "canceled")) {
        Value out = briefly(record, "canceled");
        out.ordered().set("sideEffect", Value(false));
        return out;
    }
    const Value payload = TRY(connectionObject(textOf(record.find("payloadJson"))));
    const std::string unsettled = textIs(record.find("state"), "prepared") ? "prepared" : "unknown";
    auto read = call(ctx, lease, "/v2/contacts/" + textOf(payload.find("contactId")), std::nullopt);
    if (!read) {
        if (read.error().code() == "contact_not_found" || read.error().status() == 404)
            return briefly(record, unsettled);
        return std::unexpected(read.error());
    }
    const Value& contact = *read;
    const int64_t applied = workInteger(payload.find("expectedRevision")) + 1;
    if (const Value* events = contact.find("events"); events != nullptr && events->isArray())
        for (const Value& event : events->array()) {
            if (!event.isAnyObject()) continue;
            if (!workEqual(event.find("operationId"), payload.find("operationId")) ||
                !textIs(event.find("subjectId"), lease.scope.Owner) ||
                !workEqual(event.find("kind"), payload.find("kind")) || workInteger(event.find("revision")) != applied)
                continue;
            OrderedObject receipt;
            receipt.set("contactId", protocol::MemberOrNull(payload, "contactId"));
            receipt.set("operationId", protocol::MemberOrNull(payload, "operationId"));
            receipt.set("appliedRevision", protocol::MemberOrNull(event, "revision"));
            Value settled = withMember(record, "state", Value("acknowledged"));
            settled.object().insert_or_assign("receipt", Value(receipt));
            TRY(save(ctx, lease, settled));
            Value out = briefly(record, "acknowledged");
            out.ordered().set("receipt", Value(std::move(receipt)));
            out.ordered().set("contact", contact);
            return out;
        }
    return briefly(record, unsettled);
}

Result<Value> NativeContactWork::execute(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                         bool resume, const std::optional<ChoiceScope>& scope) {
    return flights_.run(ctx, std::string(handle),
                        [&]() -> Result<Value> { return executeOnce(ctx, lease, handle, resume, scope); });
}

Result<Value> NativeContactWork::executeOnce(const Context& ctx, const nativeIdentityLease& lease,
                                             std::string_view handle, bool resume,
                                             const std::optional<ChoiceScope>& scope) {
    Value record = TRY(load(ctx, lease, handle, false));
    const Value* state = record.find("state");
    if (resume && textIs(state, "prepared")) return fail("contact_work_original_choice_required", 409);
    if (textIs(state, "canceled") || textIs(state, "acknowledged")) return reconcile(ctx, lease, record);
    if (textIs(state, "prepared")) {
        if (!scope || *scope != lease.scope) return fail("native_choice_binding_changed", 409);
        TRY(preview(ctx, lease, record));
        record = withMember(record, "approved", Value(true));
    } else {
        const Value settled = TRY(reconcile(ctx, lease, record));
        if (textIs(settled.find("state"), "acknowledged") || !resume) return settled;
        if (!isTrue(record.find("approved"))) return fail("contact_work_original_choice_required", 409);
    }
    const Value payload = TRY(connectionObject(textOf(record.find("payloadJson"))));
    record = withMember(record, "state", Value("authorizing"));
    TRY(save(ctx, lease, record));

    const auto sendOnce = [&]() -> Result<void> {
        const Object consent{
            {"requestId", protocol::MemberOrNull(record, "consentRequestId")},
            {"action", Value("contact.write")},
            {"objectId", protocol::MemberOrNull(payload, "operationId")},
            {"payloadJson", protocol::MemberOrNull(record, "payloadJson")},
            {"visibility", protocol::MemberOrNull(record, "visibility")},
            {"viewers", protocol::MemberOrNull(record, "viewers")},
            {"expiresAt", protocol::MemberOrNull(record, "consentExpiresAt")},
        };
        TRY(runtime_->AuthorizeReviewed(ctx, Value(consent), lease.scope));
        TRY(check(ctx, lease));
        record = withMember(record, "state", Value("sending"));
        TRY(save(ctx, lease, record));
        const Object body{{"consentId", protocol::MemberOrNull(record, "consentRequestId")},
                          {"payloadJson", protocol::MemberOrNull(record, "payloadJson")}};
        TRY(call(ctx, lease, "/v2/contacts", Value(body)));
        return {};
    };
    auto sent = sendOnce();
    if (sent) return reconcile(ctx, lease, record);
    TRY(check(ctx, lease));
    record = withMember(record, "state", Value("unknown"));
    TRY(save(ctx, lease, record));
    auto settled = reconcile(ctx, lease, record);
    if (settled) return settled;
    return std::unexpected(sent.error());
}

Result<Value> NativeContactWork::cancel(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle) {
    return flights_.run(ctx, std::string(handle), [&]() -> Result<Value> {
        Value record = TRY(load(ctx, lease, handle, false));
        if (textIs(record.find("state"), "prepared") && !isTrue(record.find("approved"))) {
            record = withMember(record, "state", Value("canceled"));
            OrderedObject choice;
            choice.set("state", Value("declined"));
            choice.set("recordedAt", Value(static_cast<long long>(nowMs())));
            record.object().insert_or_assign("choice", Value(std::move(choice)));
            TRY(save(ctx, lease, record));
        }
        return reconcile(ctx, lease, record);
    });
}

Result<Value> NativeContactWork::pending(const Context& ctx, const nativeIdentityLease& lease) const {
    TRY(check(ctx, lease));
    std::vector<std::string> handles;
    const auto records = TRY(indexed(ctx, lease, handles));
    Array items;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i]) continue;
        const Value record(*records[i]);
        if (contactWorkFinished(record)) continue;
        OrderedObject item;
        item.set("handle", Value(handles[i]));
        item.set("action", protocol::MemberOrNull(record, "action"));
        item.set("title", protocol::MemberOrNull(record, "title"));
        item.set("state", protocol::MemberOrNull(record, "state"));
        items.emplace_back(std::move(item));
    }
    TRY(check(ctx, lease));
    OrderedObject out;
    out.set("items", Value(std::move(items)));
    return Value(std::move(out));
}

}  // namespace nimbra::native
