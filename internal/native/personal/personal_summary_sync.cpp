// The personal summary sync pass: the person's choice brought in step with
// the service's stored one through a journalled preference operation, then
// the upload queue, every version claimed before its put and every open
// outcome settled from its receipt. Callers hold syncMu.
#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "jstext/jstext.h"
#include "native/connection/connection.h"
#include "native/personal/personal_summary_store.h"
#include "native/runtime/runtime.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr int64_t kMaxSafeInteger = 9007199254740991;
// Delay before a failed version is due again, by the failed sends before it.
constexpr int64_t kRetryDelays[] = {5, 30, 120, 900};

const RE2& errorCodePattern() {
    static const RE2 pattern("^[a-z0-9_]{1,80}$");
    return pattern;
}

Value memberOrNull(const Value* object, std::string_view name) {
    const Value* member = psMember(object, name);
    return member != nullptr ? *member : Value();
}

bool trueMember(const Value* object, std::string_view name) {
    const Value* member = psMember(object, name);
    return member != nullptr && member->isBool() && member->asBool();
}

bool stateIs(const Value* entry, std::initializer_list<std::string_view> states) {
    const Value* state = psMember(entry, "state");
    if (state == nullptr || !state->isString()) return false;
    return std::find(states.begin(), states.end(), state->string()) != states.end();
}

// Whether two members hold the same kind of value and the same value (an
// absent member counts as null).
bool sameValue(const Value* a, const Value* b) {
    const Value left = a != nullptr ? *a : Value();
    const Value right = b != nullptr ? *b : Value();
    if (left.kind() != right.kind()) return false;
    if (left.isNumber()) return protocol::DoubleOrZero(&left) == protocol::DoubleOrZero(&right);
    return left == right;
}

bool isEndpoint(const personalSummaryLease& lease, const Value* value) {
    return lease.connection && psTextIs(value, lease.connection->Endpoint);
}

Value retained(std::string_view state) {
    return Value(Object{{"state", state}, {"originalOperationRetained", true}});
}

Value preferenceOf(const Value& state) {
    return protocol::ObjectOrNone(state.find("preference")).value_or(Value(Object{}));
}

std::optional<Value> operationOf(const Value& state) {
    return protocol::ObjectOrNone(state.find("preferenceOperation"));
}

// The body of a preferences/save for the preference.
Value saveInput(const Value& preference, std::string_view endpoint, const Value& expectedRevision) {
    return Value(Object{
        {"endpoint", endpoint},
        {"expectedRevision", expectedRevision},
        {"enabled", stateIs(&preference, {"enabled", "enabled-pending-binding"})},
        {"roomIds", memberOrNull(&preference, "roomIds")},
        {"includeExisting", memberOrNull(&preference, "includeExisting")},
    });
}

fault::Error choiceChanged() {
    return fault::Error("summary_choice_changed", 409);
}

fault::Error receiptMismatch() {
    return fault::Error("summary_preference_receipt_mismatch", 409);
}

// The recorded code of a failed send: the failure's own when it is a plain
// code, else sync_unavailable.
std::string recordedCode(const fault::Error& error) {
    const std::string code(error.code());
    if (code == "internal_error" || !RE2::FullMatch(code, errorCodePattern())) return "sync_unavailable";
    return code;
}

// The queue without the entry at index; the entries of its summary that still
// wait get the cloud revision as their base.
void settled(Value& state, std::size_t index, const Value& summaryId, const Value& revision) {
    Array& queue = state.find("queue")->array();
    queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(index));
    for (Value& entry : queue)
        if (entry.isObject() && memberOrNull(&entry, "summaryId") == summaryId && stateIs(&entry, {"queued"}))
            entry.object().insert_or_assign("baseRevision", revision);
}

