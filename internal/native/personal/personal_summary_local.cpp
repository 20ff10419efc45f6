// Personal summary operations on this device: save, the sync choice, reading
// one summary with its sources checked again, status and list. Each runs
// under the caller's lease and writes the record only through it.
#include <algorithm>
#include <map>

#include <re2/re2.h>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "jstext/jstext.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// Summary and room ids of a local save: canonical and lower case only.
const RE2& localUUIDPattern() {
    static const RE2 pattern("^[0-9a-f-]{36}$");
    return pattern;
}

// The member's value as it is, null when absent.
Value memberOrNull(const Value& object, std::string_view name) {
    const Value* member = object.find(name);
    return member != nullptr ? *member : Value();
}

bool stateIs(const Value& entry, std::initializer_list<std::string_view> states) {
    const std::string* state = entry.findString("state");
    if (state == nullptr) return false;
    return std::find(states.begin(), states.end(), *state) != states.end();
}

bool trueMember(const Value* object, std::string_view name) {
    const Value* member = psMember(object, name);
    return member != nullptr && member->isBool() && member->asBool();
}

Value& summariesOf(Value& state) {
    return *state.find("summaries");
}

}  // namespace

Result<Value> NativePersonalSummaries::queueRecord(const Value& record) const {
    const Value* cloudRevision = record.find("cloudRevision");
    return Value(Object{
        {"summaryId", memberOrNull(record, "summaryId")},
        {"endpoint", memberOrNull(record, "endpoint")},
        {"versionId", TRY(identityformat::RandomUUID())},
        {"localRevision", memberOrNull(record, "localRevision")},
        {"baseRevision", cloudRevision != nullptr && !cloudRevision->isNull() ? *cloudRevision : Value(0)},
        {"roomId", memberOrNull(record, "roomId")},
        {"content", jstext::ScriptCopy(memberOrNull(record, "content"))},
        {"state", "queued"},
        {"dueAt", nowSeconds() + 10},
        {"attempts", 0},
    });
}

Result<Value> NativePersonalSummaries::save(const Context& ctx, personalSummaryLease& lease, const Value& input) {
    const Value* given = input.find("content");
    const Value content = TRY(psContent(given != nullptr ? *given : Value()));
    std::string summaryId;
    if (const std::string* id = input.findString("summaryId"); id != nullptr && !id->empty())
        summaryId = *id;
    else
        summaryId = TRY(identityformat::RandomUUID());
    const std::string* room = input.findString("roomId");
    const std::string roomId = room != nullptr ? *room : std::string();
    for (const std::string& id : {summaryId, roomId})
        if (!identityformat::controlUUID(Value(id)) || !RE2::FullMatch(id, localUUIDPattern()))
            return fail("invalid_summary_id", 409);
    const int64_t expected = protocol::TruncatedInteger(input.find("expectedLocalRevision"));
    const int64_t now = nowSeconds();

    Value state = TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        Value& summaries = summariesOf(state);
        const std::optional<Value> previous = protocol::ObjectOrNone(summaries.find(summaryId));
        if ((previous ? protocol::TruncatedInteger(previous->find("localRevision")) : 0) != expected)
            return fail("local_summary_conflict", 409);
        if (previous && (!psTextIs(previous->find("roomId"), roomId) ||
                         !psTextIs(previous->find("endpoint"), lease.scope.Endpoint)))
            return fail("summary_room_conflict", 409);

        Object record{
            {"summaryId", summaryId},
            {"roomId", roomId},
            {"endpoint", lease.scope.Endpoint},
            {"content", jstext::ScriptCopy(content)},
            {"createdAt", previous ? memberOrNull(*previous, "createdAt") : Value(now)},
            {"updatedAt", now},
            {"localRevision", expected + 1},
            {"cloudRevision", previous ? memberOrNull(*previous, "cloudRevision") : Value(0)},
            {"syncState", "local"},
            {"conflicts", previous ? memberOrNull(*previous, "conflicts") : Value(Array{})},
        };
        if (previous) {
            const Value* remote = previous->find("remoteCurrent");
            if (remote != nullptr && !remote->isNull()) record.insert_or_assign("remoteCurrent", jstext::ScriptCopy(*remote));
        }
        Value stored(std::move(record));

        // Versions already on their way stay until their receipt settles them.
        psFilterQueue(state, [&](const Value& entry) {
            return !psTextIs(entry.find("summaryId"), summaryId) || stateIs(entry, {"unknown", "sending"});
        });
        const Value* preference = state.find("preference");
        if (preference != nullptr && psAllowed(*preference, stored)) {
            state.find("queue")->array().push_back(TRY(queueRecord(stored)));
            stored.object().insert_or_assign("syncState", "queued");
        }
        summariesOf(state).object().insert_or_assign(summaryId, std::move(stored));
        return {};
    }));
    return jstext::ScriptCopy(*summariesOf(state).find(summaryId));
}

