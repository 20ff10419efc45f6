// A prepared capsule work carried to its outcome: the check just before the
// person is asked, the one reviewed run (authorizing, consent, one send) and
// the settlement by the service's receipt, never by sending again; the status
// of one handle and the list of unsettled operations.
#include <chrono>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/work/capsule_work.h"
#include "native/work/work_contract.h"
#include "native/work/work_results.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"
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

std::string textOf(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

const Value& memberObject(const Value& object, std::string_view name) {
    static const Value none{Object{}};
    const Value* value = object.find(name);
    return value != nullptr && value->isAnyObject() ? *value : none;
}

Value withMember(const Value& record, std::string_view name, Value value) {
    auto copy = protocol::ObjectOrNone(record).value_or(Value(Object{}));
    copy.object().insert_or_assign(std::string(name), std::move(value));
    return copy;
}

std::string shortTitle(const Value& record) { return std::string(capsuleWorkTitle(textOf(record.find("action")))); }

// The payload of the record, when its text is one JSON object whose bytes
// hash to the stored digest.
Result<Value> checkedPayload(const Value& record) {
    const std::string text = textOf(record.find("payloadJson"));
    auto payload = connectionObject(text);
    if (!payload || !textIs(record.find("payloadHash"), identityformat::Digest(text)))
        return fail("capsule_work_original_changed", 409);
    return std::move(*payload);
}

}  // namespace