std::optional<std::size_t> queueIndex(const Value& state, std::string_view versionId) {
    const Value* queue = state.find("queue");
    if (queue == nullptr || !queue->isArray()) return std::nullopt;
    for (std::size_t i = 0; i < queue->array().size(); ++i) {
        const Value& entry = queue->array()[i];
        if (entry.isObject() && psTextIs(entry.find("versionId"), versionId)) return i;
    }
    return std::nullopt;
}

Value* summaryOf(Value& state, const Value* summaryId) {
    if (summaryId == nullptr || !summaryId->isString()) return nullptr;
    Value* record = state.find("summaries")->find(summaryId->string());
    return record != nullptr && record->isObject() ? record : nullptr;
}

// What a put answer says of the version (record update).
void recordPut(Value& state, std::string_view versionId, const Value& answer) {
    auto index = queueIndex(state, versionId);
    if (!index) return;
    Value& entry = state.find("queue")->array()[*index];
    const Value summaryId = memberOrNull(&entry, "summaryId");
    Value* summary = summaryOf(state, &summaryId);
    if (summary == nullptr) return;

    const Value* conflicts = answer.find("conflicts");
    bool inConflict = false;
    if (conflicts != nullptr && conflicts->isArray())
        for (const Value& version : conflicts->array())
            inConflict = inConflict || (version.isAnyObject() && psTextIs(version.find("versionId"), versionId));
    const Value revision = memberOrNull(&answer, "revision");
    Object& record = summary->object();
    record.insert_or_assign("cloudRevision", revision);
    record.insert_or_assign("conflicts", conflicts != nullptr ? jstext::ScriptCopy(*conflicts) : Value(Array{}));
    if (inConflict) {
        entry.object().insert_or_assign("state", "conflict");
        record.insert_or_assign("syncState", "conflict");
        record.insert_or_assign("remoteCurrent", jstext::ScriptCopy(memberOrNull(&answer, "current")));
        return;
    }
    const int64_t localRevision = protocol::TruncatedInteger(entry.find("localRevision"));
    settled(state, *index, summaryId, revision);
    if (!trueMember(summary, "sourceInvalidated") && protocol::TruncatedInteger(summary->find("localRevision")) == localRevision)
        record.insert_or_assign("syncState", "synced");
}

// What a receipt says of the version (record update).
void recordReceipt(Value& state, std::string_view summaryId, std::string_view versionId, const Value& answer,
                   int64_t now) {
    auto index = queueIndex(state, versionId);
    if (!index) return;
    Value& entry = state.find("queue")->array()[*index];
    if (!psTextIs(entry.find("summaryId"), summaryId)) return;
    const Value summaryKey(summaryId);
    Value* summary = summaryOf(state, &summaryKey);
    if (summary == nullptr) return;

    Object& record = summary->object();
    const Value receiptState = memberOrNull(&answer, "state");
    record.insert_or_assign("lastReceipt", Value(Object{{"versionId", versionId}, {"state", receiptState}}));
    const bool receiptOnly = trueMember(&entry, "receiptOnly");
    if (psTextIs(&receiptState, "absent")) {
        // The version never reached the service: it goes again, at once.
        if (receiptOnly) {
            Array& queue = state.find("queue")->array();
            queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(*index));
        } else {
            entry.object().insert_or_assign("state", "queued");
            entry.object().insert_or_assign("dueAt", now);
        }
        return;
    }

    const Value view = protocol::ObjectOrNone(answer.find("summary")).value_or(Value(Object{}));
    const Value operation = protocol::ObjectOrNone(answer.find("operation")).value_or(Value(Object{}));
    const Value revision =
        view.find("revision") != nullptr ? *view.find("revision") : memberOrNull(&operation, "revision");
    record.insert_or_assign("cloudRevision", revision);
    const Value* conflicts = view.find("conflicts");
    record.insert_or_assign("conflicts", conflicts != nullptr ? jstext::ScriptCopy(*conflicts) : Value(Array{}));
    if (psTextIs(operation.find("state"), "conflict") && !receiptOnly) {
        entry.object().insert_or_assign("state", "conflict");
        record.insert_or_assign("syncState", "conflict");
        record.insert_or_assign("remoteCurrent", jstext::ScriptCopy(memberOrNull(&view, "current")));
        return;
    }
    const int64_t localRevision = protocol::TruncatedInteger(entry.find("localRevision"));
    settled(state, *index, summaryKey, revision);
    const Value* operationState = operation.find("state");
    if (psTextIs(operationState, "deleted")) {
        record.insert_or_assign("syncState", "cloud-deleted");
    } else if (psTextIs(operationState, "expired")) {
        record.insert_or_assign("syncState", "cloud-expired");
    } else if (psTextIs(operationState, "superseded")) {
        record.insert_or_assign("syncState", "conflict");
        record.insert_or_assign("remoteCurrent", jstext::ScriptCopy(memberOrNull(&view, "current")));
    } else if (!trueMember(summary, "sourceInvalidated") && protocol::TruncatedInteger(summary->find("localRevision")) == localRevision) {
        record.insert_or_assign("syncState", "synced");
    }
}

}  // namespace

