// The watch record and the local lifecycle of a watch: reading and writing
// the record, start, halt with the grant's revocation, resume and status.
#include "native/watch/watch_local.h"

#include <algorithm>

#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/store/sqlite.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

protocol::Object& watchRecord::watches() {
    return top.find("watches")->second.object();
}

const protocol::Object& watchRecord::watches() const {
    return top.find("watches")->second.object();
}

protocol::Object* watchRecord::entry(std::string_view id) {
    auto found = watches().find(id);
    if (found == watches().end() || !found->second.isObject()) return nullptr;
    return &found->second.object();
}

std::string nativeWatchRecordKey(std::string_view endpoint, std::string_view owner) {
    return "native-watch:" + std::string(endpoint) + ":" + std::string(owner);
}

Value nativeWatchBindingLease(const nativeIdentityLease& lease) {
    return Value(Object{{"subjectId", Value(lease.scope.Owner)},
                        {"endpoint", Value(lease.scope.Endpoint)},
                        {"bindingId", Value(lease.connection.bindingID)},
                        {"generation", Value(static_cast<unsigned long long>(lease.connection.generation))}});
}

std::string watchString(const Object& object, std::string_view name) {
    const std::string* text = watchText(object, name);
    return text ? *text : std::string();
}

const std::string* watchText(const Object& object, std::string_view name) {
    auto found = object.find(name);
    return found != object.end() && found->second.isString() ? &found->second.string() : nullptr;
}

std::string watchTextOr(const Value* object, std::string_view name) {
    const std::string* text = object ? object->findString(name) : nullptr;
    return text ? *text : std::string();
}

int64_t watchInteger(const Object& object, std::string_view name) {
    auto found = object.find(name);
    return found == object.end() ? 0 : integer(found->second);
}

const Object* watchObjectMember(const Object& object, std::string_view name) {
    auto found = object.find(name);
    return found != object.end() && found->second.isObject() ? &found->second.object() : nullptr;
}

namespace {

// Reads the record file inside a held lock: the default for an absent file or
// null, else one object whose watches is an object.
Result<watchRecord> readRecordWithin(const std::string& directory, std::string_view key) {
    watchRecord record;
    auto text = TRY(readFileLimited(connectionRecordPath(directory, key), 8 * 1024 * 1024));
    if (text && text->size() > 8 * 1024 * 1024) return fail("native_record_invalid", 409);
    std::string_view body = text ? std::string_view(*text) : std::string_view();
    const auto first = body.find_first_not_of(" \t\r\n");
    const bool empty = !text || (first != std::string_view::npos && body.substr(first).starts_with("null") &&
                                 body.find_first_not_of(" \t\r\n", first + 4) == std::string_view::npos);
    if (empty) {
        record.top.insert_or_assign("version", Value(1));
        record.top.insert_or_assign("watches", Value(Object{}));
        return record;
    }
    if (!protocol::Valid(body)) return fail("native_record_invalid", 409);
    record.top = TRY(connectionObject(body)).object();
    auto watches = record.top.find("watches");
    if (watches == record.top.end() || !watches->second.isObject()) return fail("native_record_invalid", 409);
    auto ordered = protocol::DecodeOrdered(body);
    if (ordered && ordered->isOrdered())
        if (const Value* members = ordered->find("watches"); members && members->isOrdered())
            record.order = members->ordered().keys();
    return record;
}

// The record with watches in the given order, then ids new to it in byte order.
Result<void> writeRecordWithin(const std::string& directory, std::string_view key, watchRecord& record) {
    auto found = record.top.find("watches");
    if (found == record.top.end() || !found->second.isObject()) return fail("native_record_invalid", 409);
    const Object& watches = found->second.object();
    std::vector<std::string> order;
    for (const auto& id : record.order)
        if (watches.contains(id)) order.push_back(id);
    std::vector<std::string> fresh;
    for (const auto& [id, entry] : watches)
        if (std::find(order.begin(), order.end(), id) == order.end()) fresh.push_back(id);
    std::sort(fresh.begin(), fresh.end());
    order.insert(order.end(), fresh.begin(), fresh.end());
    protocol::OrderedObject members;
    for (const auto& id : order) members.set(id, watches.find(id)->second);
    protocol::OrderedObject top;
    for (const auto& [name, value] : record.top)
        top.set(name, name == "watches" ? Value(members) : value);
    TRY(uploadNativeRecordWithin(directory, key, Value(std::move(top))));
    record.order = std::move(order);
    return {};
}

Value halted(std::string_view id, std::string_view finalState, const Object& authorization) {
    const std::string* state = watchText(authorization, "state");
    const bool revoked = state && *state == "revoked";
    return Value(Object{{"id", Value(id)},
                        {"state", Value(finalState)},
                        {"furtherNimbraChecks", Value(false)},
                        {"externalModelCancellation", Value("host-must-confirm")},
                        {"remoteGrantRevoked", Value(revoked)},
                        {"authorizationState", state ? Value(*state) : Value()},
                        {"retryStopRequired", Value(!revoked)}});
}

bool choiceMatches(const std::optional<ChoiceScope>& scope, const nativeIdentityLease& lease) {
    return scope && *scope == lease.scope;
}

}  // namespace

