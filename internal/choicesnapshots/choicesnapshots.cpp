// The choice snapshot checks, step by step in the service's order; the first
// failing step refuses the request.
#include "choicesnapshots/choicesnapshots.h"

#include <cmath>
#include <set>
#include <vector>

#include <re2/re2.h>

#include "protocol/members.h"
#include "protocol/ordered.h"
#include "searchv2/searchv2.h"
#include "servicepatterns/servicepatterns.h"
#include "weburl/weburl.h"

namespace nimbra::choicesnapshots {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

using servicepatterns::uuidPattern;
using servicepatterns::hashPattern;

constexpr double kSafeMax = 9007199254740991.0;
constexpr std::size_t kLocalTaskRefLength = 300;
constexpr std::size_t kRationaleLength = 1200;
constexpr std::size_t kIdLength = 160;
constexpr std::size_t kCandidates = 64;
constexpr std::size_t kResults = 16;
constexpr std::size_t kWitnesses = 64;
constexpr std::size_t kResolveIds = 64;
constexpr std::size_t kSnapshotIds = 256;
constexpr std::size_t kContentBytes = 32768;
constexpr double kListLimit = 20;
constexpr long long kListDefault = 8;


template <class T = Value>
Result<T> refused() {
    return std::unexpected(fault::Error(std::string(kInvalidRequest), 400));
}

// The members of an object of either form, or nothing for any other value.
std::optional<Object> members(const Value& value) {
    if (value.isObject()) return value.object();
    if (!value.isOrdered()) return std::nullopt;
    Object out;
    for (const std::string& name : value.ordered().insertionOrder())
        out.insert_or_assign(name, *value.ordered().find(name));
    return out;
}

const Value* member(const Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

// A JSON number that is finite, whole and within [min, max].
bool within(const Value& value, double min, double max) {
    double d = 0;
    if (!value.isNumber() || !protocol::detail::decodeDouble(value, d)) return false;
    return std::isfinite(d) && std::trunc(d) == d && d >= min && d <= max;
}

// Plain texts only: a text holding an unpaired surrogate is Units, not String.
bool uuid(const Value* value) {
    return value && value->isString() && RE2::FullMatch(value->string(), uuidPattern());
}
bool hash(const Value* value) {
    return value && value->isString() && RE2::FullMatch(value->string(), hashPattern());
}
bool integerMember(const Value* value, double min) {
    return value && integer(*value, min);
}

// A list of at most max distinct UUID texts (at least one when required).
bool uuidList(const Value* value, std::size_t max, bool required) {
    if (!value || !value->isArray() || value->array().size() > max || (required && value->array().empty()))
        return false;
    std::set<std::string_view> seen;
    for (const Value& item : value->array())
        if (!uuid(&item) || !seen.insert(item.string()).second) return false;
    return true;
}

bool resultReference(const Value& value) {
    auto result = members(value);
    return result && protocol::HasExactMembers(*result, {"caseId", "id", "version"}) &&
           uuid(member(*result, "caseId")) && uuid(member(*result, "id")) &&
           integerMember(member(*result, "version"), 1);
}

Result<Value> put(Object answer) {
    if (!answer.contains("snapshotId") || !answer.contains("versionId") || !answer.contains("baseRevision") ||
        !answer.contains("preferenceRevision") || !answer.contains("content") || !answer.contains("witnesses") ||
        !protocol::HasOnlyMembers(answer, {"snapshotId", "versionId", "baseRevision", "preferenceRevision", "content",
                                           "witnesses", "resolveVersionIds"}))
        return refused();
    if (!uuid(member(answer, "snapshotId")) || !uuid(member(answer, "versionId")) ||
        !integerMember(member(answer, "baseRevision"), 0) || !integerMember(member(answer, "preferenceRevision"), 1))
        return refused();
    answer.insert_or_assign("content", TRY(parseContent(*member(answer, "content"))));
    const Value* witnesses = member(answer, "witnesses");
    if (!witnesses->isArray() || witnesses->array().empty() || witnesses->array().size() > kWitnesses) return refused();
    Array checked;
    checked.reserve(witnesses->array().size());
    for (const Value& witness : witnesses->array()) {
        auto text = protocol::EncodeJS(witness);
        if (!text) return refused();
        auto canonical = searchv2::ParseReference(*text);
        if (!canonical) return refused();
        checked.push_back(std::move(*canonical));
    }
    answer.insert_or_assign("witnesses", Value(std::move(checked)));
    if (const Value* ids = member(answer, "resolveVersionIds")) {
        if (!uuidList(ids, kResolveIds, false)) return refused();
    } else {
        answer.insert_or_assign("resolveVersionIds", Value(Array()));
    }
    return Value(std::move(answer));
}

Result<Value> preferencesSave(Object answer) {
    if (!protocol::HasExactMembers(answer, {"endpoint", "expectedRevision", "enabled", "snapshotIds"}))
        return refused();
    const Value* endpoint = member(answer, "endpoint");
    const Value* enabled = member(answer, "enabled");
    if (!integerMember(member(answer, "expectedRevision"), 0) || !endpoint->isString() ||
        !weburl::Accepts(endpoint->string()) || !enabled->isBool() ||
        !uuidList(member(answer, "snapshotIds"), kSnapshotIds, enabled->asBool()))
        return refused();
    return Value(std::move(answer));
}

}  // namespace

bool integer(const Value& value, double min) {
    return within(value, min, kSafeMax);
}

std::optional<jstext::String> text(const Value& value) {
    if (value.isUnits()) return jstext::String(value.units());
    if (value.isString()) return jstext::From(value.string());
    return std::nullopt;
}

std::optional<Value> boundedText(const Value& value, std::size_t max, bool trim) {
    auto units = text(value);
    if (!units) return std::nullopt;
    const jstext::String checked = trim ? units->Trim() : *units;
    const std::size_t length = checked.CodePointLen();
    if (length < 1 || length > max) return std::nullopt;
    if (checked.HasUnpaired()) return Value(checked.units());
    return Value(checked.Decoded());
}

std::optional<Value> reference(const Value& value) {
    auto given = members(value);
    if (!given || !protocol::HasExactMembers(*given, {"type", "id", "version"}) || !hash(member(*given, "version")))
        return std::nullopt;
    const Value* type = member(*given, "type");
    if (!type->isString()) return std::nullopt;
    const std::string& kind = type->string();
    if (kind != "history" && kind != "case" && kind != "task" && kind != "capsule" && kind != "proof" &&
        kind != "worker" && kind != "hub" && kind != "opportunity")
        return std::nullopt;
    auto id = boundedText(*member(*given, "id"), kIdLength, false);
    if (!id) return std::nullopt;
    OrderedObject out;
    out.set("type", *type);
    out.set("id", std::move(*id));
    out.set("version", *member(*given, "version"));
    return Value(std::move(out));
}

std::string key(const Value& reference) {
    const Value* id = reference.find("id");
    const auto units = id ? text(*id) : std::nullopt;
    return reference.find("type")->string() + ":" + (units ? units->MarshalJSON() : std::string("null")) + ":" +
           reference.find("version")->string();
}

Result<Value> parseContent(const Value& content) {
    auto given = members(content);
    if (!given ||
        !protocol::HasExactMembers(*given, {"localVersion", "localTaskRef", "visibleRationale", "rationaleAuthor",
                                            "candidateRefs", "selectedRefs", "resultRefs"}))
        return refused();
    const Value* version = member(*given, "localVersion");
    const Value* author = member(*given, "rationaleAuthor");
    if (!integer(*version, 1) || !author->isString() ||
        (author->string() != "user" && author->string() != "user-agent"))
        return refused();
    auto task = boundedText(*member(*given, "localTaskRef"), kLocalTaskRefLength, true);
    auto rationale = boundedText(*member(*given, "visibleRationale"), kRationaleLength, true);
    if (!task || !rationale) return refused();
    OrderedObject out;
    out.set("localVersion", *version);
    out.set("localTaskRef", std::move(*task));
    out.set("visibleRationale", std::move(*rationale));
    out.set("rationaleAuthor", *author);

    const Value* candidates = member(*given, "candidateRefs");
    if (!candidates->isArray() || candidates->array().empty() || candidates->array().size() > kCandidates)
        return refused();
    std::set<std::string> keys;
    Array candidateRefs;
    for (const Value& item : candidates->array()) {
        auto checked = reference(item);
        if (!checked || !keys.insert(key(*checked)).second) return refused();
        candidateRefs.push_back(std::move(*checked));
    }
    const Value* selected = member(*given, "selectedRefs");
    if (!selected->isArray() || selected->array().size() > kCandidates) return refused();
    Array selectedRefs;
    for (const Value& item : selected->array()) {
        auto checked = reference(item);
        if (!checked || !keys.contains(key(*checked))) return refused();
        selectedRefs.push_back(std::move(*checked));
    }
    const Value* results = member(*given, "resultRefs");
    if (!results->isArray() || results->array().size() > kResults) return refused();
    for (const Value& item : results->array())
        if (!resultReference(item)) return refused();
    out.set("candidateRefs", Value(std::move(candidateRefs)));
    out.set("selectedRefs", Value(std::move(selectedRefs)));
    out.set("resultRefs", *results);

    Value canonical(std::move(out));
    auto encoded = jstext::EncodeJSON(canonical);
    if (!encoded || encoded->size() > kContentBytes) return refused();
    return canonical;
}

Result<Value> Parse(std::string_view action, const Value& request) {
    auto copy = members(request);
    if (!copy) return refused();
    Object answer = std::move(*copy);
    if (action == "get") {
        if (!protocol::HasExactMembers(answer, {"snapshotId"}) || !uuid(member(answer, "snapshotId"))) return refused();
    } else if (action == "receipt") {
        if (!protocol::HasExactMembers(answer, {"snapshotId", "versionId", "requestHash"}) ||
            !uuid(member(answer, "snapshotId")) || !uuid(member(answer, "versionId")) ||
            !hash(member(answer, "requestHash")))
            return refused();
    } else if (action == "delete") {
        if (!protocol::HasExactMembers(answer, {"snapshotId", "expectedRevision"}) ||
            !uuid(member(answer, "snapshotId")) || !integerMember(member(answer, "expectedRevision"), 0))
            return refused();
    } else if (action == "preferences/read") {
        if (!answer.empty()) return refused();
    } else if (action == "list") {
        if (!protocol::HasOnlyMembers(answer, {"after", "limit"})) return refused();
        if (const Value* after = member(answer, "after"); after && !uuid(after)) return refused();
        if (const Value* limit = member(answer, "limit")) {
            if (!within(*limit, 1, kListLimit)) return refused();
        } else {
            answer.insert_or_assign("limit", Value(kListDefault));
        }
    } else if (action == "put") {
        return put(std::move(answer));
    } else if (action == "preferences/save") {
        return preferencesSave(std::move(answer));
    } else {
        return refused();
    }
    return Value(std::move(answer));
}

}  // namespace nimbra::choicesnapshots
