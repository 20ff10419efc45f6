// The contact work component: its closed state, the lease-checked calls,
// the guarded record and index writes, the exact payload, the preparation
// and the preview shown to the person.
#include "native/work/contact_work.h"

#include <chrono>

#include "chat/contact_schema.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/work/capsule_work.h"
#include "native/work/work_values.h"
#include "protocol/members.h"
#include "protocol/ordered.h"
#include "protocol/record.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kPrefix = "native-contact-work:";
constexpr int64_t kPreviewMs = 1'800'000;             // 30 minutes
constexpr int64_t kConsentSeconds = 2'591'900;        // 30 days less 100 seconds

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

std::string textOf(const Value* value) { return protocol::TextOrEmpty(value ? *value : protocol::NullValue()); }

// The members of the object, named in order, those it has.
Value inOrder(const Value& object, std::initializer_list<std::string_view> names) {
    OrderedObject out;
    for (std::string_view name : names)
        if (const Value* value = object.find(name)) out.set(std::string(name), *value);
    return Value(std::move(out));
}

Value orderedContext(const Value& context) {
    if (textIs(context.find("kind"), "project")) return inOrder(context, {"kind", "projectId"});
    return inOrder(context, {"kind", "title", "functions", "technologies"});
}

Value orderedReference(const Value& reference) {
    const Value* source = reference.find("sourceKind");
    if (textIs(source, "project"))
        return inOrder(reference, {"sourceKind", "subjectId", "projectId", "documentEventId", "policyEventId"});
    if (textIs(source, "recruitment"))
        return inOrder(reference, {"sourceKind", "subjectId", "projectId", "recruitmentId", "eventId"});
    return inOrder(reference, {"subjectId", "projectId", "statementId"});
}

// The one-element purposes of a discovery detail read.
Value detailBody(const Value& source) {
    Object body{
        {"context", protocol::MemberOrNull(source, "context")},
        {"purposes", Value(Array{protocol::MemberOrNull(source, "purpose")})},
        {"opportunityRef", protocol::MemberOrNull(source, "opportunityRef")},
        {"experienceLimit", Value(1)},
    };
    return Value(std::move(body));
}

// What the person is shown of the contact an answer is for: the opening
// send's room title and note with the contact's purpose, when readable. An
// accept needs a readable opening (contact_work_source_changed, 409).
Result<std::optional<Value>> relatedContact(std::string_view action, const Value& contact) {
    const Value* opening = nullptr;
    if (const Value* events = contact.find("events"); events != nullptr && events->isArray())
        for (const Value& event : events->array())
            if (event.isAnyObject() && textIs(event.find("kind"), "send")) {
                opening = &event;
                break;
            }
    const Value* unavailable = opening ? opening->find("contentUnavailable") : nullptr;
    const bool hidden = unavailable != nullptr && unavailable->isBool() && unavailable->asBool();
    if (action == "accept" && (opening == nullptr || hidden)) return fail("contact_work_source_changed", 409);
    if (opening == nullptr || hidden) return std::nullopt;
    OrderedObject out;
    out.set("title", protocol::MemberOrNull(*opening, "roomTitle"));
    out.set("note", protocol::MemberOrNull(*opening, "note"));
    out.set("purpose", protocol::MemberOrNull(contact, "purpose"));
    return Value(std::move(out));
}

std::string actingRole(std::string_view action) { return action == "withdraw" ? "initiatorId" : "recipientId"; }

}  // namespace

std::string contactWorkKey(const nativeIdentityLease& lease, std::string_view handle) {
    std::string key(kPrefix);
    key.append(lease.scope.Endpoint).append(":").append(lease.scope.Owner).append(":").append(handle);
    return key;
}

std::string_view contactWorkTitle(std::string_view action) {
    if (action == "send") return "发起联系";
    if (action == "accept") return "接受这次交流";
    if (action == "decline") return "谢绝这次交流";
    if (action == "withdraw") return "撤回这次联系";
    return {};
}

bool contactWorkFinished(const Value& record) {
    const Value* state = record.find("state");
    return textIs(state, "acknowledged") || textIs(state, "canceled") || textIs(state, "stopped");
}