Result<Value> NativePersonalSummaries::choose(const Context& ctx, personalSummaryLease& lease, const Value& input,
                                              const std::optional<ChoiceScope>& confirmed) {
    if (!confirmed || *confirmed != lease.scope) return fail("summary_choice_required", 409);
    std::lock_guard lock(syncMu);
    const Value* enabledInput = input.find("enabled");
    const bool enabled = enabledInput != nullptr && enabledInput->isBool() && enabledInput->asBool();
    const int64_t now = nowSeconds();

    return lease.update(ctx, [&](Value& state) -> Result<void> {
        const Value prior = protocol::ObjectOrNone(state.find("preference")).value_or(Value(Object{}));
        if (const Value* operation = state.find("preferenceOperation");
            operation != nullptr && psTextIs(psMember(operation, "state"), "conflict"))
            state.object().erase("preferenceOperation");

        std::string next = "disabled";
        if (enabled)
            next = "enabled-pending-binding";
        else if (psTextIs(prior.find("state"), "unset"))
            next = "declined";
        const Value cloudRevision =
            psTextIs(prior.find("endpoint"), lease.scope.Endpoint) ? memberOrNull(prior, "cloudRevision") : Value();
        const Value* rooms = input.find("roomIds");
        const Value* include = input.find("includeExisting");
        Value preference(Object{
            {"state", next},
            {"endpoint", lease.scope.Endpoint},
            {"roomIds", rooms != nullptr ? jstext::ScriptCopy(*rooms) : Value()},
            {"includeExisting", include != nullptr ? *include : Value(true)},
            {"selectedAt", now},
            {"cloudRevision", cloudRevision},
            {"needsPreferenceSync", true},
        });

        psFilterQueue(state, [](const Value& entry) { return stateIs(entry, {"unknown", "sending", "conflict"}); });
        if (enabled) {
            Array& queue = state.find("queue")->array();
            for (const Value* record : psSummaryRecords(state, lease.order)) {
                if (!psAllowed(preference, *record)) continue;
                const Value summaryId = memberOrNull(*record, "summaryId");
                const bool queued = std::any_of(queue.begin(), queue.end(), [&](const Value& entry) {
                    return memberOrNull(entry, "summaryId") == summaryId;
                });
                if (!queued) queue.push_back(TRY(queueRecord(*record)));
            }
        }
        state.object().insert_or_assign("preference", std::move(preference));
        return {};
    });
}

