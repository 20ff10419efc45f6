// The room check: the check lease, the history read through the watch's
// grant, the filter that keeps the owner's work, the pending work handed out
// until it is acknowledged, and the acknowledgement that moves the room's
// agent cursor.
#include <algorithm>

#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "native/store/sqlite.h"
#include "native/watch/watch_local.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr int64_t kCheckLease = 120;
constexpr int64_t kIdleDelay = 900;
constexpr int64_t kHistoryPage = 50;

bool sequenceText(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Value answer(std::string_view state, Object members = {}) {
    members.insert_or_assign("state", Value(state));
    members.insert_or_assign("modelCalls", Value(0));
    return Value(std::move(members));
}

Value at(int64_t seconds) {
    return Value(static_cast<long long>(seconds));
}

const Value* member(const Object& object, std::string_view name) {
    auto found = object.find(name);
    return found == object.end() ? nullptr : &found->second;
}

}  // namespace

bool watchSequenceWithin(const Value* value, std::string_view upper) {
    if (value == nullptr || !value->isString()) return false;
    std::string_view text = value->string();
    if (!sequenceText(text) || !sequenceText(upper)) return false;
    auto trim = [](std::string_view t) {
        const auto first = t.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view("0") : t.substr(first);
    };
    text = trim(text);
    upper = trim(upper);
    if (text.size() != upper.size()) return text.size() < upper.size();
    return text <= upper;
}

std::string nativeWatchHash(const Array& items) {
    auto text = protocol::EncodeJSValue(Value(items));
    return identityformat::Digest(text ? *text : std::string());
}

int64_t nativeWatchFailureDelay(int64_t failures) {
    const int64_t k = std::clamp<int64_t>(failures, 0, 5);
    return std::min<int64_t>(60LL << k, 1800);
}

Array nativeWatchItems(const Array& messages, std::string_view owner, const Object& entry, const Value* pending) {
    const std::string grant = watchString(entry, "agentGrantId");
    const std::string next = pending && pending->isAnyObject() ? watchTextOr(pending, "next") : std::string();
    const bool limited = pending && pending->isAnyObject();
    Array items;
    for (const auto& message : messages) {
        if (!message.isAnyObject()) continue;
        const Value* text = message.find("text");
        if (text == nullptr || !(text->isString() || text->isUnits())) continue;
        if (const Value* subject = message.find("subjectId"); subject && subject->isString() && subject->string() == owner)
            continue;
        if (const Value* by = message.find("agentGrantId"); by && by->isString() && by->string() == grant) continue;
        if (watchTextOr(&message, "state") != "accepted") continue;
        if (limited && !watchSequenceWithin(message.find("sequence"), next)) continue;
        items.push_back(message);
    }
    return items;
}

Result<std::pair<Value, Array>> NativeWatch::messages(const Context& ctx, const nativeIdentityLease& lease,
                                                      const Object& entry, const std::string& cursor) const {
    TRY(lease.check(ctx));
    std::string raw;
    TRY(runtime_->Call(ctx, "/v2/chat/rooms/" + watchString(entry, "roomId") + "/history",
                       Value(Object{{"after", Value(cursor)},
                                    {"limit", Value(static_cast<long long>(kHistoryPage))},
                                    {"agentGrantId", Value(watchString(entry, "agentGrantId"))}}),
                       ConnectionCallOptions{.ExpectedScope = lease.scope, .ResponseJSON = &raw}));
    TRY(lease.check(ctx));
    auto decoded = protocol::DecodeOrdered(raw);
    if (!decoded || !decoded->isOrdered()) return fail("chat_history_response_invalid", 409);
    const Value* list = decoded->find("messages");
    const Value* scanned = decoded->find("scannedThrough");
    if (!list || !list->isArray() || !scanned || !scanned->isString() || !sequenceText(scanned->string()))
        return fail("chat_history_response_invalid", 409);
    Array items = list->array();
    return std::make_pair(std::move(*decoded), std::move(items));
}

void NativeWatch::recordFailure(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                int64_t revision) const {
    (void)state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        if (!entry || watchString(*entry, "state") != "active" || watchInteger(*entry, "revision") != revision)
            return {};
        const int64_t failures = std::max<int64_t>(0, watchInteger(*entry, "failures"));
        entry->insert_or_assign("lease", Value());
        entry->insert_or_assign("failures", at(failures + 1));
        entry->insert_or_assign("nextCheckAt", at(now() + nativeWatchFailureDelay(failures)));
        return {};
    });
}

Result<std::optional<std::string>> NativeWatch::taskEnded(const Context& ctx, const nativeIdentityLease& lease,
                                                          const Object& entry) const {
    const std::string task = watchString(entry, "taskId");
    if (task.empty()) return std::optional<std::string>();
    auto read = TRY(lease.call(ctx, "/v2/tasks/" + task, std::nullopt, false));
    const std::string state = watchTextOr(&read, "state");
    if (state == "closed" || state == "canceled") return std::optional<std::string>(state);
    return std::optional<std::string>();
}