NativeWatch::NativeWatch(Runtime* runtime, std::string instanceID)
    : runtime_(runtime), instanceID_(std::move(instanceID)) {}

int64_t NativeWatch::now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(runtime_->connection().now().time_since_epoch()).count();
}

Result<watchRecord> NativeWatch::state(const Context& ctx, const nativeIdentityLease& lease,
                                       const change& apply) const {
    TRY(lease.check(ctx));
    const Store& store = runtime_->store();
    const std::string key = nativeWatchRecordKey(lease.scope.Endpoint, lease.scope.Owner);
    watchRecord record;
    TRY(store.With(ctx, apply ? Access::Write : Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        record = TRY(readRecordWithin(directory, key));
        if (!apply) return {};
        TRY(apply(record));
        return writeRecordWithin(directory, key, record);
    }));
    TRY(lease.check(ctx));
    return record;
}

Result<watchRecord> NativeWatch::readLocal(const Context& ctx, const ChoiceScope& scope) const {
    const Store& store = runtime_->store();
    watchRecord record;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        record = TRY(readRecordWithin(directory, nativeWatchRecordKey(scope.Endpoint, scope.Owner)));
        return {};
    }));
    return record;
}

Result<std::optional<Object>> NativeWatch::row(const Context& ctx, const nativeIdentityLease& lease,
                                               std::string_view id) const {
    auto record = TRY(state(ctx, lease, nullptr));
    if (Object* entry = record.entry(id)) return std::optional<Object>(*entry);
    return std::optional<Object>();
}

Result<Value> NativeWatch::Status(const Context& ctx, const nativeIdentityLease& lease, std::string_view id) const {
    auto record = TRY(state(ctx, lease, nullptr));
    return projectStatus(record, id);
}

Value NativeWatch::projectStatus(const watchRecord& record, std::string_view id) const {
    const int64_t at = now();
    std::vector<std::string> ids;
    if (!id.empty()) {
        ids.emplace_back(id);
    } else {
        ids = record.order;
        for (const auto& [name, entry] : record.watches())
            if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(name);
    }
    Array items;
    for (const auto& name : ids) {
        auto found = record.watches().find(name);
        if (found == record.watches().end() || !found->second.isObject()) continue;
        Object item = found->second.object();
        const Object* checkLease = watchObjectMember(item, "lease");
        const bool checking =
            checkLease && watchString(*checkLease, "owner") == instanceID_ && at < watchInteger(*checkLease, "until");
        item.erase("lease");
        if (watchString(item, "state") == "active" && watchInteger(item, "expiresAt") <= at)
            item.insert_or_assign("state", Value("expired"));
        item.insert_or_assign("hostRuntimeState", Value(checking ? "checking" : "awaiting-host-check"));
        item.insert_or_assign("modelRunning", Value(false));
        items.push_back(Value(std::move(item)));
    }
    return Value(Object{{"items", Value(std::move(items))},
                        {"scheduledBy", Value("user-host")},
                        {"cloudModel", Value(false)},
                        {"continuesAfterHostExit", Value(false)}});
}

Result<std::optional<Value>> NativeWatch::grant(const Context& ctx, const nativeIdentityLease& lease,
                                                std::string_view room, std::string_view grantId) const {
    auto answer = TRY(lease.call(ctx, "/v2/chat/rooms/" + std::string(room) + "/agent-grants",
                                 Value(Object{{"grantId", Value(grantId)}}), false));
    const Value* items = answer.find("items");
    if (items == nullptr || !items->isArray()) return std::optional<Value>();
    for (const auto& item : items->array())
        if (watchTextOr(&item, "grantId") == grantId && watchTextOr(&item, "state") == "active")
            return std::optional<Value>(item);
    return std::optional<Value>();
}