personalSummarySanitised NativePersonalSummaries::sanitise(const Context& ctx, personalSummaryLease& lease,
                                                           const Value& record) {
    personalSummarySanitised out;
    const Value copy = jstext::ScriptCopy(record);
    out.record = protocol::ObjectOrNone(&copy).value_or(Value(Object{}));
    const Value* endpoint = out.record.find("endpoint");
    const bool checkable = lease.connection && endpoint != nullptr && endpoint->isString() &&
                           endpoint->string() == lease.connection->Endpoint;
    const Value roomId = memberOrNull(out.record, "roomId");

    // One question per distinct source, however often it is cited.
    std::map<std::string, Value> statuses;
    auto available = [&](const Value& reference) {
        const std::string* message = reference.findString("messageId");
        const std::string key =
            (message ? *message : std::string()) + ":" + std::to_string(protocol::TruncatedInteger(reference.find("revision")));
        auto found = statuses.find(key);
        if (found == statuses.end()) {
            Value status(Object{{"available", false}, {"unchecked", true}});
            if (!checkable) {
                out.unavailable = true;
            } else {
                auto answer = lease.call(ctx, "sources", Value(Object{{"roomId", roomId}, {"refs", Array{reference}}}));
                const Value* items = answer ? answer->find("items") : nullptr;
                if (items != nullptr && items->isArray() && !items->array().empty() &&
                    items->array().front().isAnyObject()) {
                    status = items->array().front();
                    if (trueMember(&status, "temporarilyUnavailable")) out.unavailable = true;
                } else {
                    out.unavailable = true;
                }
            }
            found = statuses.emplace(key, std::move(status)).first;
        }
        return trueMember(&found->second, "available");
    };

    // The content of the summary, of the service's current version and of
    // every conflict version.
    std::vector<Value*> contents;
    auto contentOf = [&](Value* holder) {
        Value* content = holder != nullptr && holder->isAnyObject() ? holder->find("content") : nullptr;
        if (content != nullptr && content->isAnyObject()) contents.push_back(content);
    };
    contentOf(&out.record);
    contentOf(out.record.find("remoteCurrent"));
    if (Value* conflicts = out.record.find("conflicts"); conflicts != nullptr && conflicts->isArray())
        for (Value& conflict : conflicts->array()) contentOf(&conflict);

    auto incomplete = [](Value& content) {
        if (Value* coverage = content.find("coverage"); coverage != nullptr && coverage->isObject())
            coverage->object().insert_or_assign("complete", false);
    };
    for (Value* content : contents) {
        const Value* fragments = content->find("fragments");
        if (fragments == nullptr || fragments->isNull()) continue;
        bool removed = false;
        Array keptFragments;
        if (fragments->isArray()) {
            for (const Value& fragment : fragments->array()) {
                bool keep = true;
                const Value* references = psMember(&fragment, "sourceRefs");
                if (references != nullptr && references->isArray())
                    for (const Value& reference : references->array())
                        if (!available(reference)) {
                            keep = false;
                            break;
                        }
                if (keep)
                    keptFragments.push_back(fragment);
                else
                    removed = true;
            }
        }
        Array keptReferences;
        if (const Value* keys = content->find("keyMessageRefs"); keys != nullptr && keys->isArray()) {
            for (const Value& reference : keys->array()) {
                if (available(reference))
                    keptReferences.push_back(reference);
                else
                    removed = true;
            }
        }
        content->object().insert_or_assign("fragments", std::move(keptFragments));
        content->object().insert_or_assign("keyMessageRefs", std::move(keptReferences));
        if (removed) {
            incomplete(*content);
            out.changed = true;
        }
    }

    // Answers given under a binding that has since changed are not trusted:
    // everything that cites a source goes.
    if (!statuses.empty() && lease.connection && !lease.check(ctx, true)) {
        out.changed = true;
        out.unavailable = true;
        for (Value* content : contents) {
            Array kept;
            if (const Value* fragments = content->find("fragments"); fragments != nullptr && fragments->isArray())
                for (const Value& fragment : fragments->array()) {
                    const Value* references = psMember(&fragment, "sourceRefs");
                    if (references == nullptr || !references->isArray() || references->array().empty())
                        kept.push_back(fragment);
                }
            content->object().insert_or_assign("fragments", std::move(kept));
            content->object().insert_or_assign("keyMessageRefs", Array{});
            incomplete(*content);
        }
    }
    return out;
}

