// The source of a selected text and the Case facts of an Attempt send, read
// from the service or the work history and compared with what an association
// froze when it was prepared.
#include "native/a2a/a2a_material.h"

#include "native/a2a/a2a_codec.h"
#include "native/connection/connection.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_lease.h"
#include "weburl/weburl.h"

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

const Value kNull;

const Value& member(const Value& object, std::string_view name) {
    const Value* found = object.find(name);
    return found != nullptr ? *found : kNull;
}

const Value& member(const Value* object, std::string_view name) { return object ? member(*object, name) : kNull; }

std::string text(const Value& value) { return value.isString() ? value.string() : std::string(); }

int64_t safeInt(const Value& value) { return a2aSafeInteger(value).first; }

bool sameText(const Value& value, std::string_view expected) { return value.isString() && value.string() == expected; }

Result<std::pair<Value, Value>> taskSource(const Context& ctx, const nativeIdentityLease& lease, const Value& source,
                                           const Value* frozen) {
    const Value record =
        TRY(lease.call(ctx, "/v2/tasks/" + weburl::PathSegmentEncode(text(member(source, "taskId"))), std::nullopt,
                       false));
    if (!(member(record, "taskId") == member(source, "taskId")) || safeInt(member(record, "schemaVersion")) != 2 ||
        safeInt(member(record, "version")) <= 0)
        return a2aFail("selected request unavailable");
    Object snapshot{{"kind", Value("task")}, {"taskId", member(record, "taskId")}, {"version", member(record, "version")}};
    Value kept(std::move(snapshot));
    if (frozen != nullptr) {
        if (safeInt(member(record, "version")) < safeInt(member(*frozen, "version")))
            return a2aFail("original request source unavailable");
        kept = *a2aClone(*frozen);
    }
    TRY(lease.check(ctx));
    return std::pair{record, std::move(kept)};
}

Result<std::pair<Value, Value>> localSource(const Context& ctx, const nativeIdentityLease& lease, const Value& source,
                                            const Value* frozen) {
    WorkQuery query;
    query.nimbraId = lease.scope.Owner;
    query.workId = text(member(source, "workId"));
    const Value page = TRY(WorkGet(ctx, lease.runtime->store(), query));
    const Value* work = page.find("work");
    if (work == nullptr || !work->isAnyObject() || !sameText(member(*work, "nimbraId"), lease.scope.Owner) ||
        !(member(*work, "workId") == member(source, "workId")))
        return a2aFail("selected local work unavailable");
    Object snapshot{{"kind", Value("local-work")},
                    {"workId", member(*work, "workId")},
                    {"host", member(*work, "host")},
                    {"sessionId", member(*work, "sessionId")},
                    {"throughSequence", Value(static_cast<long long>(safeInt(member(*work, "lastSequence"))))}};
    Value kept(std::move(snapshot));
    if (frozen != nullptr) {
        if (!(member(*work, "host") == member(*frozen, "host")) ||
            !(member(*work, "sessionId") == member(*frozen, "sessionId")) ||
            safeInt(member(*work, "lastSequence")) < safeInt(member(*frozen, "throughSequence")))
            return a2aFail("original local source changed");
        kept = *a2aClone(*frozen);
    }
    TRY(lease.check(ctx));
    return std::pair{*work, std::move(kept)};
}

}  // namespace

Result<std::pair<Value, Value>> a2aSourceAccess(const Context& ctx, const nativeIdentityLease& lease,
                                               const Value* selected, const Value* frozen) {
    const Value& source = frozen != nullptr ? *frozen : (selected != nullptr ? *selected : kNull);
    const std::string kind = text(member(source, "kind"));
    if (kind == "task") return taskSource(ctx, lease, source, frozen);
    if (kind == "local-work") return localSource(ctx, lease, source, frozen);
    return a2aFail("select real local work or a readable request");
}

std::string a2aSourceTitle(const Value& current) {
    if (const std::string* title = current.findString("title"); title != nullptr && !title->empty()) return *title;
    if (const std::string* title = member(current, "request").findString("title"); title != nullptr && !title->empty())
        return *title;
    const Value& events = member(current, "events");
    if (events.isArray())
        for (const auto& event : events.array())
            if (sameText(member(event, "kind"), "case-created")) return text(member(event, "title"));
    return "当前工作";
}

std::optional<Value> a2aLast(const Value* rows, std::string_view id, std::string_view key) {
    if (rows == nullptr || !rows->isArray()) return std::nullopt;
    std::optional<Value> found;
    for (const auto& row : rows->array()) {
        auto object = a2aObject(row);
        if (!object) object = Value(Object{});
        if (text(member(*object, key)) == id) found = std::move(object);
    }
    return found;
}

Value a2aFactWire(const Value& context) {
    auto pair = [&](std::string_view name, std::initializer_list<std::string_view> members) {
        OrderedObject out;
        const Value& inner = member(context, name);
        for (auto m : members) out.set(std::string(m), member(inner, m));
        return Value(std::move(out));
    };
    OrderedObject wire;
    wire.set("version", member(context, "version"));
    wire.set("attemptRef", pair("attemptRef", {"id", "version"}));
    wire.set("origin", pair("origin", {"kind", "id", "version"}));
    for (auto name : {"taskId", "participationId", "scopeVersion", "participationScopeVersion"})
        wire.set(name, member(context, name));
    return Value(std::move(wire));
}

