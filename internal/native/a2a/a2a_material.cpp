// The source of a selected text and the Case facts of an Attempt send, read
// from the service or the work history and compared with what an association
// froze when it was prepared.
#include "native/a2a/a2a_material.h"

#include "native/a2a/a2a_codec.h"
#include "native/connection/connection.h"
#include "native/history/history_read.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/members.h"
#include "weburl/weburl.h"

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

int64_t safeInt(const Value& value) {
    return a2aSafeInteger(value).first;
}

bool sameText(const Value& value, std::string_view expected) {
    return value.isString() && value.string() == expected;
}

Result<std::pair<Value, Value>> taskSource(const Context& ctx, const nativeIdentityLease& lease, const Value& source,
                                           const Value* frozen) {
    const Value record = TRY(lease.call(
        ctx, "/v2/tasks/" + weburl::PathSegmentEncode(protocol::TextOrEmpty(protocol::MemberOrNull(source, "taskId"))),
        std::nullopt, false));
    if (!(protocol::MemberOrNull(record, "taskId") == protocol::MemberOrNull(source, "taskId")) ||
        safeInt(protocol::MemberOrNull(record, "schemaVersion")) != 2 ||
        safeInt(protocol::MemberOrNull(record, "version")) <= 0)
        return a2aFail("selected request unavailable");
    Object snapshot{{"kind", Value("task")},
                    {"taskId", protocol::MemberOrNull(record, "taskId")},
                    {"version", protocol::MemberOrNull(record, "version")}};
    Value kept(std::move(snapshot));
    if (frozen != nullptr) {
        if (safeInt(protocol::MemberOrNull(record, "version")) < safeInt(protocol::MemberOrNull(*frozen, "version")))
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
    query.workId = protocol::TextOrEmpty(protocol::MemberOrNull(source, "workId"));
    const Value page = TRY(WorkGet(ctx, lease.runtime->store(), query));
    const Value* work = page.find("work");
    if (work == nullptr || !work->isAnyObject() ||
        !sameText(protocol::MemberOrNull(*work, "nimbraId"), lease.scope.Owner) ||
        !(protocol::MemberOrNull(*work, "workId") == protocol::MemberOrNull(source, "workId")))
        return a2aFail("selected local work unavailable");
    Object snapshot{
        {"kind", Value("local-work")},
        {"workId", protocol::MemberOrNull(*work, "workId")},
        {"host", protocol::MemberOrNull(*work, "host")},
        {"sessionId", protocol::MemberOrNull(*work, "sessionId")},
        {"throughSequence", Value(static_cast<long long>(safeInt(protocol::MemberOrNull(*work, "lastSequence"))))}};
    Value kept(std::move(snapshot));
    if (frozen != nullptr) {
        if (!(protocol::MemberOrNull(*work, "host") == protocol::MemberOrNull(*frozen, "host")) ||
            !(protocol::MemberOrNull(*work, "sessionId") == protocol::MemberOrNull(*frozen, "sessionId")) ||
            safeInt(protocol::MemberOrNull(*work, "lastSequence")) <
                safeInt(protocol::MemberOrNull(*frozen, "throughSequence")))
            return a2aFail("original local source changed");
        kept = *a2aClone(*frozen);
    }
    TRY(lease.check(ctx));
    return std::pair{*work, std::move(kept)};
}

}  // namespace

Result<std::pair<Value, Value>> a2aSourceAccess(const Context& ctx, const nativeIdentityLease& lease,
                                                const Value* selected, const Value* frozen) {
    const Value& source = frozen != nullptr ? *frozen : (selected != nullptr ? *selected : protocol::NullValue());
    const std::string kind = protocol::TextOrEmpty(protocol::MemberOrNull(source, "kind"));
    if (kind == "task") return taskSource(ctx, lease, source, frozen);
    if (kind == "local-work") return localSource(ctx, lease, source, frozen);
    return a2aFail("select real local work or a readable request");
}

