// The identity group journal: every proof this identity is about to sign is
// written with its exact bytes before it is signed, and kept until the
// service acknowledges it or closes its operation. Rows are replaced only by
// compare-and-swap on the whole row, so two writers never both replace one
// revision.
#include <algorithm>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/identity/identity_groups.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::size_t kReceipts = 50;

std::string text(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found && found->isString() ? found->string() : std::string();
}

bool truthy(const Value& object, std::string_view name) {
    const Value* found = object.isAnyObject() ? object.find(name) : nullptr;
    return found && found->isBool() && found->asBool();
}

Array without(const Array& rows, std::string_view proofId) {
    Array kept;
    for (const Value& row : rows)
        if (text(row, "proofId") != proofId) kept.push_back(row);
    return kept;
}

}  // namespace

std::string groupJournal::key() const {
    const std::string& endpoint = lease.scope.Endpoint;
    const std::string& owner = lease.scope.Owner;
    return "native-identity-group:" + endpoint + ":" + owner + ":identity-group-v2:" + endpoint + ":" + owner;
}

Result<Object> groupJournal::read(const Context& ctx) const {
    auto record = TRY(lease.read(ctx, key()));
    Object lists = record ? std::move(*record) : Object{};
    for (std::string_view name : {"pending", "originals", "receipts"}) {
        if (!lists.contains(name)) {
            lists.insert_or_assign(std::string(name), Value(Array{}));
        } else if (!lists.at(std::string(name)).isArray()) {
            return fail("identity_group_original_changed", 409);
        }
    }
    return lists;
}

Result<void> groupJournal::update(
    const Context& ctx, const std::function<Result<void>(Array&, Array&, Array&)>& change) const {
    return lease.update(ctx, key(), [&](std::optional<Object> current) -> Result<Object> {
        Object lists = current ? std::move(*current) : Object{};
        for (std::string_view name : {"pending", "originals", "receipts"}) {
            if (!lists.contains(name)) lists.insert_or_assign(std::string(name), Value(Array{}));
            if (!lists.at(std::string(name)).isArray()) return fail("identity_group_original_changed", 409);
        }
        TRY(change(lists.at("pending").array(), lists.at("originals").array(), lists.at("receipts").array()));
        return lists;
    });
}

Result<Value> groupJournal::find(const Context& ctx, std::string_view proofId, bool withOriginals) const {
    const Object lists = TRY(read(ctx));
    for (const Value& row : lists.at("pending").array())
        if (text(row, "proofId") == proofId) return row;
    if (withOriginals)
        for (const Value& row : lists.at("originals").array())
            if (text(row, "proofId") == proofId) return row;
    return fail("identity_group_local_operation_unavailable", 409);
}

Result<std::pair<Value, Value>> groupJournal::exact(const Value& row) const {
    const std::string payload = text(row, "payloadJson"), proofText = text(row, "proofJson");
    auto intent = identitygroups::parse("identityGroupIntentSchema", payload);
    auto proof = identitygroups::parse("identityGroupProofSchema", proofText);
    if (!intent || !proof) return fail("identity_group_original_changed", 409);
    const bool same =
        text(*intent, "endpoint") == lease.scope.Endpoint && text(*proof, "endpoint") == lease.scope.Endpoint &&
        text(*proof, "subjectId") == lease.scope.Owner && text(row, "operationId") == text(*intent, "operationId") &&
        text(row, "groupId") == text(*intent, "groupId") &&
        text(*intent, "operationId") == text(*proof, "operationId") &&
        text(*intent, "groupId") == text(*proof, "groupId") && text(row, "proofId") == text(*proof, "id") &&
        text(row, "payloadHash") == text(*proof, "payloadHash") &&
        groupInt(proof->find("expiresAt")) == groupInt(intent->find("expiresAt")) &&
        identityformat::Digest(payload) == text(row, "payloadHash");
    if (!same) return fail("identity_group_original_changed", 409);
    return std::pair{std::move(*intent), std::move(*proof)};
}

Result<void> groupJournal::journal(const Context& ctx, const Value& row, const std::optional<Value>& renewal) const {
    return update(ctx, [&](Array& pending, Array& originals, Array&) -> Result<void> {
        const std::string operation = text(row, "operationId"), proofId = text(row, "proofId");
        auto previous = std::find_if(pending.begin(), pending.end(),
                                     [&](const Value& r) { return text(r, "operationId") == operation; });
        if (!renewal && previous != pending.end()) return fail("identity_group_operation_pending", 409);
        if (renewal && (previous == pending.end() || !connectionEqual(*previous, *renewal)))
            return fail("identity_group_operation_changed", 409);
        for (const Value& original : originals)
            if (text(original, "proofId") == proofId) return fail("identity_group_operation_changed", 409);
        if (renewal) {
            Value superseded = *previous;
            superseded.object().insert_or_assign("supersededBy", Value(proofId));
            pending = without(pending, text(*renewal, "proofId"));
            originals.insert(originals.begin(), std::move(superseded));
        }
        pending.push_back(row);
        return {};
    });
}

Result<Value> groupJournal::replace(const Context& ctx, const Value& row, const Object& change) const {
    Value next = row;
    for (const auto& [name, value] : change) next.object().insert_or_assign(name, value);
    next.object().insert_or_assign("journalRevision", Value(groupInt(row.find("journalRevision")) + 1));
    const bool stopping = change.contains("state") && change.at("state").isString() &&
                          change.at("state").string() == "stopped-local";
    TRY(update(ctx, [&](Array& pending, Array&, Array&) -> Result<void> {
        for (Value& stored : pending) {
            if (text(stored, "proofId") != text(row, "proofId")) continue;
            if (!connectionEqual(stored, row)) return fail("identity_group_operation_changed", 409);
            if (text(stored, "state") == "stopped-local" && !stopping)
                return fail("identity_group_local_retry_stopped", 409);
            stored = next;
            return {};
        }
        return fail("identity_group_operation_changed", 409);
    }));
    return next;
}

