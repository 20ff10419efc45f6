// Cloud copies of personal summaries: the view check, pull, resolve, the
// cloud delete and the binding refresh, all through the operation's lease.
#include "native/personal/personal_summary_cloud.h"

#include <chrono>
#include <cmath>

#include "identityformat/control_values.h"
#include "jstext/jstext.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_work_prepare.h"
#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr double kMaxSafe = 9007199254740991.0;

Result<void> mismatch() {
    return fail("summary_cloud_response_mismatch", 409);
}

bool uuidText(const Value* value) {
    return value != nullptr && value->isString() && identityformat::controlUUID(*value);
}

bool isTrue(const Value* value) {
    return value != nullptr && value->isBool() && value->asBool();
}

bool absentOrNull(const Value* value) {
    return value == nullptr || value->isNull();
}

// Sets a member of a plain or ordered object.
void setMember(Value& object, const std::string& name, Value value) {
    if (object.isOrdered())
        object.ordered().set(name, std::move(value));
    else if (object.isObject())
        object.object().insert_or_assign(name, std::move(value));
}

void eraseMember(Value& object, std::string_view name) {
    if (object.isOrdered())
        object.ordered().erase(name);
    else if (object.isObject())
        object.object().erase(std::string(name));
}

Value* summaryRecord(Value& state, std::string_view summaryId) {
    Value* summaries = state.find("summaries");
    if (summaries == nullptr || !summaries->isAnyObject()) return nullptr;
    Value* record = summaries->find(summaryId);
    return record != nullptr && record->isAnyObject() ? record : nullptr;
}

const Value* summaryRecord(const Value& state, std::string_view summaryId) {
    return summaryRecord(const_cast<Value&>(state), summaryId);
}

void putSummary(Value& state, const std::string& summaryId, Value record) {
    Value* summaries = state.find("summaries");
    if (summaries == nullptr || !summaries->isAnyObject()) {
        setMember(state, "summaries", Value(Object{}));
        summaries = state.find("summaries");
    }
    setMember(*summaries, summaryId, std::move(record));
}

const Array& queueOf(const Value& state) {
    static const Array empty;
    const Value* queue = state.find("queue");
    return queue != nullptr && queue->isArray() ? queue->array() : empty;
}

void appendQueue(Value& state, Value entry) {
    Value* queue = state.find("queue");
    if (queue == nullptr || !queue->isArray()) {
        setMember(state, "queue", Value(Array{}));
        queue = state.find("queue");
    }
    queue->array().push_back(std::move(entry));
}

bool hasEntryOf(const Value& state, std::string_view summaryId) {
    for (const Value& entry : queueOf(state))
        if (psTextIs(psMember(&entry, "summaryId"), summaryId)) return true;
    return false;
}

// The instant of an RFC 3339 text as Unix seconds with a millisecond
// fraction; null for anything else.
Value cloudSeconds(const Value* time) {
    auto instant = uploadTime(time);
    if (!instant) return Value();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
    return Value(static_cast<double>(ms) / 1000.0);
}

// Whole Unix seconds of the connection's clock.
int64_t nowSeconds(const personalSummaryLease& lease) {
    const auto now = lease.host->runtime().connection().now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

const std::string& bindingEndpoint(const personalSummaryLease& lease) {
    return lease.connection->Endpoint;
}

// One version of a view: its members against the view's, its state and its
// content for that state.
Result<void> checkVersion(const Value& version, const Value& view) {
    if (!version.isAnyObject()) return mismatch();
    const Value* summaryId = version.find("summaryId");
    if (summaryId == nullptr || !(*summaryId == *view.find("summaryId"))) return mismatch();
    if (const Value* roomId = version.find("roomId"); !absentOrNull(roomId)) {
        const Value* viewRoom = view.find("roomId");
        if (viewRoom == nullptr || !(*roomId == *viewRoom)) return mismatch();
    }
    if (!uuidText(version.find("versionId")) || !psSafeInteger(version.find("revision"))) return mismatch();
    const std::string* state = version.findString("state");
    if (state == nullptr) return mismatch();
    const Value* content = version.find("content");
    if (*state == "current" || *state == "conflict") {
        if (content == nullptr || !psContent(*content)) return mismatch();
    } else if (*state == "expired" || *state == "deleted" || *state == "superseded") {
        if (content == nullptr || !content->isAnyObject() ||
            (content->isObject() ? !content->object().empty() : !content->ordered().empty()))
            return mismatch();
    } else {
        return mismatch();
    }
    return {};
}

}  // namespace