bool summaryPreferenceMatches(const Value& choice, const Value& input) {
    const Value* rooms = choice.find("roomIds");
    const Value* asked = input.find("roomIds");
    return sameValue(choice.find("endpoint"), input.find("endpoint")) &&
           sameValue(choice.find("enabled"), input.find("enabled")) &&
           connectionEqual(rooms != nullptr ? *rooms : Value(), asked != nullptr ? *asked : Value()) &&
           sameValue(choice.find("includeExisting"), input.find("includeExisting"));
}

std::optional<int64_t> summaryPreferenceRevision(const Value* value) {
    if (value == nullptr || !value->isNumber()) return std::nullopt;
    const double d = protocol::DoubleOrZero(value);
    if (!std::isfinite(d) || std::trunc(d) != d || d < 0 || d > static_cast<double>(kMaxSafeInteger))
        return std::nullopt;
    return static_cast<int64_t>(d);
}

Result<Value> NativePersonalSummaries::finishPreferenceOperation(const Context& ctx, personalSummaryLease& lease,
                                                                 const Value& operation, const Value& choice) {
    const Value* input = operation.find("input");
    const auto expected = summaryPreferenceRevision(psMember(input, "expectedRevision"));
    const auto revision = summaryPreferenceRevision(choice.find("revision"));
    if (input == nullptr || !expected || !revision || !sameValue(choice.find("endpoint"), psMember(input, "endpoint")))
        return std::unexpected(receiptMismatch());
    if (*revision <= *expected) return retained("preference-unknown");
    const Value remoteRevision = memberOrNull(&choice, "revision");
    const Value journalled = memberOrNull(&operation, "choice");
    auto stillHeld = [&](const Value& state) {
        return jstext::SameJSON(memberOrNull(&state, "preferenceOperation"), operation);
    };

    if (summaryPreferenceMatches(choice, *input)) {
        // The save was applied: the choice it carried is confirmed, unless
        // the person has made another one meanwhile.
        TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
            if (!stillHeld(state)) return std::unexpected(choiceChanged());
            Value* preference = state.find("preference");
            if (preference != nullptr && preference->isObject() && jstext::SameJSON(*preference, journalled)) {
                preference->object().insert_or_assign("cloudRevision", remoteRevision);
                preference->object().insert_or_assign("needsPreferenceSync", false);
                if (trueMember(&choice, "enabled")) preference->object().insert_or_assign("state", "enabled");
            }
            state.object().erase("preferenceOperation");
            return {};
        }));
        return Value(Object{{"state", "preference-current"}, {"remoteRevision", remoteRevision}});
    }

    const Value* superseded = operation.find("supersededInput");
    const auto supersededRevision = summaryPreferenceRevision(psMember(superseded, "expectedRevision"));
    if (superseded != nullptr && superseded->isAnyObject() && supersededRevision &&
        *revision == *supersededRevision + 1 && summaryPreferenceMatches(choice, *superseded)) {
        // The earlier save was applied, the newer choice not yet: the next
        // step of the pass sends it.
        TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
            if (!stillHeld(state) || !jstext::SameJSON(memberOrNull(&state, "preference"), journalled))
                return std::unexpected(choiceChanged());
            state.object().erase("preferenceOperation");
            return {};
        }));
        return Value(Object{{"state", "preference-current"}, {"remoteRevision", remoteRevision}});
    }

    TRY(lease.update(ctx, [&](Value& state) -> Result<void> {
        if (!stillHeld(state)) return std::unexpected(choiceChanged());
        state.find("preferenceOperation")->object().insert_or_assign("state", "conflict");
        return {};
    }));
    return Value(Object{
        {"state", "preference-conflict"}, {"originalOperationRetained", true}, {"remoteRevision", remoteRevision}});
}