Value groupJournal::locator(const Value& row) const {
    return Value(Object{{"endpoint", lease.scope.Endpoint},
                        {"ownerId", lease.scope.Owner},
                        {"operationId", text(row, "operationId")},
                        {"groupId", text(row, "groupId")},
                        {"proofId", text(row, "proofId")},
                        {"payloadHash", text(row, "payloadHash")}});
}

Result<Value> groupJournal::status(const Value& row, const Value& answer) const {
    if (!answer.isObject() || text(answer, "operationId") != text(row, "operationId"))
        return fail("identity_group_receipt_mismatch", 409);
    const std::string state = text(answer, "state");
    if (state != "absent" &&
        (text(answer, "groupId") != text(row, "groupId") || text(answer, "payloadHash") != text(row, "payloadHash")))
        return fail("identity_group_receipt_mismatch", 409);
    const std::string proofId = text(row, "proofId");
    bool acknowledged = false;
    if (const Value* ids = answer.find("acknowledgedProofIds"); ids && ids->isArray()) {
        for (const Value& id : ids->array()) acknowledged = acknowledged || (id.isString() && id.string() == proofId);
    } else if (const Value* approvals = answer.find("approvals"); approvals && approvals->isArray()) {
        for (const Value& approval : approvals->array())
            acknowledged = acknowledged ||
                           (text(approval, "id") == proofId && text(approval, "subjectId") == lease.scope.Owner);
    }
    const bool closed = state == "committed" || state == "declined" || state == "cancelled" || state == "conflict" ||
                        state == "expired";
    Value out = answer;
    out.object().insert_or_assign("locator", locator(row));
    out.object().insert_or_assign("operationState", answer.find("state") ? *answer.find("state") : Value());
    out.object().insert_or_assign("ownApprovalAcknowledged", Value(acknowledged));
    out.object().insert_or_assign("operationClosed", Value(closed));
    out.object().insert_or_assign("serverCancellationConfirmed", Value(state == "cancelled"));
    return out;
}

Result<Value> groupJournal::settle(const Context& ctx, const Value& row, const Value& status) const {
    const bool acknowledged = truthy(status, "ownApprovalAcknowledged");
    if (!acknowledged && !truthy(status, "operationClosed")) return status;
    const Value wanted = locator(row);
    TRY(update(ctx, [&](Array& pending, Array& originals, Array& receipts) -> Result<void> {
        auto found = std::find_if(pending.begin(), pending.end(),
                                  [&](const Value& r) { return connectionEqual(locator(r), wanted); });
        if (found == pending.end()) return {};
        Value settled = *found;
        const std::string proofId = text(settled, "proofId");
        settled.object().insert_or_assign("receipt", status);
        if (text(settled, "state") != "stopped-local")
            settled.object().insert_or_assign("state", Value(acknowledged ? "acknowledged" : "operation-closed"));
        pending = without(pending, proofId);
        originals = without(originals, proofId);
        originals.insert(originals.begin(), std::move(settled));
        Value entry = wanted;
        entry.object().insert_or_assign("result", status);
        receipts = without(receipts, proofId);
        receipts.insert(receipts.begin(), std::move(entry));
        if (receipts.size() > kReceipts) receipts.resize(kReceipts);
        return {};
    }));
    return status;
}

Result<Value> groupJournal::reconcile(const Context& ctx, const Value& row) const {
    TRY(exact(row));
    auto answer = TRY(lease.call(
        ctx, "/v2/identity-groups/receipt",
        Value(Object{{"operationId", text(row, "operationId")}, {"payloadHash", text(row, "payloadHash")}}), false));
    const Value current = TRY(status(row, answer));
    return settle(ctx, row, current);
}

bool groupBusinessRejected(const fault::Error& error) {
    auto http = connectionHTTPFailure(error);
    if (!http || http->Outcome != kOutcomeRejected || http->Status < 400 || http->Status > 499 || http->Status == 401 ||
        http->Status == 408 || http->Status == 429)
        return false;
    static constexpr std::string_view kRetryable[] = {
        "unauthorized",         "binding_revoked",           "binding_unavailable",
        "invalid_session",      "session_expired",           "access_denied",
        "connection_required",  "browser_origin_not_enabled", "browser_preflight_denied",
        "identity_group_control_changed", "identity_control_stale"};
    return std::find(std::begin(kRetryable), std::end(kRetryable), http->Code) == std::end(kRetryable);
}

Result<Value> groupJournal::send(const Context& ctx, const Value& row) const {
    TRY(exact(row));
    const Value sent = TRY(replace(ctx, row, Object{{"attempted", true}}));
    auto answer = lease.call(ctx, "/v2/identity-groups/submit",
                             Value(Object{{"payloadJson", text(sent, "payloadJson")},
                                          {"proofJson", text(sent, "proofJson")},
                                          {"signature", text(sent, "signature")}}),
                             false);
    if (!answer) {
        const fault::Error failure = answer.error();
        if (groupBusinessRejected(failure)) {
            auto http = connectionHTTPFailure(failure);
            TRY(replace(ctx, sent,
                        Object{{"blockedReason", "business-declined"},
                               {"businessFailure", Value(Object{{"code", http->Code}, {"status", http->Status}})}}));
        }
        return std::unexpected(failure);
    }
    const Value current = TRY(status(sent, *answer));
    if (!truthy(current, "ownApprovalAcknowledged") && !truthy(current, "operationClosed"))
        return fail("identity_group_receipt_mismatch", 409);
    return settle(ctx, sent, current);
}

}  // namespace nimbra::native
