// The reads that let the agent choose the work to build a method operation on:
// the person's work items with usable results, one case in full, and the
// person's original application of a method version that a reverification
// reuses. Nothing is stored.
#include "native/work/capsule_work.h"
#include "native/work/work_results.h"
#include "native/work/work_selection.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

Value memberOr(const Value& object, std::string_view name, Value fallback) {
    const Value* value = object.find(name);
    return value != nullptr && !value->isNull() ? *value : std::move(fallback);
}

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

Value resultSummary(const Value& view, const Value& result) {
    OrderedObject out;
    for (std::string_view name : {"id", "version", "summary", "reportedOutcome"})
        out.set(std::string(name), memberOr(result, name, Value()));
    auto refs = workVerificationRefs(view, result);
    out.set("verificationRefs", Value(Array(std::make_move_iterator(refs.begin()), std::make_move_iterator(refs.end()))));
    return Value(std::move(out));
}

const Value& memberObject(const Value& object, std::string_view name) {
    static const Value none{Object{}};
    const Value* value = object.find(name);
    return value != nullptr && value->isObject() ? *value : none;
}

}  // namespace

Result<Value> NativeCapsuleWork::sources(const Context& ctx, const nativeIdentityLease& lease,
                                         const Value& input) const {
    const std::string& owner = lease.scope.Owner;
    const std::string* action = input.findString("action");
    const std::string chosen = action ? *action : std::string();
    Object body{{"subjectId", Value(owner)}, {"limit", Value(7)}, {"after", memberOr(input, "after", Value())}};
    const Value answer = TRY(read(ctx, lease, "/v2/history/query", Value(std::move(body))));
    Array items;
    if (const Value* listed = answer.find("items"); listed != nullptr && listed->isArray()) {
        for (const Value& element : listed->array()) {
            auto entry = protocol::ObjectOrNone(element);
            if (!entry || !textIs(entry->find("kind"), "case-history")) continue;
            const Value* caseId = entry->find("caseId");
            if (caseId == nullptr || caseId->isNull()) continue;
            Array results;
            for (const Value& result : workResults(*entry, owner, chosen)) results.push_back(resultSummary(*entry, result));
            if (chosen != "reference" && results.empty()) continue;
            OrderedObject item;
            item.set("caseId", *caseId);
            item.set("title", memberOr(*entry, "title", Value("当前工作")));
            item.set("summary", memberOr(*entry, "summary", Value("")));
            item.set("synthetic", memberOr(*entry, "synthetic", Value()));
            item.set("results", Value(std::move(results)));
            items.emplace_back(std::move(item));
        }
    }
    OrderedObject out;
    out.set("items", Value(std::move(items)));
    out.set("nextCursor", memberOr(answer, "nextCursor", Value()));
    out.set("subjectId", Value(owner));
    return Value(std::move(out));
}

Result<Value> NativeCapsuleWork::work(const Context& ctx, const nativeIdentityLease& lease, const Value& input) const {
    Object body;
    if (const Value* task = input.find("taskId"); task != nullptr && !task->isNull())
        body.insert_or_assign("taskId", *task);
    const std::string* caseId = input.findString("caseId");
    const std::string path = "/v2/cases/" + (caseId ? *caseId : std::string()) + "/read";
    Value answer = TRY(read(ctx, lease, path, Value(std::move(body))));
    auto view = protocol::ObjectOrNone(answer);
    if (!view) return fail("native_remote_input_invalid", 400);
    workCaseNamed(*view, lease.scope.Owner);
    return std::move(*view);
}

Result<Value> NativeCapsuleWork::original(const Context& ctx, const nativeIdentityLease& lease, const Value& input,
                                          const Value& result, const Value& originRef) const {
    Object body{{"limit", Value(20)}};
    for (std::string_view name : {"capsuleId", "versionId", "caseId"})
        body.insert_or_assign(std::string(name), memberOr(input, name, Value()));
    std::optional<Value> found;
    TRY(pages(ctx, lease, "/v2/capsules/uses/query", std::move(body), [&](const Value& answer) -> Result<bool> {
        const Value* items = answer.find("items");
        if (items == nullptr || !items->isArray()) return false;
        for (const Value& item : items->array()) {
            if (!textIs(item.find("subjectId"), lease.scope.Owner) || !textIs(item.find("kind"), "apply") ||
                !textIs(item.find("sourceStatus"), "current"))
                continue;
            const Value& record = memberObject(item, "record");
            const Value& resultRef = memberObject(record, "resultRef");
            const Value& origin = memberObject(record, "originRef");
            if (record.find("resultRef") == nullptr || !workSame(resultRef, result)) continue;
            if (record.find("originRef") == nullptr || !workEqual(origin.find("kind"), originRef.find("kind")) ||
                !workSame(origin, originRef))
                continue;
            found = item;
            return true;
        }
        return false;
    }));
    if (!found) return fail("capsule_application_required", 409);
    return std::move(*found);
}

Result<Value> NativeCapsuleWork::originalApplication(const Context& ctx, const nativeIdentityLease& lease,
                                                     const Value& input) const {
    Object caseInput;
    if (const Value* caseId = input.find("caseId")) caseInput.insert_or_assign("caseId", *caseId);
    const Value view = TRY(work(ctx, lease, Value(std::move(caseInput))));
    const Value* reference = input.find("resultRef");
    auto result = workResult(view, lease.scope.Owner, "reverify", reference ? *reference : Value(Object{}));
    if (!result) return fail("capsule_work_current_result_required", 409);
    return original(ctx, lease, input, *result, capsuleWorkOriginRef(view, *result));
}

Value capsuleWorkOriginRef(const Value& view, const Value& result) {
    const std::optional<Value> origin = workOrigin(view, result);
    const Value& kind = memberObject(result, "origin");
    OrderedObject out;
    for (std::string_view name : {"id", "version"})
        if (const Value* value = origin ? origin->find(name) : nullptr) out.set(std::string(name), *value);
    if (const Value* value = kind.find("kind")) out.set("kind", *value);
    return Value(std::move(out));
}

}  // namespace nimbra::native