Result<Value> NativePersonalSummaries::get(const Context& ctx, personalSummaryLease& lease,
                                           std::string_view summaryId) {
    const Value state = TRY(lease.read(ctx));
    const std::optional<Value> stored = protocol::ObjectOrNone(state.find("summaries")->find(summaryId));
    if (!stored) return Value();
    personalSummarySanitised filtered = sanitise(ctx, lease, *stored);

    if (filtered.changed && !filtered.unavailable) {
        TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
            Value* current = summariesOf(state).find(summaryId);
            // Changed since it was read: that change stays, this one is dropped.
            if (current == nullptr || !current->isObject() || !jstext::SameJSON(*current, *stored)) return {};
            Object& record = current->object();
            record.insert_or_assign("content", jstext::ScriptCopy(memberOrNull(filtered.record, "content")));
            record.insert_or_assign("conflicts", jstext::ScriptCopy(memberOrNull(filtered.record, "conflicts")));
            if (const Value* remote = filtered.record.find("remoteCurrent"); remote != nullptr && !remote->isNull())
                record.insert_or_assign("remoteCurrent", jstext::ScriptCopy(*remote));
            record.insert_or_assign("sourceInvalidated", true);
            record.insert_or_assign("syncState", "sources-changed");

            // Versions on their way keep only the right to read their receipt.
            Array kept;
            if (Value* queue = state.find("queue"); queue != nullptr && queue->isArray())
                for (Value& entry : queue->array()) {
                    if (!entry.isObject() || !psTextIs(entry.find("summaryId"), summaryId)) {
                        kept.push_back(std::move(entry));
                    } else if (stateIs(entry, {"sending", "unknown"})) {
                        entry.object().insert_or_assign("receiptOnly", true);
                        entry.object().erase("content");
                        entry.object().erase("resolveVersionIds");
                        kept.push_back(std::move(entry));
                    }
                }
            state.object().insert_or_assign("queue", std::move(kept));
            return {};
        }));
    }

    Value record = std::move(filtered.record);
    record.object().insert_or_assign("sourceState", filtered.unavailable ? "unverified-offline"
                                                    : filtered.changed   ? "changed"
                                                                         : "current");
    record.object().insert_or_assign("sharedToRoom", false);
    TRY(lease.check(ctx, false));
    return record;
}

Result<Value> NativePersonalSummaries::status(const Context& ctx, personalSummaryLease& lease) {
    const Value state = TRY(lease.read(ctx));
    const Value preference = protocol::ObjectOrNone(state.find("preference")).value_or(Value(Object{}));

    Array pending;
    const Value* queue = state.find("queue");
    if (lease.connection && queue != nullptr && queue->isArray())
        for (const Value& entry : queue->array()) {
            if (!entry.isAnyObject() || !psTextIs(entry.find("endpoint"), lease.connection->Endpoint) ||
                !stateIs(entry, {"sending", "unknown"}))
                continue;
            pending.push_back(Value(Object{
                {"summaryId", memberOrNull(entry, "summaryId")},
                {"versionId", memberOrNull(entry, "versionId")},
                {"endpoint", memberOrNull(entry, "endpoint")},
                {"state", memberOrNull(entry, "state")},
                {"receiptOnly", trueMember(&entry, "receiptOnly")},
            }));
        }

    Value operationView;
    if (const Value* operation = state.find("preferenceOperation"); operation != nullptr && operation->isAnyObject()) {
        const Value* input = operation->find("input");
        operationView = Value(Object{
            {"state", memberOrNull(*operation, "state")},
            {"endpoint", input != nullptr ? memberOrNull(*input, "endpoint") : Value()},
            {"expectedRevision", input != nullptr ? memberOrNull(*input, "expectedRevision") : Value()},
        });
    }
    const Value* summaries = state.find("summaries");
    return Value(Object{
        {"subjectId", lease.scope.Owner},
        {"preference", jstext::ScriptCopy(preference)},
        {"preferenceOperation", std::move(operationView)},
        {"promptNeeded", psTextIs(preference.find("state"), "unset")},
        {"connected", lease.connection.has_value()},
        {"syncTargetMatches",
         lease.connection.has_value() && psTextIs(preference.find("endpoint"), lease.connection->Endpoint)},
        {"queued", queue != nullptr && queue->isArray() ? queue->array().size() : 0},
        {"pendingOperations", std::move(pending)},
        {"summaryCount", summaries != nullptr && summaries->isObject() ? summaries->object().size() : 0},
        {"modelRunning", false},
    });
}

Result<Value> NativePersonalSummaries::list(const Context& ctx, personalSummaryLease& lease) {
    const Value state = TRY(lease.read(ctx));
    std::vector<const Value*> records = psSummaryRecords(state, lease.order);
    std::stable_sort(records.begin(), records.end(), [](const Value* a, const Value* b) {
        return protocol::TruncatedInteger(a->find("updatedAt")) > protocol::TruncatedInteger(b->find("updatedAt"));
    });
    Array out;
    out.reserve(records.size());
    for (const Value* record : records) {
        Object item;
        for (std::string_view name : {"summaryId", "roomId", "endpoint", "updatedAt", "localRevision", "syncState"})
            item.insert_or_assign(std::string(name), memberOrNull(*record, name));
        out.push_back(Value(std::move(item)));
    }
    return Value(std::move(out));
}

}  // namespace nimbra::native