int64_t NativeCapsuleWork::nowMs() const {
    const auto now = now_ ? now_() : runtime_->connection().now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Result<Value> NativeCapsuleWork::Call(const Context& ctx, std::string_view tool, const Value& input) const {
    const Value normalized = TRY(workPurposeNormalize(tool, input));
    auto handle = TRY(begin(ctx));
    const Context& op = handle.operation.context();
    const nativeIdentityLease& lease = handle.lease;
    if (tool == "nimbra_capsule_work_read") return work(op, lease, normalized);
    if (tool == "nimbra_capsule_work_status") return status(op, lease, textOf(normalized.find("handle")));
    if (tool == "nimbra_capsule_work_pending") return pending(op, lease);
    if (tool == "nimbra_capsule_work_prepare") return prepare(op, lease, normalized);
    if (tool == "nimbra_capsule_work_sources") return sources(op, lease, normalized);
    if (tool == "nimbra_capsule_work_application") return originalApplication(op, lease, normalized);
    return fail("native_remote_input_invalid", 400);
}

Result<Value> NativeCapsuleWork::Preview(const Context& ctx, std::string_view handle) const {
    auto leased = TRY(begin(ctx));
    const Context& op = leased.operation.context();
    const nativeIdentityLease& lease = leased.lease;
    Value record = TRY(load(op, lease, handle, false));
    if (!textIs(record.find("state"), "prepared")) return record;
    // Asking the person about a preparation that can no longer run would
    // only end in a refusal after their choice.
    if (nowMs() >= workInteger(record.find("expiresAt"))) return fail("capsule_work_preview_expired", 409);
    const std::string text = textOf(record.find("payloadJson"));
    const Value payload = TRY(connectionObject(text));
    const std::string action = textOf(record.find("action"));
    if (action == "publish") {
        Value ordered = TRY(protocol::DecodeOrdered(text));
        const Value answer = TRY(read(op, lease, "/v2/capsules/preview", Value(Object{{"payload", std::move(ordered)}})));
        if (!isTrue(answer.find("readyForPublicPublication"))) {
            const Value* reason = answer.find("reason");
            if (!(textIs(record.find("visibility"), "Private") && textIs(reason, "capsule_publication_not_permitted"))) {
                if (reason != nullptr && reason->isString() && !reason->string().empty())
                    return fail(reason->string(), 409);
                return fail("capsule_source_unavailable", 409);
            }
        }
        return record;
    }
    Object versionBody;
    for (std::string_view name : {"capsuleId", "versionId"})
        if (const Value* value = payload.find(name)) versionBody.insert_or_assign(std::string(name), *value);
    const Value method = TRY(read(op, lease, "/v2/capsules/read", Value(std::move(versionBody))));
    const Value* version = method.find("version");
    if (version == nullptr || version->isNull()) return fail("capsule_source_unavailable", 409);
    if (action == "reference") return record;
    if (!isTrue(method.find("newApplicationAllowed"))) return fail("capsule_not_applicable", 409);
    Object caseBody;
    if (const Value* task = payload.find("taskId")) caseBody.insert_or_assign("taskId", *task);
    const Value view =
        TRY(read(op, lease, "/v2/cases/" + textOf(payload.find("caseId")) + "/read", Value(std::move(caseBody))));
    if (!workResult(view, lease.scope.Owner, action, memberObject(payload, "resultRef")))
        return fail("capsule_work_current_result_required", 409);
    return record;
}

Result<Value> NativeCapsuleWork::ExecuteReviewed(const Context& ctx, std::string_view handle,
                                                 const std::optional<ChoiceScope>& scope) {
    if (!scope) return fail("capsule_work_choice_required", 409);
    auto leased = TRY(begin(ctx));
    const Context& op = leased.operation.context();
    const nativeIdentityLease& lease = leased.lease;
    if (lease.scope != *scope) return fail("capsule_work_identity_changed", 409);
    TRY(load(op, lease, handle, false));
    // The record is read again inside the handle's slot: read before it, a
    // second execute could find the first one's send in flight ("sending")
    // and answer "unknown" instead of waiting for its outcome.
    return flights_.run(op, std::string(handle), [&]() -> Result<Value> {
        const Value record = TRY(load(op, lease, handle, false));
        const Value* state = record.find("state");
        if (textIs(state, "acknowledged")) {
            OrderedObject out;
            out.set("state", Value("acknowledged"));
            out.set("handle", Value(std::string(handle)));
            out.set("title", Value(shortTitle(record)));
            out.set("receipt", record.find("receipt") ? *record.find("receipt") : Value());
            return Value(std::move(out));
        }
        if (!textIs(state, "prepared")) return reconcile(op, lease, record);
        if (nowMs() >= workInteger(record.find("expiresAt"))) return fail("capsule_work_preview_expired", 409);
        return executeOnce(op, lease, record, *scope);
    });
}

Result<Value> NativeCapsuleWork::executeOnce(const Context& ctx, const nativeIdentityLease& lease, const Value& record,
                                             const ChoiceScope& scope) const {
    const Value payload = TRY(checkedPayload(record));
    const std::string handle = textOf(record.find("handle"));
    const Value authorizing = withMember(record, "state", Value("authorizing"));
    TRY(open());
    TRY(lease.updateAny(ctx, capsuleWorkKey(lease, handle), [&](std::optional<Value> stored) -> Result<Value> {
        if (!stored || !connectionEqual(*stored, record)) return fail("capsule_work_original_changed", 409);
        return capsuleWorkInOrder(authorizing);
    }));

    const std::string action = textOf(record.find("action"));
    Object consent{
        {"requestId", record.find("consentRequestId") ? *record.find("consentRequestId") : Value()},
        {"action", Value(action == "publish" ? "capsule.publish" : "capsule.use")},
        {"objectId", payload.find("id") ? *payload.find("id") : Value()},
        {"payloadJson", *record.find("payloadJson")},
    };
    for (std::string_view name : {"visibility", "viewers"})
        if (const Value* value = record.find(name)) consent.insert_or_assign(std::string(name), *value);

    Value current = authorizing;
    const auto sendOnce = [&]() -> Result<void> {
        TRY(runtime_->AuthorizeReviewed(ctx, Value(std::move(consent)), scope));
        TRY(check(ctx, lease));
        current = withMember(record, "state", Value("sending"));
        TRY(save(ctx, lease, current));
        const Object body{{"consentId", *record.find("consentRequestId")}, {"payloadJson", *record.find("payloadJson")}};
        TRY(read(ctx, lease, action == "publish" ? "/v2/capsules/events" : "/v2/capsules/uses", Value(body)));
        return {};
    };
    auto sent = sendOnce();
    if (sent) return reconcile(ctx, lease, current);
    TRY(check(ctx, lease));
    const Value unknown = withMember(record, "state", Value("unknown"));
    TRY(save(ctx, lease, unknown));
    auto settled = reconcile(ctx, lease, unknown);
    if (settled) return settled;
    return std::unexpected(sent.error());
}

Result<Value> NativeCapsuleWork::reconcile(const Context& ctx, const nativeIdentityLease& lease,
                                           const Value& record) const {
    const Value payload = TRY(checkedPayload(record));
    const Object query{
        {"type", Value(textIs(record.find("action"), "publish") ? "publication" : "use")},
        {"operationId", payload.find("id") ? *payload.find("id") : Value()},
        {"payloadHash", *record.find("payloadHash")},
    };
    const Value receipt = TRY(read(ctx, lease, "/v2/capsules/receipt", Value(query)));
    const std::string state = textOf(receipt.find("state"));
    if (state == "acknowledged") {
        Value settled = withMember(record, "state", Value("acknowledged"));
        settled.object().insert_or_assign("receipt", receipt);
        TRY(save(ctx, lease, settled));
    }
    OrderedObject out;
    out.set("state", receipt.find("state") && state != "absent" ? *receipt.find("state") : Value("unknown"));
    out.set("handle", record.find("handle") ? *record.find("handle") : Value(""));
    out.set("title", Value(shortTitle(record)));
    out.set("receipt", receipt);
    out.set("currentReadPermissionConfirmed", Value(false));
    return Value(std::move(out));
}

Result<Value> NativeCapsuleWork::status(const Context& ctx, const nativeIdentityLease& lease,
                                        std::string_view handle) const {
    const Value record = TRY(load(ctx, lease, handle, true));
    if (!textIs(record.find("state"), "prepared")) return reconcile(ctx, lease, record);
    OrderedObject out;
    out.set("state", Value("prepared"));
    out.set("handle", Value(std::string(handle)));
    out.set("title", Value(shortTitle(record)));
    return Value(std::move(out));
}

Result<Value> NativeCapsuleWork::pending(const Context& ctx, const nativeIdentityLease& lease) const {
    TRY(open());
    const auto index = TRY(lease.readAny(ctx, capsuleWorkKey(lease, "index")));
    std::vector<Value> entries;
    std::vector<std::string> keys;
    if (index && index->isArray())
        for (const Value& entry : index->array()) {
            entries.push_back(entry);
            keys.push_back(capsuleWorkKey(lease, entry.isString() ? entry.string() : std::string()));
        }
    const auto records = TRY(lease.readAll(ctx, keys));
    Array items;
    const int64_t now = nowMs();
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!records[i]) continue;
        const Value record(*records[i]);
        const Value* state = record.find("state");
        if (textIs(state, "acknowledged")) continue;
        if (textIs(state, "prepared") && now >= workInteger(record.find("expiresAt"))) continue;
        OrderedObject item;
        item.set("handle", entries[i]);
        item.set("action", record.find("action") ? *record.find("action") : Value());
        item.set("state", state ? *state : Value());
        item.set("title", Value(shortTitle(record)));
        items.emplace_back(std::move(item));
    }
    TRY(open());
    OrderedObject out;
    out.set("items", Value(std::move(items)));
    return Value(std::move(out));
}

}  // namespace nimbra::native