std::string a2aSourceTitle(const Value& current) {
    if (const std::string* title = current.findString("title"); title != nullptr && !title->empty()) return *title;
    if (const std::string* title = protocol::MemberOrNull(current, "request").findString("title");
        title != nullptr && !title->empty())
        return *title;
    const Value& events = protocol::MemberOrNull(current, "events");
    if (events.isArray())
        for (const auto& event : events.array())
            if (sameText(protocol::MemberOrNull(event, "kind"), "case-created"))
                return protocol::TextOrEmpty(protocol::MemberOrNull(event, "title"));
    return "当前工作";
}

std::optional<Value> a2aLast(const Value* rows, std::string_view id, std::string_view key) {
    if (rows == nullptr || !rows->isArray()) return std::nullopt;
    std::optional<Value> found;
    for (const auto& row : rows->array()) {
        auto object = a2aObject(row);
        if (!object) object = Value(Object{});
        if (protocol::TextOrEmpty(protocol::MemberOrNull(*object, key)) == id) found = std::move(object);
    }
    return found;
}

Value a2aFactWire(const Value& context) {
    auto pair = [&](std::string_view name, std::initializer_list<std::string_view> members) {
        OrderedObject out;
        const Value& inner = protocol::MemberOrNull(context, name);
        for (auto m : members) out.set(std::string(m), protocol::MemberOrNull(inner, m));
        return Value(std::move(out));
    };
    OrderedObject wire;
    wire.set("version", protocol::MemberOrNull(context, "version"));
    wire.set("attemptRef", pair("attemptRef", {"id", "version"}));
    wire.set("origin", pair("origin", {"kind", "id", "version"}));
    for (auto name : {"taskId", "participationId", "scopeVersion", "participationScopeVersion"})
        wire.set(name, protocol::MemberOrNull(context, name));
    return Value(std::move(wire));
}