Result<Value> NativeWatch::StartReviewed(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                         const std::optional<ChoiceScope>& scope) const {
    if (!choiceMatches(scope, lease)) return fail("watch_choice_required", 409);
    const Value* requested = input.find("expiresAt");
    if (requested && now() >= integer(*requested)) return fail("watch_expired", 409);
    const std::string room = watchTextOr(&input, "roomId");
    auto found = TRY(grant(ctx, lease, room, watchTextOr(&input, "agentGrantId")));
    if (!found) return fail("active_room_agent_grant_required", 409);
    if (watchTextOr(&*found, "bindingId") != lease.connection.bindingID)
        return fail("watch_current_binding_grant_required", 409);
    const Value* grantExpiry = found->find("expiresAt");
    const int64_t grantExpires = grantExpiry ? integer(*grantExpiry) : 0;
    const int64_t expires = requested ? integer(*requested) : grantExpires;
    if (now() >= expires) return fail("watch_expired", 409);
    if (grantExpires < expires) return fail("watch_exceeds_agent_grant", 409);
    const std::string id = TRY(identityformat::RandomUUID());
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        const int64_t at = now();
        for (const auto& [other, value] : record.watches()) {
            if (!value.isObject()) continue;
            const Object& entry = value.object();
            if (watchText(entry, "roomId") && watchString(entry, "roomId") == room &&
                watchString(entry, "state") == "active" && watchInteger(entry, "expiresAt") > at)
                return fail("watch_already_active", 409);
        }
        Object entry = input.isObject() ? input.object() : Object{};
        // Kept as the service will hold it, so that registering the watch
        // later finds the same purpose.
        entry.insert_or_assign("purpose", Value(protocol::TrimScriptSpace(watchTextOr(&input, "purpose"))));
        entry.insert_or_assign("id", Value(id));
        entry.insert_or_assign("expiresAt", Value(static_cast<long long>(expires)));
        entry.insert_or_assign("bindingLease", nativeWatchBindingLease(lease));
        entry.insert_or_assign("state", Value("active"));
        entry.insert_or_assign("revision", Value(1));
        entry.insert_or_assign("after", Value("0"));
        entry.insert_or_assign("pending", Value());
        entry.insert_or_assign("failures", Value(0));
        entry.insert_or_assign("nextCheckAt", Value(static_cast<long long>(at)));
        entry.insert_or_assign("lease", Value());
        record.watches().insert_or_assign(id, Value(std::move(entry)));
        return {};
    }));
    return Status(ctx, lease, id);
}

Result<Value> NativeWatch::Halt(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                std::string_view finalState, std::string_view expectedGrant) const {
    Object target;
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        if (entry == nullptr) return fail("watch_missing", 409);
        const std::string grantId = watchString(*entry, "agentGrantId");
        if (!expectedGrant.empty() && grantId != expectedGrant) return fail("watch_grant_changed", 409);
        const Object* pending = watchObjectMember(*entry, "pending");
        if (const Object* execution = pending ? watchObjectMember(*pending, "hostExecution") : nullptr) {
            Object last = *execution;
            const Value workId = pending->find("workId") != pending->end() ? pending->find("workId")->second : Value();
            last.insert_or_assign("workId", workId);
            last.insert_or_assign("localRetryStopped", Value(true));
            Object receipt = last;
            receipt.insert_or_assign("agentGrantId", Value(grantId));
            receipt.insert_or_assign("cancellation",
                                     Value(Object{{"state", Value("unknown")},
                                                  {"cancellationConfirmed", Value(false)},
                                                  {"executionEnded", Value(false)},
                                                  {"requestedAt", Value(static_cast<long long>(now()))}}));
            Object receipts;
            if (const Object* existing = watchObjectMember(*entry, "hostStopReceipts")) receipts = *existing;
            receipts.insert_or_assign(workId.isString() ? workId.string() : std::string(), Value(std::move(receipt)));
            entry->insert_or_assign("lastHostExecution", Value(std::move(last)));
            entry->insert_or_assign("hostStopReceipts", Value(std::move(receipts)));
        }
        const std::string* stored = watchText(*entry, "state");
        if (!stored || *stored != finalState) {
            entry->insert_or_assign("state", Value(finalState));
            entry->insert_or_assign("revision", Value(static_cast<long long>(watchInteger(*entry, "revision") + 1)));
        }
        entry->insert_or_assign("lease", Value());
        entry->insert_or_assign("pending", Value());
        if (!watchObjectMember(*entry, "stopAuthorization"))
            entry->insert_or_assign("stopAuthorization",
                                    Value(Object{{"state", Value("pending")},
                                                 {"grantId", Value(grantId)},
                                                 {"roomId", Value(watchString(*entry, "roomId"))}}));
        target = *watchObjectMember(*entry, "stopAuthorization");
        return {};
    }));
    const std::string* targetState = watchText(target, "state");
    if (!targetState || *targetState != "revoked") {
        const std::string room = watchString(target, "roomId");
        const std::string grantId = watchString(target, "grantId");
        auto answer = lease.call(ctx, "/v2/chat/rooms/" + room + "/agent-revoke",
                                 Value(Object{{"grantId", Value(grantId)}}), false);
        const Value* revoked = answer ? answer->find("revoked") : nullptr;
        if (revoked && revoked->isBool() && revoked->asBool()) {
            target.insert_or_assign("state", Value("revoked"));
            target.insert_or_assign("confirmedAt", Value(static_cast<long long>(now())));
        } else {
            target.insert_or_assign("state", Value("unconfirmed"));
            target.insert_or_assign("lastAttemptAt", Value(static_cast<long long>(now())));
        }
    }
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        if (entry == nullptr) return {};
        const std::string state = watchString(*entry, "state");
        if (state != "paused" && state != "stopped" && state != "expired") return {};
        if (!watchText(*entry, "agentGrantId") || !watchText(*entry, "roomId") ||
            watchString(*entry, "agentGrantId") != watchString(target, "grantId") ||
            watchString(*entry, "roomId") != watchString(target, "roomId"))
            return {};
        const Object* stored = watchObjectMember(*entry, "stopAuthorization");
        const std::string* storedState = stored ? watchText(*stored, "state") : nullptr;
        if (storedState && *storedState == "revoked") {
            target = *stored;
            return {};
        }
        entry->insert_or_assign("stopAuthorization", Value(target));
        return {};
    }));
    return halted(id, finalState, target);
}