bool psSafeInteger(const Value& value) {
    if (!value.isNumber()) return false;
    const std::string& text = value.number().text;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) return false;
    return std::isfinite(d) && d >= 0 && d <= kMaxSafe && std::trunc(d) == d;
}

bool psSafeInteger(const Value* value) {
    return value != nullptr && psSafeInteger(*value);
}

Result<void> psCloudView(const Value& view, std::string_view summaryId) {
    if (!view.isAnyObject()) return mismatch();
    const Value* id = view.find("summaryId");
    if (!uuidText(id) || id->string() != summaryId) return mismatch();
    if (!psSafeInteger(view.find("revision")) || !psTextIs(view.find("audience"), "owner-only")) return mismatch();
    const Value* shared = view.find("sharedToRoom");
    if (shared == nullptr || !shared->isBool() || shared->asBool()) return mismatch();
    const Value* conflicts = view.find("conflicts");
    const Value* current = view.find("current");
    if (conflicts == nullptr || !conflicts->isArray() || current == nullptr ||
        !(current->isNull() || current->isAnyObject()))
        return mismatch();
    const Value* roomId = view.find("roomId");
    if (!current->isNull() || !conflicts->array().empty()) {
        if (!uuidText(roomId)) return mismatch();
    } else if (!absentOrNull(roomId) && !uuidText(roomId)) {
        return mismatch();
    }
    for (const Value& version : conflicts->array()) TRY(checkVersion(version, view));
    if (!current->isNull()) TRY(checkVersion(*current, view));
    for (const Value& version : conflicts->array())
        if (!psTextIs(version.find("state"), "conflict")) return mismatch();
    if (!current->isNull() && psTextIs(current->find("state"), "conflict")) return mismatch();
    return {};
}

Result<Value> psPull(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId) {
    const Value first = TRY(lease.read(ctx));
    if (!lease.connection) return fail("matching_binding_required", 409);
    const std::string endpoint = bindingEndpoint(lease);
    const Value* before = summaryRecord(first, summaryId);
    const int64_t expected = before ? protocol::TruncatedInteger(psMember(before, "localRevision")) : 0;
    if (before && !psTextIs(before->find("endpoint"), endpoint)) return fail("summary_target_mismatch", 409);

    Value view = TRY(lease.call(ctx, "get", Value(Object{{"summaryId", Value(summaryId)}})));
    TRY(psCloudView(view, summaryId));
    const Value* current = view.find("current");
    const Value* content = psMember(current, "content");
    if (absentOrNull(psMember(content, "fragments"))) return view;
    if (isTrue(psMember(current, "sourcesTemporarilyUnavailable"))) return view;
    for (const Value& version : view.find("conflicts")->array())
        if (isTrue(psMember(&version, "sourcesTemporarilyUnavailable"))) return view;
    const Value checked = TRY(psContent(*content));

    const int64_t now = nowSeconds(lease);
    const std::string id(summaryId);
    TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        Value* record = summaryRecord(state, id);
        if (protocol::TruncatedInteger(psMember(record, "localRevision")) != expected) return fail("local_summary_conflict", 409);
        const Value* roomId = view.find("roomId");
        if (record) {
            const Value* localRoom = record->find("roomId");
            if (roomId == nullptr || localRoom == nullptr || !(*roomId == *localRoom) ||
                !psTextIs(record->find("endpoint"), endpoint))
                return fail("summary_room_conflict", 409);
            const Value* localContent = record->find("content");
            const bool changed = hasEntryOf(state, id) || localContent == nullptr || !jstext::SameJSON(*localContent, checked) ||
                                 psTextIs(record->find("syncState"), "local") ||
                                 psTextIs(record->find("syncState"), "conflict");
            if (changed) {
                setMember(*record, "remoteCurrent", jstext::ScriptCopy(*current));
                setMember(*record, "conflicts", jstext::ScriptCopy(*view.find("conflicts")));
                setMember(*record, "cloudRevision", *view.find("revision"));
                setMember(*record, "syncState", Value("conflict"));
                return {};
            }
        }
        Value createdAt = record ? (record->find("createdAt") ? *record->find("createdAt") : Value())
                                 : cloudSeconds(psMember(current, "updatedAt"));
        Object taken;
        taken.insert_or_assign("summaryId", Value(id));
        taken.insert_or_assign("roomId", roomId ? *roomId : Value());
        taken.insert_or_assign("endpoint", Value(endpoint));
        taken.insert_or_assign("content", jstext::ScriptCopy(checked));
        taken.insert_or_assign("createdAt", std::move(createdAt));
        taken.insert_or_assign("updatedAt", Value(now));
        taken.insert_or_assign("localRevision", Value(expected + 1));
        taken.insert_or_assign("cloudRevision", *view.find("revision"));
        taken.insert_or_assign("syncState", Value("synced"));
        taken.insert_or_assign("conflicts", jstext::ScriptCopy(*view.find("conflicts")));
        putSummary(state, id, Value(std::move(taken)));
        return {};
    }));
    TRY(lease.check(ctx, true));
    return view;
}