Result<Value> NativeWatch::Check(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                 bool host) const {
    std::optional<Value> early;
    Object claimed;
    auto claim = state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        if (entry == nullptr) return fail("watch_missing", 409);
        const int64_t t = now();
        if (watchString(*entry, "state") != "active" || t >= watchInteger(*entry, "expiresAt")) {
            early = answer("inactive");
            return {};
        }
        if (const Object* held = watchObjectMember(*entry, "lease"); held && t < watchInteger(*held, "until")) {
            early = answer(watchString(*held, "owner") == instanceID_ ? "already-checking" : "leased-elsewhere");
            return {};
        }
        const Object* pending = watchObjectMember(*entry, "pending");
        if (const Object* execution = pending ? watchObjectMember(*pending, "hostExecution") : nullptr) {
            const bool completed = watchString(*execution, "state") == "completed";
            Object members{{"hostExecution", Value(*execution)}};
            members.insert_or_assign("workId", member(*pending, "workId") ? *member(*pending, "workId") : Value());
            members.insert_or_assign("nextCheckAt", member(*entry, "nextCheckAt") ? *member(*entry, "nextCheckAt") : Value());
            early = answer(completed ? "work-completed-pending-ack" : "host-result-pending", std::move(members));
            return {};
        }
        if (!pending && t < watchInteger(*entry, "nextCheckAt")) {
            early = answer("not-due", Object{{"nextCheckAt", *member(*entry, "nextCheckAt")}});
            return {};
        }
        entry->insert_or_assign("lease", Value(Object{{"owner", Value(instanceID_)}, {"until", at(t + kCheckLease)}}));
        claimed = *entry;
        return {};
    });
    if (!claim) return std::unexpected(std::move(claim).error());
    if (early) return std::move(*early);

    const int64_t revision = watchInteger(claimed, "revision");
    auto run = [&]() -> Result<Value> {
        const std::string grantId = watchString(claimed, "agentGrantId");
        auto found = TRY(grant(ctx, lease, watchString(claimed, "roomId"), grantId));
        if (!found) {
            TRY(Halt(ctx, lease, id, "stopped", grantId));
            return answer("grant-unavailable");
        }
        const Value* binding = member(claimed, "bindingLease");
        const bool moved = watchTextOr(&*found, "bindingId") != lease.connection.bindingID ||
                           (binding && binding->isObject() && !connectionEqual(*binding, nativeWatchBindingLease(lease)));
        if (moved) {
            TRY(Halt(ctx, lease, id, "stopped", grantId));
            return answer("binding-changed", Object{{"newGrantRequiresUserChoice", Value(true)}});
        }
        if (TRY(taskEnded(ctx, lease, claimed))) {
            TRY(Halt(ctx, lease, id, "stopped", grantId));
            return answer("task-ended");
        }
        const Value* pending = member(claimed, "pending");
        if (pending && !pending->isObject()) pending = nullptr;
        const Value* pendingAfter = pending ? pending->find("after") : nullptr;
        const std::string cursor = pendingAfter && pendingAfter->isString() ? pendingAfter->string()
                                                                              : watchString(claimed, "after");
        auto [history, list] = TRY(messages(ctx, lease, claimed, cursor));
        Array items = nativeWatchItems(list, lease.scope.Owner, claimed, pending);
        const std::string hash = nativeWatchHash(items);
        const std::string stored = pending ? watchTextOr(pending, "sourceHash") : std::string();
        if (host && pending && (stored.empty() || stored != hash)) return fail("watch_source_changed", 409);

        const std::string workId = pending ? watchTextOr(pending, "workId") : TRY(identityformat::RandomUUID());
        const Value* scanned = history.find("scannedThrough");
        const std::string next = pending ? watchTextOr(pending, "next") : scanned->string();
        const Value* complete = history.find("complete");
        const Value* more = history.find("next");
        Object work{{"workId", Value(workId)},
                    {"roomId", Value(watchString(claimed, "roomId"))},
                    {"items", Value(items)},
                    {"next", Value(next)},
                    {"complete", complete ? *complete : Value()}};
        if (pending) {
            work.insert_or_assign("after", Value(cursor));
            work.insert_or_assign("sourceChanged", Value(stored.empty() || stored != hash));
        }
        bool accepted = false;
        TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
            Object* entry = record.entry(id);
            const Object* held = entry ? watchObjectMember(*entry, "lease") : nullptr;
            if (!entry || watchString(*entry, "state") != "active" || watchInteger(*entry, "revision") != revision ||
                !held || watchString(*held, "owner") != instanceID_)
                return {};
            accepted = true;
            entry->insert_or_assign("failures", Value(0));
            entry->insert_or_assign("lease", Value());
            if (!pending) {
                const bool soon = more && !more->isNull();
                entry->insert_or_assign("nextCheckAt", at(soon ? now() : now() + kIdleDelay));
                if (!items.empty()) {
                    entry->insert_or_assign("pending", Value(Object{{"workId", Value(workId)},
                                                                    {"next", Value(next)},
                                                                    {"owner", Value(instanceID_)},
                                                                    {"sourceHash", Value(hash)},
                                                                    {"after", Value(watchString(claimed, "after"))}}));
                } else {
                    entry->insert_or_assign("after", *scanned);
                }
            }
            return {};
        }));
        if (!accepted) return answer("stopped-during-check");
        if (pending || !items.empty()) {
            Object members{{"work", Value(std::move(work))}, {"invokeUserAgent", Value(true)}};
            if (pending) members.insert_or_assign("nextCheckAt", *member(claimed, "nextCheckAt"));
            return answer("work-ready", std::move(members));
        }
        return answer("unchanged", Object{{"invokeUserAgent", Value(false)}});
    };
    auto result = run();
    if (!result) recordFailure(ctx, lease, id, revision);
    return result;
}