Result<Value> NativeWatch::ResumeReviewed(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                          const std::optional<ChoiceScope>& scope) const {
    if (!choiceMatches(scope, lease)) return fail("watch_choice_required", 409);
    const std::string id = watchTextOr(&input, "id");
    const std::string newGrant = watchTextOr(&input, "agentGrantId");
    const Value* expiresValue = input.find("expiresAt");
    const int64_t expires = expiresValue ? integer(*expiresValue) : 0;
    auto read = TRY(row(ctx, lease, id));
    if (!read || watchString(*read, "state") != "paused") return fail("watch_not_paused", 409);
    const Object* authorization = watchObjectMember(*read, "stopAuthorization");
    if (!authorization || watchString(*authorization, "state") != "revoked")
        return fail("watch_revocation_unconfirmed", 409);
    const std::string oldGrant = watchString(*read, "agentGrantId");
    if (newGrant == oldGrant) return fail("watch_new_agent_grant_required", 409);
    if (now() >= expires) return fail("watch_expired", 409);
    const std::string room = watchString(*read, "roomId");
    auto found = TRY(grant(ctx, lease, room, newGrant));
    if (!found || watchTextOr(&*found, "bindingId") != lease.connection.bindingID ||
        (found->find("expiresAt") ? integer(*found->find("expiresAt")) : 0) < expires)
        return fail("watch_current_binding_grant_required", 409);
    const int64_t revision = watchInteger(*read, "revision");
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        const Object* stop = entry ? watchObjectMember(*entry, "stopAuthorization") : nullptr;
        if (!entry || watchString(*entry, "state") != "paused" || watchInteger(*entry, "revision") != revision ||
            !watchText(*entry, "agentGrantId") || watchString(*entry, "agentGrantId") != oldGrant || !stop ||
            watchString(*stop, "state") != "revoked")
            return fail("watch_resume_changed", 409);
        entry->insert_or_assign("agentGrantId", Value(newGrant));
        entry->insert_or_assign("bindingLease", nativeWatchBindingLease(lease));
        entry->insert_or_assign("expiresAt", Value(static_cast<long long>(expires)));
        entry->insert_or_assign("state", Value("active"));
        entry->insert_or_assign("revision", Value(static_cast<long long>(revision + 1)));
        entry->insert_or_assign("pending", Value());
        entry->insert_or_assign("failures", Value(0));
        entry->insert_or_assign("nextCheckAt", Value(static_cast<long long>(now())));
        entry->insert_or_assign("lease", Value());
        entry->erase("stopAuthorization");
        return {};
    }));
    return Status(ctx, lease, id);
}

}  // namespace nimbra::native