Result<Value> psResolve(const Context& ctx, personalSummaryLease& lease, const Value& input,
                        const std::optional<ChoiceScope>& scope) {
    if (!scope || *scope != lease.scope) return fail("summary_resolution_choice_required", 409);
    const Value* given = input.find("content");
    const Value checked = TRY(psContent(given ? *given : Value()));
    const std::string* found = input.findString("summaryId");
    const std::string id = found ? *found : std::string();
    const int64_t expected = protocol::TruncatedInteger(input.find("expectedLocalRevision"));
    const int64_t now = nowSeconds(lease);

    Value state = TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        Value* record = summaryRecord(state, id);
        if (record == nullptr) return fail("summary_missing", 409);
        if (protocol::TruncatedInteger(record->find("localRevision")) != expected) return fail("local_summary_conflict", 409);
        for (const Value& entry : queueOf(state))
            if (psTextIs(psMember(&entry, "summaryId"), id) &&
                (psTextIs(psMember(&entry, "state"), "unknown") || psTextIs(psMember(&entry, "state"), "sending")))
                return fail("summary_original_receipt_required", 409);
        Array resolves;
        if (const Value* conflicts = record->find("conflicts"); conflicts && conflicts->isArray())
            for (const Value& version : conflicts->array()) {
                const Value* versionId = psMember(&version, "versionId");
                resolves.push_back(versionId ? *versionId : Value());
            }
        Value merged = jstext::ScriptCopy(*record);
        setMember(merged, "content", jstext::ScriptCopy(checked));
        setMember(merged, "localRevision", Value(protocol::TruncatedInteger(record->find("localRevision")) + 1));
        setMember(merged, "updatedAt", Value(now));
        setMember(merged, "syncState", Value("local"));
        setMember(merged, "conflicts", Value(Array{}));
        eraseMember(merged, "remoteCurrent");
        eraseMember(merged, "sourceInvalidated");
        psFilterQueue(state, [&](const Value& entry) { return !psTextIs(psMember(&entry, "summaryId"), id); });
        const Value* preference = state.find("preference");
        if (preference && psAllowed(*preference, merged)) {
            Value entry = TRY(lease.host->queueRecord(merged));
            setMember(entry, "resolveVersionIds", Value(std::move(resolves)));
            appendQueue(state, std::move(entry));
            setMember(merged, "syncState", Value("queued"));
        }
        putSummary(state, id, std::move(merged));
        return {};
    }));
    const Value* written = summaryRecord(state, id);
    return written ? jstext::ScriptCopy(*written) : Value();
}