Result<Value> NativeWatch::VerifyHostWork(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                          std::string_view workId) const {
    auto read = TRY(row(ctx, lease, id));
    const Object* pending = read ? watchObjectMember(*read, "pending") : nullptr;
    if (!read || watchString(*read, "state") != "active" || now() >= watchInteger(*read, "expiresAt") || !pending ||
        watchString(*pending, "workId") != workId || watchString(*pending, "sourceHash").empty())
        return fail("watch_work_changed", 409);
    const Object entry = *read;
    const Value pendingWork = Value(*pending);
    auto found = TRY(grant(ctx, lease, watchString(entry, "roomId"), watchString(entry, "agentGrantId")));
    if (!found || watchTextOr(&*found, "bindingId") != lease.connection.bindingID)
        return fail("watch_current_binding_grant_required", 409);
    if (TRY(taskEnded(ctx, lease, entry))) return fail("watch_task_ended", 409);
    auto [history, list] = TRY(messages(ctx, lease, entry, watchTextOr(&pendingWork, "after")));
    const std::string hash = nativeWatchHash(nativeWatchItems(list, lease.scope.Owner, entry, &pendingWork));
    auto again = TRY(row(ctx, lease, id));
    const Object* still = again ? watchObjectMember(*again, "pending") : nullptr;
    if (!again || watchString(*again, "state") != "active" ||
        watchInteger(*again, "revision") != watchInteger(entry, "revision") || !still ||
        watchString(*still, "workId") != workId || hash != watchString(*pending, "sourceHash"))
        return fail("watch_source_changed", 409);
    return Value(Object{{"roomId", Value(watchString(entry, "roomId"))},
                        {"purpose", member(entry, "purpose") ? *member(entry, "purpose") : Value()},
                        {"agentGrantId", Value(watchString(entry, "agentGrantId"))},
                        {"lease", nativeWatchBindingLease(lease)}});
}

Result<Value> NativeWatch::Ack(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                               std::string_view workId) const {
    std::string room, grantId, sequence;
    int64_t revision = 0;
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        const Object* pending = entry ? watchObjectMember(*entry, "pending") : nullptr;
        if (!entry || watchString(*entry, "state") != "active" || now() >= watchInteger(*entry, "expiresAt") ||
            !pending || watchString(*pending, "workId") != workId)
            return fail("watch_work_changed", 409);
        if (const Object* execution = watchObjectMember(*pending, "hostExecution")) {
            const Value* held = member(*execution, "lease");
            if (watchString(*execution, "state") != "completed" || !held ||
                !connectionEqual(*held, nativeWatchBindingLease(lease)))
                return fail("watch_host_completion_required", 409);
        }
        room = watchString(*entry, "roomId");
        grantId = watchString(*entry, "agentGrantId");
        sequence = watchString(*pending, "next");
        revision = watchInteger(*entry, "revision");
        return {};
    }));
    auto receipt = TRY(lease.call(ctx, "/v2/chat/rooms/" + room + "/cursor",
                                  Value(Object{{"kind", Value("agent")},
                                               {"agentGrantId", Value(grantId)},
                                               {"sequence", Value(sequence)}}),
                                  false));
    const Value* confirmed = receipt.find("sequence");
    const Value sent(sequence);
    if (watchTextOr(&receipt, "kind") != "agent" || watchTextOr(&receipt, "agentGrantId") != grantId || !confirmed ||
        !confirmed->isString() || !watchSequenceWithin(&sent, confirmed->string()))
        return fail("watch_cursor_receipt_unconfirmed", 409);
    TRY(state(ctx, lease, [&](watchRecord& record) -> Result<void> {
        Object* entry = record.entry(id);
        const Object* pending = entry ? watchObjectMember(*entry, "pending") : nullptr;
        if (!entry || watchString(*entry, "state") != "active" || watchInteger(*entry, "revision") != revision ||
            !pending || watchString(*pending, "workId") != workId)
            return {};
        entry->insert_or_assign("after", Value(sequence));
        entry->insert_or_assign("pending", Value());
        entry->insert_or_assign("revision", at(revision + 1));
        return {};
    }));
    return Value(Object{{"state", Value("processed")}, {"humanRead", Value(false)}, {"receipt", receipt}});
}

}  // namespace nimbra::native