Result<std::pair<Value, Value>> a2aFactReaders::resolve(const Context& ctx, const std::string& caseId,
                                                        const std::string& attemptId, const Value* selection,
                                                        const std::string& subject, const Value* frozen) const {
    Object rebuilt;
    if (frozen != nullptr) {
        rebuilt["attemptVersion"] = protocol::MemberOrNull(protocol::MemberOrNull(*frozen, "attemptRef"), "version");
        if (const Value& task = protocol::MemberOrNull(*frozen, "taskId"); frozen->find("taskId") && !task.isNull())
            rebuilt["taskId"] = task;
        const Value& origin = protocol::MemberOrNull(*frozen, "origin");
        if (sameText(protocol::MemberOrNull(origin, "kind"), "intervention"))
            rebuilt["interventionRef"] = Value(Object{{"id", protocol::MemberOrNull(origin, "id")},
                                                      {"version", protocol::MemberOrNull(origin, "version")}});
    }
    const Value rebuiltValue(std::move(rebuilt));
    const Value* chosen = frozen != nullptr ? &rebuiltValue : selection;

    if (!caseRead || safeInt(protocol::MemberOrNull(chosen, "attemptVersion")) <= 0)
        return a2aFail("explicit Attempt version required");
    Object query;
    if (const Value* task = chosen->find("taskId"); task != nullptr && !task->isNull()) query["taskId"] = *task;
    const Value caseObject = TRY(caseRead(ctx, caseId, Value(std::move(query))));
    if (!sameText(protocol::MemberOrNull(caseObject, "caseId"), caseId) ||
        safeInt(protocol::MemberOrNull(caseObject, "version")) < 1)
        return a2aFail("Case unavailable");

    const auto attempt = a2aLast(caseObject.find("attempts"), attemptId, "id");
    if (!attempt ||
        safeInt(protocol::MemberOrNull(*attempt, "version")) !=
            safeInt(protocol::MemberOrNull(chosen, "attemptVersion")) ||
        !sameText(protocol::MemberOrNull(*attempt, "actorId"), subject) ||
        !sameText(protocol::MemberOrNull(*attempt, "provenance"), "native-v2") ||
        !connectionEqual(protocol::MemberOrNull(*attempt, "scopeVersion"),
                         protocol::MemberOrNull(caseObject, "scopeVersion")))
        return a2aFail("Attempt version, scope or actor changed");
    if (!connectionEqual(protocol::MemberOrNull(*attempt, "taskId"), protocol::MemberOrNull(chosen, "taskId")))
        return a2aFail("explicit Task association required");

    Object origin{{"kind", Value("attempt")},
                  {"id", protocol::MemberOrNull(*attempt, "id")},
                  {"version", protocol::MemberOrNull(*attempt, "version")}};
    const Value* reference = chosen->find("interventionRef");
    if (reference != nullptr && reference->isAnyObject()) {
        const auto intervention = a2aLast(caseObject.find("interventions"),
                                          protocol::TextOrEmpty(protocol::MemberOrNull(*reference, "id")), "id");
        bool affects = false;
        if (intervention)
            if (const Value& ids = protocol::MemberOrNull(*intervention, "affectsAttemptIds"); ids.isArray())
                for (const auto& id : ids.array()) affects = affects || sameText(id, attemptId);
        if (!intervention || !affects ||
            safeInt(protocol::MemberOrNull(*intervention, "version")) !=
                safeInt(protocol::MemberOrNull(*reference, "version")) ||
            !sameText(protocol::MemberOrNull(*intervention, "actorId"), subject))
            return a2aFail("selected Intervention must currently affect this Attempt");
        for (auto name : {"scopeVersion", "taskId", "participationId"})
            if (!connectionEqual(protocol::MemberOrNull(*intervention, name), protocol::MemberOrNull(*attempt, name)))
                return a2aFail("origin association mismatch");
        origin = Object{{"kind", Value("intervention")},
                        {"id", protocol::MemberOrNull(*intervention, "id")},
                        {"version", protocol::MemberOrNull(*intervention, "version")}};
    }

    Object context{{"version", Value(2LL)},
                   {"attemptRef", Value(Object{{"id", protocol::MemberOrNull(*attempt, "id")},
                                               {"version", protocol::MemberOrNull(*attempt, "version")}})},
                   {"origin", Value(std::move(origin))},
                   {"taskId", protocol::MemberOrNull(*attempt, "taskId")},
                   {"participationId", protocol::MemberOrNull(*attempt, "participationId")},
                   {"scopeVersion", protocol::MemberOrNull(*attempt, "scopeVersion")},
                   {"participationScopeVersion", protocol::MemberOrNull(*attempt, "participationScopeVersion")}};
    Value fact(std::move(context));

    const std::string taskId = protocol::TextOrEmpty(protocol::MemberOrNull(fact, "taskId"));
    if (!taskId.empty()) {
        if (!taskRead) return a2aFail("Task reader required");
        const Value task = TRY(taskRead(ctx, taskId));
        const Value& state = protocol::MemberOrNull(task, "state");
        if (!sameText(protocol::MemberOrNull(task, "taskId"), taskId) ||
            !sameText(protocol::MemberOrNull(task, "caseId"), caseId) ||
            protocol::MemberOrNull(task, "paused") == Value(true) || sameText(state, "canceled") ||
            sameText(state, "closed"))
            return a2aFail("Task unavailable");
        const std::string participation = protocol::TextOrEmpty(protocol::MemberOrNull(fact, "participationId"));
        if (!participation.empty()) {
            const auto row = a2aLast(task.find("participations"), participation, "participationId");
            const std::string rowState =
                row ? protocol::TextOrEmpty(protocol::MemberOrNull(*row, "state")) : std::string();
            if (!row || !sameText(protocol::MemberOrNull(*row, "subjectId"), subject) ||
                protocol::MemberOrNull(*row, "scopeAvailable") == Value(false) ||
                !connectionEqual(protocol::MemberOrNull(*row, "scopeVersion"),
                                 protocol::MemberOrNull(fact, "participationScopeVersion")) ||
                !(rowState == "active" || rowState == "delivered" || rowState == "accepted" || rowState == "disputed"))
                return a2aFail("Participation unavailable");
        } else if (!sameText(protocol::MemberOrNull(task, "requesterId"), subject)) {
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