Result<Value> NativePersonalSummaries::dispatchPreferenceOperation(const Context& ctx, personalSummaryLease& lease,
                                                                   const Value& operation) {
    auto saved = lease.call(ctx, "preferences/save", memberOrNull(&operation, "input"));
    if (saved) return finishPreferenceOperation(ctx, lease, operation, *saved);
    if (ctx.cancelled()) return std::unexpected(contextError());
    if (saved.error().code() == "summary_preference_conflict") {
        auto choice = lease.call(ctx, "preferences/read", Value(Object{}));
        if (choice) return finishPreferenceOperation(ctx, lease, operation, *choice);
        if (ctx.cancelled()) return std::unexpected(contextError());
    }
    // Unsettled: the journalled operation stays for a later pass.
    return retained("preference-unknown");
}

Result<Value> NativePersonalSummaries::reconcile(const Context& ctx, personalSummaryLease& lease,
                                                 std::string_view summaryId, std::string_view versionId) {
    const Value state = TRY(lease.read(ctx));
    const Value* endpoint = nullptr;
    if (const Value* queue = state.find("queue"); queue != nullptr && queue->isArray())
        for (const Value& entry : queue->array())
            if (entry.isAnyObject() && psTextIs(entry.find("summaryId"), summaryId) &&
                psTextIs(entry.find("versionId"), versionId)) {
                endpoint = entry.find("endpoint");
                break;
            }
    if (endpoint == nullptr) endpoint = psMember(state.find("summaries")->find(summaryId), "endpoint");
    if (psTextIs(endpoint, lease.scope.Endpoint)) TRY(lease.connect(ctx));
    if (!isEndpoint(lease, endpoint)) return fail("matching_binding_required", 409);

    Value answer = TRY(lease.call(ctx, "receipt", Value(Object{{"summaryId", summaryId}, {"versionId", versionId}})));
    const bool committed = psTextIs(answer.find("state"), "committed");
    if (!psTextIs(answer.find("operationVersionId"), versionId) ||
        (!committed && !psTextIs(answer.find("state"), "absent")) ||
        (committed && !psTextIs(psMember(answer.find("operation"), "summaryId"), summaryId)))
        return fail("summary_receipt_mismatch", 409);

    const int64_t now = nowSeconds();
    TRY(lease.update(ctx, [&](Value& state) {
        recordReceipt(state, summaryId, versionId, answer, now);
        return Result<void>();
    }));
    TRY(lease.check(ctx, true));
    answer.object().insert_or_assign("newUploads", 0);
    return answer;
}