Result<Value> psDeleteCloud(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId,
                            const std::optional<ChoiceScope>& scope) {
    if (!scope || *scope != lease.scope) return fail("summary_delete_choice_required", 409);
    const Value state = TRY(lease.read(ctx));
    if (!lease.connection || !psTextIs(psMember(state.find("preference"), "endpoint"), bindingEndpoint(lease)))
        return fail("matching_binding_required", 409);
    const Value got = TRY(lease.call(ctx, "get", Value(Object{{"summaryId", Value(summaryId)}})));
    const Value* revision = got.find("revision");
    Value answer = TRY(lease.call(
        ctx, "delete",
        Value(Object{{"summaryId", Value(summaryId)}, {"expectedRevision", revision ? *revision : Value()}})));

    const std::string id(summaryId);
    const int64_t deletedRevision = protocol::TruncatedInteger(revision) + 1;
    TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        Array kept;
        for (const Value& entry : queueOf(state)) {
            if (!psTextIs(psMember(&entry, "summaryId"), id)) {
                kept.push_back(entry);
                continue;
            }
            if (!psTextIs(psMember(&entry, "state"), "sending") && !psTextIs(psMember(&entry, "state"), "unknown"))
                continue;
            Value receipt = entry;
            setMember(receipt, "receiptOnly", Value(true));
            eraseMember(receipt, "content");
            eraseMember(receipt, "resolveVersionIds");
            kept.push_back(std::move(receipt));
        }
        setMember(state, "queue", Value(std::move(kept)));
        if (Value* record = summaryRecord(state, id)) {
            setMember(*record, "syncState", Value("cloud-deleted"));
            setMember(*record, "cloudRevision", Value(deletedRevision));
        }
        return {};
    }));
    TRY(lease.check(ctx, true));
    return answer;
}

Result<Value> psOnBinding(const Context& ctx, personalSummaryLease& lease) {
    const Value first = TRY(lease.read(ctx));
    if (!lease.connection) return Value(Object{{"state", Value("local")}});
    const std::string endpoint = bindingEndpoint(lease);
    const Value* preference = first.find("preference");
    if (psTextIs(psMember(preference, "state"), "declined") && absentOrNull(psMember(preference, "endpoint"))) {
        TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
            Value* current = state.find("preference");
            if (current == nullptr || !current->isAnyObject() || !psTextIs(current->find("state"), "declined") ||
                !absentOrNull(current->find("endpoint")))
                return {};
            setMember(*current, "endpoint", Value(endpoint));
            setMember(*current, "needsPreferenceSync", Value(true));
            return {};
        }));
    }
    if (!psTextIs(psMember(preference, "state"), "unset")) return lease.host->synchronize(ctx, lease);

    const Value stored = TRY(lease.call(ctx, "preferences/read", Value(Object{})));
    if (protocol::TruncatedInteger(stored.find("revision")) == 0)
        return Value(Object{{"state", Value("unset")}, {"promptNeeded", Value(true)}});

    const bool enabled = isTrue(stored.find("enabled"));
    Object adopted;
    adopted.insert_or_assign("state", Value(enabled ? "enabled" : "declined"));
    adopted.insert_or_assign("endpoint", Value(endpoint));
    const Value* roomIds = stored.find("roomIds");
    adopted.insert_or_assign("roomIds", roomIds ? jstext::ScriptCopy(*roomIds) : Value());
    const Value* includeExisting = stored.find("includeExisting");
    adopted.insert_or_assign("includeExisting", includeExisting ? *includeExisting : Value());
    adopted.insert_or_assign("selectedAt", cloudSeconds(stored.find("enabledSince")));
    const Value* revision = stored.find("revision");
    adopted.insert_or_assign("cloudRevision", revision ? *revision : Value());
    adopted.insert_or_assign("needsPreferenceSync", Value(false));
    const Value choice(std::move(adopted));

    TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        if (!psTextIs(psMember(state.find("preference"), "state"), "unset")) return {};
        setMember(state, "preference", choice);
        if (!enabled) return {};
        for (const Value* record : psSummaryRecords(state, lease.order)) {
            const std::string* id = record->findString("summaryId");
            if (!psTextIs(record->find("syncState"), "local") || !psAllowed(choice, *record)) continue;
            if (hasEntryOf(state, id ? *id : std::string())) continue;
            appendQueue(state, TRY(lease.host->queueRecord(*record)));
        }
        return {};
    }));
    return lease.host->status(ctx, lease);
}

}  // namespace nimbra::native
