// Result selection over work views.
#include "native/work/work_results.h"

#include <algorithm>
#include <map>

#include "native/work/work_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

const Value* arrayMember(const Value& view, std::string_view name) {
    const Value* list = view.find(name);
    return list != nullptr && list->isArray() ? list : nullptr;
}

}  // namespace

bool workSame(const Value& a, const Value& b) {
    return workEqual(a.find("id"), b.find("id")) && workInteger(a.find("version")) == workInteger(b.find("version"));
}

std::vector<Value> workLatest(const Value* values) {
    std::vector<Value> rows;
    if (values == nullptr || !values->isArray()) return rows;
    for (const Value& value : values->array()) {
        auto row = protocol::ObjectOrNone(value);
        if (!row) continue;
        const Value* superseded = row->find("supersededInVisibleHistory");
        if (superseded != nullptr && superseded->isBool() && superseded->asBool()) continue;
        rows.push_back(std::move(*row));
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Value& a, const Value& b) {
        return workInteger(a.find("version")) < workInteger(b.find("version"));
    });
    std::vector<Value> out;
    std::map<std::string, std::size_t, std::less<>> place;
    for (Value& row : rows) {
        const std::string* id = row.findString("id");
        const std::string key = id ? *id : std::string();
        auto [at, added] = place.try_emplace(key, out.size());
        if (added)
            out.push_back(std::move(row));
        else
            out[at->second] = std::move(row);
    }
    return out;
}

std::optional<Value> workOrigin(const Value& view, const Value& result) {
    const Value* origin = result.find("origin");
    if (origin == nullptr || !origin->isObject()) return std::nullopt;
    const Value* entries = arrayMember(view, textIs(origin->find("kind"), "attempt") ? "attempts" : "interventions");
    if (entries == nullptr) return std::nullopt;
    const Value* actor = result.find("actorId");
    for (const Value& entry : entries->array()) {
        if (!entry.isObject() || !workSame(entry, *origin)) continue;
        const Value* entryActor = entry.find("actorId");
        if (actor != nullptr && entryActor != nullptr && workEqual(entryActor, actor)) return entry;
    }
    return std::nullopt;
}

std::vector<Value> workResults(const Value& view, std::string_view owner, std::string_view action) {
    std::vector<Value> out;
    for (Value& result : workLatest(view.find("results"))) {
        if (!textIs(result.find("provenance"), "native-v2")) continue;
        const bool allowed = action == "publish" ? textIs(result.find("reportedOutcome"), "succeeded")
                                                 : textIs(result.find("actorId"), owner);
        if (!allowed || !workOrigin(view, result)) continue;
        out.push_back(std::move(result));
    }
    return out;
}

std::optional<Value> workResult(const Value& view, std::string_view owner, std::string_view action,
                                const Value& reference) {
    for (Value& result : workResults(view, owner, action))
        if (workSame(result, reference)) return std::move(result);
    return std::nullopt;
}

std::vector<Value> workVerificationRefs(const Value& view, const Value& result) {
    std::vector<Value> out;
    const Value* records = arrayMember(view, "verificationRecords");
    if (records == nullptr) return out;
    for (const Value& entry : records->array()) {
        if (!textIs(entry.find("type"), "verification")) continue;
        const Value* record = entry.find("record");
        if (record == nullptr || !record->isObject() || textIs(entry.find("referenceStatus"), "unavailable")) continue;
        const Value* target = record->find("target");
        if (target == nullptr || !target->isObject() || !textIs(target->find("type"), "result") ||
            !workSame(*target, result))
            continue;
        protocol::Object ref;
        if (const Value* id = entry.find("id")) ref.insert_or_assign("id", *id);
        if (const Value* version = entry.find("version")) ref.insert_or_assign("version", *version);
        out.emplace_back(std::move(ref));
    }
    return out;
}

}  // namespace nimbra::native