Result<Value> NativePersonalSummaries::synchronize(const Context& ctx, personalSummaryLease& lease) {
    Value state = TRY(lease.read(ctx));
    Value preference = preferenceOf(state);
    // A choice or an operation bound to this service needs its session: a
    // pass after a restart settles what the last one left in flight.
    const std::optional<Value> journalled = operationOf(state);
    if (psTextIs(preference.find("endpoint"), lease.scope.Endpoint) ||
        (journalled && psTextIs(psMember(journalled->find("input"), "endpoint"), lease.scope.Endpoint)))
        TRY(lease.connect(ctx));
    if (!lease.connection) return Value(Object{{"state", "local"}, {"reason", "matching_binding_required"}});
    const std::string endpoint = lease.connection->Endpoint;

    // An operation journalled by an earlier pass is settled first.
    if (std::optional<Value> operation = operationOf(state)) {
        const Value* input = operation->find("input");
        if (input == nullptr || !isEndpoint(lease, psMember(input, "endpoint")))
            return Value(Object{{"state", "preference-unknown"},
                                {"reason", "matching_binding_required"},
                                {"originalOperationRetained", true}});
        if (psTextIs(operation->find("state"), "conflict")) return retained("preference-conflict");
        const Value choice = TRY(lease.call(ctx, "preferences/read", Value(Object{})));
        const auto revision = summaryPreferenceRevision(choice.find("revision"));
        const auto expected = summaryPreferenceRevision(psMember(input, "expectedRevision"));
        if (!revision || !expected || *revision < *expected ||
            !sameValue(choice.find("endpoint"), psMember(input, "endpoint")))
            return std::unexpected(receiptMismatch());
        Value settledOutcome;
        if (*revision == *expected) {
            // Not applied: the same save again, or, when the person chose
            // anew meanwhile, a save of the new choice in its place.
            if (!jstext::SameJSON(preference, memberOrNull(&*operation, "choice"))) {
                if (!psTextIs(preference.find("endpoint"), endpoint) || !trueMember(&preference, "needsPreferenceSync"))
                    return retained("preference-unknown");
                Value next(Object{
                    {"state", "unknown"},
                    {"input", saveInput(preference, endpoint, memberOrNull(&choice, "revision"))},
                    {"choice", jstext::ScriptCopy(preference)},
                    {"supersededInput", jstext::ScriptCopy(*input)},
                });
                TRY(lease.update(ctx, [&](Value& current) -> Result<void> {
                    if (!jstext::SameJSON(memberOrNull(&current, "preferenceOperation"), *operation) ||
                        !jstext::SameJSON(memberOrNull(&current, "preference"), preference))
                        return std::unexpected(choiceChanged());
                    current.object().insert_or_assign("preferenceOperation", next);
                    return {};
                }));
                operation = std::move(next);
            }
            settledOutcome = TRY(dispatchPreferenceOperation(ctx, lease, *operation));
        } else {
            settledOutcome = TRY(finishPreferenceOperation(ctx, lease, *operation, choice));
        }
        if (!psTextIs(settledOutcome.find("state"), "preference-current")) return settledOutcome;
        state = TRY(lease.read(ctx));
        preference = preferenceOf(state);
    }

    if (!psTextIs(preference.find("endpoint"), endpoint))
        return Value(Object{{"state", "local"}, {"reason", "matching_binding_required"}});

    // A choice not yet sent: journalled, then saved.
    if (trueMember(&preference, "needsPreferenceSync")) {
        const Value kept = jstext::ScriptCopy(preference);
        const Value choice = TRY(lease.call(ctx, "preferences/read", Value(Object{})));
        const Value reread = TRY(lease.read(ctx));
        if (!jstext::SameJSON(memberOrNull(&reread, "preference"), kept)) return std::unexpected(choiceChanged());
        // The service's next revision must stay a safe integer.
        const auto revision = summaryPreferenceRevision(choice.find("revision"));
        if (!revision || *revision >= kMaxSafeInteger) return std::unexpected(receiptMismatch());
        const Value operation(Object{
            {"state", "unknown"},
            {"input", saveInput(preference, endpoint, memberOrNull(&choice, "revision"))},
            {"choice", kept},
        });
        TRY(lease.update(ctx, [&](Value& current) -> Result<void> {
            if (!jstext::SameJSON(memberOrNull(&current, "preference"), kept) || operationOf(current))
                return std::unexpected(choiceChanged());
            current.object().insert_or_assign("preferenceOperation", operation);
            return {};
        }));
        const Value sent = TRY(dispatchPreferenceOperation(ctx, lease, operation));
        if (!psTextIs(sent.find("state"), "preference-current")) return sent;
        state = TRY(lease.read(ctx));
        preference = preferenceOf(state);
    }

    if (!psTextIs(preference.find("state"), "enabled"))
        return Value(Object{{"state", memberOrNull(&preference, "state")}, {"newUploads", 0}});

    // A newer choice stored at the service is taken over.
    const Value choice = TRY(lease.call(ctx, "preferences/read", Value(Object{})));
    if (protocol::TruncatedInteger(choice.find("revision")) != protocol::TruncatedInteger(preference.find("cloudRevision"))) {
        state = TRY(lease.update(ctx, [&](Value& current) {
            Value* stored = current.find("preference");
            if (stored == nullptr || !stored->isObject() || trueMember(stored, "needsPreferenceSync"))
                return Result<void>();
            Object& adopted = stored->object();
            adopted.insert_or_assign("cloudRevision", memberOrNull(&choice, "revision"));
            adopted.insert_or_assign("roomIds", jstext::ScriptCopy(memberOrNull(&choice, "roomIds")));
            adopted.insert_or_assign("includeExisting", memberOrNull(&choice, "includeExisting"));
            adopted.insert_or_assign("state", trueMember(&choice, "enabled") ? "enabled" : "disabled");
            return Result<void>();
        }));
        preference = preferenceOf(state);
        if (!psTextIs(preference.find("state"), "enabled"))
            return Value(Object{{"state", "disabled"}, {"newUploads", 0}});
    }

    // The queue as last read or written; entries added meanwhile wait for
    // the next pass.
    std::vector<std::string> versions;
    if (const Value* queue = state.find("queue"); queue != nullptr && queue->isArray())
        for (const Value& entry : queue->array())
            if (const Value* id = psMember(&entry, "versionId"); id != nullptr && id->isString())
                versions.push_back(id->string());

    int64_t completed = 0;
    auto checked = [&] { return Value(Object{{"state", "checked"}, {"completed", completed}}); };
    for (const std::string& versionId : versions) {
        Value current = TRY(lease.read(ctx));
        const Value chosen = preferenceOf(current);
        if (!psTextIs(chosen.find("state"), "enabled") || trueMember(&chosen, "needsPreferenceSync")) return checked();
        const Value* found = psQueueFind(current, versionId);
        if (found == nullptr || !isEndpoint(lease, found->find("endpoint")) ||
            protocol::TruncatedInteger(found->find("dueAt")) > nowSeconds())
            continue;
        Value entry = *found;

        if (stateIs(&entry, {"sending", "unknown"}) || trueMember(&entry, "receiptOnly")) {
            const std::string* summaryId = entry.findString("summaryId");
            const Value receipt =
                TRY(reconcile(ctx, lease, summaryId != nullptr ? *summaryId : std::string(), versionId));
            if (psTextIs(receipt.find("state"), "committed") || trueMember(&entry, "receiptOnly")) {
                ++completed;
                continue;
            }
            // Absent: the same version goes again, under the same id.
            current = TRY(lease.read(ctx));
            found = psQueueFind(current, versionId);
            if (found == nullptr) continue;
            entry = *found;
        }
        if (stateIs(&entry, {"conflict"})) continue;

        // One version of a summary in flight or in conflict at a time.
        const Value summaryId = memberOrNull(&entry, "summaryId");
        bool held = false;
        for (const Value& other : current.find("queue")->array())
            held = held || (memberOrNull(&other, "summaryId") == summaryId &&
                            !psTextIs(psMember(&other, "versionId"), versionId) &&
                            stateIs(&other, {"unknown", "sending", "conflict"}));
        if (held) continue;
        const Value* summary = summaryOf(current, &summaryId);
        if (summary == nullptr || !psAllowed(chosen, *summary)) continue;

        // Sources that went away since the version was queued hold it back.
        Value probe = jstext::ScriptCopy(*summary);
        probe.object().insert_or_assign("content", memberOrNull(&entry, "content"));
        const personalSummarySanitised sources = sanitise(ctx, lease, probe);
        if (sources.unavailable) continue;
        if (sources.changed) {
            TRY(get(ctx, lease, summaryId.string()));
            continue;
        }

        const Value* resolve = entry.find("resolveVersionIds");
        const Value body(Object{
            {"versionId", versionId},
            {"summaryId", summaryId},
            {"roomId", memberOrNull(&entry, "roomId")},
            {"baseRevision", memberOrNull(&entry, "baseRevision")},
            {"preferenceRevision", memberOrNull(&chosen, "cloudRevision")},
            {"content", memberOrNull(&entry, "content")},
            {"resolveVersionIds", resolve != nullptr ? *resolve : Value(Array{})},
        });

        // The claim: "sending" is on disk before the put leaves.
        bool claimed = false;
        TRY(lease.update(ctx, [&](Value& now) -> Result<void> {
            Value* claim = psQueueFind(now, versionId);
            const Value* stored = summaryOf(now, &summaryId);
            const Value* pref = now.find("preference");
            if (claim == nullptr || stored == nullptr || pref == nullptr || !stateIs(pref, {"enabled"}) ||
                trueMember(pref, "needsPreferenceSync") ||
                protocol::TruncatedInteger(pref->find("cloudRevision")) != protocol::TruncatedInteger(body.find("preferenceRevision")) ||
                !jstext::SameJSON(*pref, chosen) || !psAllowed(*pref, *stored))
                return {};
            claim->object().insert_or_assign("state", "sending");
            claimed = true;
            return {};
        }));
        if (!claimed) continue;

        auto sent = [&]() -> Result<void> {
            const Value latest = TRY(lease.read(ctx));
            const Value* pref = latest.find("preference");
            if (!stateIs(pref, {"enabled"}) || trueMember(pref, "needsPreferenceSync") || !jstext::SameJSON(*pref, chosen))
                return std::unexpected(choiceChanged());
            const Value* claim = psQueueFind(latest, versionId);
            if (claim == nullptr || trueMember(claim, "receiptOnly") || claim->find("content") == nullptr)
                return fail("summary_sources_changed", 409);
            const Value answer = TRY(lease.call(ctx, "put", body));
            TRY(lease.update(ctx, [&](Value& now) {
                recordPut(now, versionId, answer);
                return Result<void>();
            }));
            return {};
        }();
        if (!sent) {
            const std::string code = recordedCode(sent.error());
            const int64_t now = nowSeconds();
            TRY(lease.update(ctx, [&](Value& state) {
                Value* failed = psQueueFind(state, versionId);
                if (failed == nullptr) return Result<void>();
                const int64_t attempts = protocol::TruncatedInteger(failed->find("attempts"));
                const int64_t delay = kRetryDelays[std::clamp<int64_t>(attempts, 0, 3)];
                Object& record = failed->object();
                record.insert_or_assign("state", "unknown");
                record.insert_or_assign("attempts", attempts < INT64_MAX ? attempts + 1 : attempts);
                record.insert_or_assign("dueAt", now + delay);
                record.insert_or_assign("error", code);
                return Result<void>();
            }));
            return Value(Object{{"state", "error"}, {"completed", completed}, {"retryScheduled", true}});
        }
        ++completed;
    }
    return checked();
}

}  // namespace nimbra::native