Result<std::pair<Value, Value>> a2aFactReaders::resolve(const Context& ctx, const std::string& caseId,
                                                        const std::string& attemptId, const Value* selection,
                                                        const std::string& subject, const Value* frozen) const {
    Object rebuilt;
    if (frozen != nullptr) {
        rebuilt["attemptVersion"] = member(member(*frozen, "attemptRef"), "version");
        if (const Value& task = member(*frozen, "taskId"); frozen->find("taskId") && !task.isNull())
            rebuilt["taskId"] = task;
        const Value& origin = member(*frozen, "origin");
        if (sameText(member(origin, "kind"), "intervention"))
            rebuilt["interventionRef"] = Value(Object{{"id", member(origin, "id")}, {"version", member(origin, "version")}});
    }
    const Value rebuiltValue(std::move(rebuilt));
    const Value* chosen = frozen != nullptr ? &rebuiltValue : selection;

    if (!caseRead || safeInt(member(chosen, "attemptVersion")) <= 0)
        return a2aFail("explicit Attempt version required");
    Object query;
    if (const Value* task = chosen->find("taskId"); task != nullptr && !task->isNull()) query["taskId"] = *task;
    const Value caseObject = TRY(caseRead(ctx, caseId, Value(std::move(query))));
    if (!sameText(member(caseObject, "caseId"), caseId) || safeInt(member(caseObject, "version")) < 1)
        return a2aFail("Case unavailable");

    const auto attempt = a2aLast(caseObject.find("attempts"), attemptId, "id");
    if (!attempt || safeInt(member(*attempt, "version")) != safeInt(member(chosen, "attemptVersion")) ||
        !sameText(member(*attempt, "actorId"), subject) || !sameText(member(*attempt, "provenance"), "native-v2") ||
        !connectionEqual(member(*attempt, "scopeVersion"), member(caseObject, "scopeVersion")))
        return a2aFail("Attempt version, scope or actor changed");
    if (!connectionEqual(member(*attempt, "taskId"), member(chosen, "taskId")))
        return a2aFail("explicit Task association required");

    Object origin{{"kind", Value("attempt")}, {"id", member(*attempt, "id")}, {"version", member(*attempt, "version")}};
    const Value* reference = chosen->find("interventionRef");
    if (reference != nullptr && reference->isAnyObject()) {
        const auto intervention = a2aLast(caseObject.find("interventions"), text(member(*reference, "id")), "id");
        bool affects = false;
        if (intervention)
            if (const Value& ids = member(*intervention, "affectsAttemptIds"); ids.isArray())
                for (const auto& id : ids.array()) affects = affects || sameText(id, attemptId);
        if (!intervention || !affects ||
            safeInt(member(*intervention, "version")) != safeInt(member(*reference, "version")) ||
            !sameText(member(*intervention, "actorId"), subject))
            return a2aFail("selected Intervention must currently affect this Attempt");
        for (auto name : {"scopeVersion", "taskId", "participationId"})
            if (!connectionEqual(member(*intervention, name), member(*attempt, name)))
                return a2aFail("origin association mismatch");
        origin = Object{{"kind", Value("intervention")},
                        {"id", member(*intervention, "id")},
                        {"version", member(*intervention, "version")}};
    }

    Object context{{"version", Value(2LL)},
                   {"attemptRef", Value(Object{{"id", member(*attempt, "id")}, {"version", member(*attempt, "version")}})},
                   {"origin", Value(std::move(origin))},
                   {"taskId", member(*attempt, "taskId")},
                   {"participationId", member(*attempt, "participationId")},
                   {"scopeVersion", member(*attempt, "scopeVersion")},
                   {"participationScopeVersion", member(*attempt, "participationScopeVersion")}};
    Value fact(std::move(context));

    const std::string taskId = text(member(fact, "taskId"));
    if (!taskId.empty()) {
        if (!taskRead) return a2aFail("Task reader required");
        const Value task = TRY(taskRead(ctx, taskId));
        const Value& state = member(task, "state");
        if (!sameText(member(task, "taskId"), taskId) || !sameText(member(task, "caseId"), caseId) ||
            member(task, "paused") == Value(true) || sameText(state, "canceled") || sameText(state, "closed"))
            return a2aFail("Task unavailable");
        const std::string participation = text(member(fact, "participationId"));
        if (!participation.empty()) {
            const auto row = a2aLast(task.find("participations"), participation, "participationId");
            const std::string rowState = row ? text(member(*row, "state")) : std::string();
            if (!row || !sameText(member(*row, "subjectId"), subject) ||
                member(*row, "scopeAvailable") == Value(false) ||
                !connectionEqual(member(*row, "scopeVersion"), member(fact, "participationScopeVersion")) ||
                !(rowState == "active" || rowState == "delivered" || rowState == "accepted" || rowState == "disputed"))
                return a2aFail("Participation unavailable");
        } else if (!sameText(member(task, "requesterId"), subject)) {
            return a2aFail("requester or explicit Participation required");
        }
    }
    if (frozen != nullptr && !connectionEqual(fact, *frozen)) return a2aFail("frozen fact association changed");
    return std::pair{caseObject, std::move(fact)};
}

a2aFactReaders a2aLeaseReaders(const nativeIdentityLease& lease) {
    return {
        .caseRead = [lease](const Context& ctx, const std::string& caseId, const Value& query) -> Result<Value> {
            return lease.call(ctx, "/v2/cases/" + weburl::PathSegmentEncode(caseId) + "/read", query, false);
        },
        .taskRead = [lease](const Context& ctx, const std::string& taskId) -> Result<Value> {
            return lease.call(ctx, "/v2/tasks/" + weburl::PathSegmentEncode(taskId), std::nullopt, false);
        },
    };
}

}  // namespace nimbra::native