Result<std::string> contactPayload(const Value& proposed) {
    const std::string text = TRY(protocol::Encode(proposed));
    const Value event = TRY(chat::parseContactEvent(text));
    OrderedObject out;
    for (std::string_view name : {"operationId", "contactId", "expectedRevision", "kind"})
        if (const Value* value = event.find(name)) out.set(std::string(name), *value);
    if (textIs(event.find("kind"), "send")) {
        for (std::string_view name : {"recipientId", "purpose"})
            if (const Value* value = event.find(name)) out.set(std::string(name), *value);
        out.set("context", orderedContext(protocol::MemberOrNull(event, "context")));
        out.set("opportunityRef", orderedReference(protocol::MemberOrNull(event, "opportunityRef")));
        for (std::string_view name : {"note", "roomTitle"})
            if (const Value* value = event.find(name)) out.set(std::string(name), *value);
    } else if (const Value* note = event.find("note")) {
        out.set("note", *note);
    }
    return protocol::EncodeJS(Value(std::move(out)));
}

void NativeContactWork::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

int64_t NativeContactWork::nowMs() const {
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<void> NativeContactWork::open() const {
    std::lock_guard lock(mu_);
    if (closed_ || !runtime_) return fail("native_runtime_closed", 409);
    return {};
}

Result<identityLeaseHandle> NativeContactWork::begin(const Context& ctx) const {
    TRY(open());
    auto handle = TRY(runtime_->identityLease(ctx, true));
    // The handle's operation ends (the lease's cancel) when it goes away on
    // any way out below.
    if (handle.lease.connection.bindingID.empty()) return fail("native_connection_choice_required", 409);
    TRY(check(handle.operation.context(), handle.lease));
    return handle;
}

Result<void> NativeContactWork::check(const Context& ctx, const nativeIdentityLease& lease) const {
    TRY(open());
    return lease.check(ctx);
}

Result<Value> NativeContactWork::call(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                                      std::optional<Value> body) const {
    TRY(check(ctx, lease));
    auto answer = lease.call(ctx, path, body, false);
    TRY(check(ctx, lease));
    return answer;
}

Result<Value> NativeContactWork::load(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                      bool readOnly) const {
    auto stored = TRY(lease.readAny(ctx, contactWorkKey(lease, handle)));
    if (!stored || !stored->isObject() || !textIs(stored->find("subjectId"), lease.scope.Owner))
        return fail("contact_work_unavailable", 409);
    if (!textIs(stored->find("payloadHash"), identityformat::Digest(textOf(stored->find("payloadJson")))))
        return fail("contact_work_unavailable", 409);
    if (!readOnly && !textIs(stored->find("owner"), capsuleWorkOwner(lease)))
        return fail("contact_work_identity_changed", 409);
    return std::move(*stored);
}

Result<void> NativeContactWork::save(const Context& ctx, const nativeIdentityLease& lease, const Value& record) const {
    TRY(check(ctx, lease));
    return lease.updateAny(ctx, contactWorkKey(lease, textOf(record.find("handle"))),
                           [&](std::optional<Value> stored) -> Result<Value> {
                               if (!stored) return record;
                               for (std::string_view name : {"payloadJson", "payloadHash", "consentRequestId"})
                                   if (!workEqual(stored->find(name), record.find(name)))
                                       return fail("contact_work_unavailable", 409);
                               if (textIs(stored->find("state"), "acknowledged") &&
                                   !textIs(record.find("state"), "acknowledged"))
                                   return std::move(*stored);
                               return record;
                           });
}

Result<void> NativeContactWork::remember(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                         const std::set<std::string, std::less<>>& gone,
                                         const std::set<std::string, std::less<>>& expired) const {
    TRY(check(ctx, lease));
    return lease.updateAny(ctx, contactWorkKey(lease, "index"), [&](std::optional<Value> stored) -> Result<Value> {
        Array kept;
        if (stored && stored->isArray())
            for (Value& entry : stored->array()) {
                // Absent and finished records never reopen: they need no
                // place in the index (the records themselves stay).
                if (entry.isString() && gone.contains(entry.string())) continue;
                kept.push_back(std::move(entry));
            }
        kept.emplace_back(std::string(handle));
        // Past the limit the oldest preparations that expired unsent go
        // first; an entry that can still be sent is never dropped.
        std::size_t over = kept.size() > kContactWorkIndexLimit ? kept.size() - kContactWorkIndexLimit : 0;
        if (over > 0) {
            Array trimmed;
            for (Value& entry : kept) {
                if (over > 0 && entry.isString() && expired.contains(entry.string())) {
                    --over;
                    continue;
                }
                trimmed.push_back(std::move(entry));
            }
            kept = std::move(trimmed);
        }
        return Value(std::move(kept));
    });
}

Result<std::vector<std::optional<Object>>> NativeContactWork::indexed(const Context& ctx,
                                                                     const nativeIdentityLease& lease,
                                                                     std::vector<std::string>& handles) const {
    const auto index = TRY(lease.readAny(ctx, contactWorkKey(lease, "index")));
    std::vector<std::string> keys;
    if (index && index->isArray())
        for (const Value& entry : index->array()) {
            handles.push_back(textOf(&entry));
            keys.push_back(contactWorkKey(lease, handles.back()));
        }
    // One shared hold of the lock for the whole walk.
    return lease.readAll(ctx, keys);
}

Result<Value> NativeContactWork::current(const Context& ctx, const nativeIdentityLease& lease,
                                         const Value& record) const {
    const Value payload = TRY(connectionObject(textOf(record.find("payloadJson"))));
    if (textIs(payload.find("kind"), "send")) {
        const Value answer = TRY(call(ctx, lease, "/v2/discovery/detail", detailBody(payload)));
        const Value* opportunity = answer.find("opportunity");
        return opportunity != nullptr && opportunity->isAnyObject() ? *opportunity : Value();
    }
    const Value contact = TRY(call(ctx, lease, "/v2/contacts/" + textOf(payload.find("contactId")), std::nullopt));
    if (!textIs(contact.find(actingRole(textOf(payload.find("kind")))), lease.scope.Owner) ||
        !textIs(contact.find("state"), "sent") ||
        workInteger(contact.find("revision")) != workInteger(payload.find("expectedRevision")) ||
        contact.find("revision") == nullptr || !contact.find("revision")->isNumber())
        return fail("contact_work_source_changed", 409);
    return contact;
}

Result<Value> NativeContactWork::preview(const Context& ctx, const nativeIdentityLease& lease,
                                         const Value& record) const {
    std::optional<Value> related;
    const std::string action = textOf(record.find("action"));
    if (textIs(record.find("state"), "prepared")) {
        if (workInteger(record.find("expiresAt")) <= nowMs()) return fail("contact_work_preview_expired", 409);
        const Value source = TRY(current(ctx, lease, record));
        if (action != "send") related = TRY(relatedContact(action, source));
    }
    std::vector<std::string> viewers;
    if (const Value* listed = record.find("viewers"); listed != nullptr && listed->isArray())
        for (const Value& viewer : listed->array()) viewers.push_back(textOf(&viewer));
    const Value names = TRY(runtime_->ReadProfileNames(ctx, viewers));
    TRY(check(ctx, lease));
    Array recipientNames;
    if (const Value* items = names.find("items"); items != nullptr && items->isArray())
        for (const Value& item : items->array()) {
            const Value* name = item.find("displayName");
            recipientNames.emplace_back(name != nullptr && name->isString() ? name->string()
                                                                            : textOf(item.find("subjectId")));
        }
    OrderedObject out;
    for (std::string_view name : {"handle", "state", "action", "title", "payloadJson", "visibility", "viewers",
                                  "expiresAt", "consentExpiresAt"})
        out.set(std::string(name), protocol::MemberOrNull(record, name));
    out.set("recipientNames", Value(std::move(recipientNames)));
    if (related) out.set("relatedContact", std::move(*related));
    return Value(std::move(out));
}

Result<Value> NativeContactWork::prepare(const Context& ctx, const nativeIdentityLease& lease,
                                         const Value& input) const {
    std::lock_guard preparing(prepareMu_);
    TRY(check(ctx, lease));
    const std::string action = textOf(input.find("action"));
    Object proposed{
        {"kind", Value(action)},
        {"operationId", Value(TRY(identityformat::RandomUUID()))},
    };
    if (const Value* note = input.find("note")) proposed.insert_or_assign("note", *note);
    std::string recipient;
    if (action == "send") {
        const Value answer = TRY(call(ctx, lease, "/v2/discovery/detail", detailBody(input)));
        const Value* opportunity = answer.find("opportunity");
        if (opportunity == nullptr || !opportunity->isAnyObject()) return fail("contact_work_source_changed", 409);
        proposed.insert_or_assign("contactId", Value(TRY(identityformat::RandomUUID())));
        proposed.insert_or_assign("expectedRevision", Value(0));
        proposed.insert_or_assign("recipientId", protocol::MemberOrNull(*opportunity, "subjectId"));
        for (std::string_view name : {"context", "opportunityRef", "purpose"})
            proposed.insert_or_assign(std::string(name), protocol::MemberOrNull(input, name));
        const Value* project = opportunity->find("project");
        if (const Value* title = input.find("roomTitle"))
            proposed.insert_or_assign("roomTitle", *title);
        else if (const Value* named = project != nullptr && project->isAnyObject() ? project->find("title") : nullptr)
            proposed.insert_or_assign("roomTitle", *named);
        recipient = textOf(opportunity->find("subjectId"));
    } else {
        const Value contact =
            TRY(call(ctx, lease, "/v2/contacts/" + textOf(input.find("contactId")), std::nullopt));
        if (!textIs(contact.find("state"), "sent") || !textIs(contact.find(actingRole(action)), lease.scope.Owner))
            return fail("contact_work_source_changed", 409);
        // Checked before anything is stored, so that a refused accept
        // leaves no record that would hold the contact.
        TRY(relatedContact(action, contact));
        const std::string initiator = textOf(contact.find("initiatorId"));
        recipient = initiator == lease.scope.Owner ? textOf(contact.find("recipientId")) : initiator;
        proposed.insert_or_assign("contactId", protocol::MemberOrNull(contact, "contactId"));
        proposed.insert_or_assign("expectedRevision", protocol::MemberOrNull(contact, "revision"));
    }
    const std::string payloadJson = TRY(contactPayload(Value(std::move(proposed))));
    const Value payload = TRY(connectionObject(payloadJson));

    // One open operation per contact. The walk also notes what the index no
    // longer needs: records absent or finished, and preparations that
    // expired unsent (which can never be sent, so they block nothing).
    std::set<std::string, std::less<>> gone;
    std::set<std::string, std::less<>> expired;
    const int64_t now = nowMs();
    std::vector<std::string> handles;
    const auto records = TRY(indexed(ctx, lease, handles));
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string& handle = handles[i];
        if (!records[i] || contactWorkFinished(Value(*records[i]))) {
            gone.insert(handle);
            continue;
        }
        const Value stored(*records[i]);
        if (textIs(stored.find("state"), "prepared") && workInteger(stored.find("expiresAt")) <= now) {
            expired.insert(handle);
            continue;
        }
        const Value open = TRY(connectionObject(textOf(stored.find("payloadJson"))));
        if (workEqual(open.find("contactId"), payload.find("contactId")))
            return fail("contact_work_original_pending", 409);
    }

    const int64_t consentNow = std::chrono::duration_cast<std::chrono::seconds>(
                                   runtime_->connection().now().time_since_epoch())
                                   .count();
    OrderedObject record;
    const std::string handle = TRY(identityformat::RandomUUID());
    record.set("handle", Value(handle));
    record.set("subjectId", Value(lease.scope.Owner));
    record.set("owner", Value(capsuleWorkOwner(lease)));
    record.set("action", Value(action));
    record.set("state", Value("prepared"));
    record.set("title", Value(contactWorkTitle(action)));
    record.set("payloadJson", Value(payloadJson));
    record.set("payloadHash", Value(identityformat::Digest(payloadJson)));
    record.set("consentRequestId", Value(TRY(identityformat::RandomUUID())));
    record.set("visibility", Value("Private"));
    record.set("viewers", Value(Array{Value(recipient)}));
    record.set("expiresAt", Value(static_cast<long long>(now + kPreviewMs)));
    record.set("consentExpiresAt", Value(static_cast<long long>(consentNow + kConsentSeconds)));
    const Value saved(std::move(record));
    TRY(save(ctx, lease, saved));
    TRY(remember(ctx, lease, handle, gone, expired));
    return preview(ctx, lease, saved);
}

}  // namespace nimbra::native
