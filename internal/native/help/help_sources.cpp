// The help sources: the runner that sends one request's read, the search and
// discovery kinds with their page checks and basis records, and the value
// rules every source shares.
#include "native/help/help_sources.h"

#include <set>
#include <span>
#include <utility>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "native/runtime/runtime.h"
#include "opportunities/opportunities.h"
#include "protocol/number_of.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"
#include "searchv2/searchv2.h"
#include "servicepatterns/servicepatterns.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

// The most items any page may hold, whatever its request's limit.
constexpr std::size_t kPageMaxItems = 40;
// The longest second-version cursor, in UTF-16 units.
constexpr std::size_t kCursorMaxUnits = 4096;
constexpr std::size_t kMaxParticipantIds = 16;

// The members of a first-version search item's source its locator keeps.
constexpr std::string_view kSearchLocator[] = {"kind",           "id",          "versionId",      "version",
                                               "sourceVersion",  "projectionRule", "declarationId", "declarationHash",
                                               "revision",       "evidenceId",  "observationId"};
// The members of a second-version reference its locator keeps.
constexpr std::string_view kLocatorV2[] = {
    "sourceKind", "id",         "versionId",     "version",       "schemaVersion",   "key",     "projectionRule",
    "subjectId",  "projectId",  "statementId",   "documentEventId", "policyEventId", "recruitmentId", "eventId",
    "taskId",     "operationId", "declarationId", "declarationHash", "revision"};
// The lists of a second-version object whose elements name participants.
constexpr std::string_view kCandidateLists[] = {"attempts",           "interventions", "results",
                                                "verificationRecords", "participation", "participations"};

fault::Error invalid() {
    return fault::Error("help_source_invalid", 409);
}

const Value* member(const Value* object, std::string_view name) {
    return object != nullptr && object->isAnyObject() ? object->find(name) : nullptr;
}

bool isFalse(const Value* value) {
    return value != nullptr && value->isBool() && !value->asBool();
}

bool absentOrNull(const Value* value) {
    return value == nullptr || value->isNull();
}

std::size_t unitLength(const Value& text) {
    return text.isUnits() ? text.units().size() : protocol::TextLength(text.string());
}

// An absent or null cursor, or a text of at most 4,096 UTF-16 units.
bool cursorV2(const Value* cursor) {
    if (absentOrNull(cursor)) return true;
    return (cursor->isString() || cursor->isUnits()) && unitLength(*cursor) <= kCursorMaxUnits;
}

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

// The present members of source, in the listed order (null included).
OrderedObject locatorOf(const Value* source, std::span<const std::string_view> names) {
    OrderedObject locator;
    for (std::string_view name : names)
        if (const Value* value = member(source, name)) locator.set(std::string(name), *value);
    return locator;
}

Value locatorV2(const Value* reference, const std::string& contentVersion) {
    OrderedObject locator = locatorOf(reference, kLocatorV2);
    locator.set("apiVersion", Value(2));
    locator.set("contentVersion", Value(contentVersion));
    return Value(std::move(locator));
}

std::vector<const Value*> candidatesV2(const Value* object) {
    std::vector<const Value*> out;
    for (std::string_view name : {"subjectId", "requesterId", "authorId", "ownerId"}) out.push_back(member(object, name));
    out.push_back(member(member(object, "participant"), "subjectId"));
    out.push_back(member(object, "reportedBy"));
    for (std::string_view list : kCandidateLists) {
        const Value* elements = member(object, list);
        if (elements == nullptr || !elements->isArray()) continue;
        for (const Value& element : elements->array())
            for (std::string_view name : {"actorId", "subjectId", "reportedBy"}) out.push_back(member(&element, name));
    }
    if (const Value* contributors = member(object, "contributors"); contributors && contributors->isArray())
        for (const Value& contributor : contributors->array()) out.push_back(&contributor);
    return out;
}

std::string_view searchClassification(const Value* type) {
    return textIs(type, "opportunity") || textIs(type, "worker") || textIs(type, "hub") ? "self-declared"
                                                                                        : "source-record";
}

// What every kind of this file shares: the request's kind, its normalised
// body and the values the page is checked against.
struct sourceRead {
    std::string_view kind;
    std::string_view path;
    Value body;
    const Value* type = nullptr;  // the requested type, inside body
    int64_t limit = 0;
};

Result<sourceRead> prepared(std::string_view kind, const Value& input) {
    if (kind == "search") {
        return sourceRead{.kind = kind, .path = "/v1/search/query", .body = input,
                          .limit = protocol::TruncatedInteger(member(member(&input, "query"), "limit"))};
    }
    if (kind == "discovery")
        return sourceRead{.kind = kind, .path = "/v1/discovery/query", .body = input,
                          .limit = protocol::TruncatedInteger(member(&input, "limit"))};
    if (kind == "search-v2") {
        Value body = TRY(searchv2::ParseQuery(TRY(protocol::Encode(input))));
        const int64_t limit = protocol::TruncatedInteger(member(member(&body, "query"), "limit"));
        return sourceRead{.kind = kind, .path = "/v2/search/query", .body = std::move(body), .limit = limit};
    }
    if (kind == "discovery-v2") {
        Value body = TRY(opportunities::parseOptions(&input, false));
        const int64_t limit = protocol::TruncatedInteger(member(&body, "limit"));
        return sourceRead{.kind = kind, .path = "/v2/discovery/query", .body = std::move(body), .limit = limit};
    }
    return std::unexpected(invalid());
}

// Steps every page of the four kinds passes, then the kind's own page checks.
Result<void> pageChecks(const sourceRead& read, const helpLease& lease, Value& page) {
    if (!page.isObject()) return std::unexpected(invalid());
    const Value* items = page.find("items");
    if (items == nullptr || !items->isArray() || items->array().size() > kPageMaxItems)
        return std::unexpected(invalid());
    const Value* endpoint = page.find("endpoint");
    if (!absentOrNull(endpoint) && !textIs(endpoint, lease.scope.Endpoint)) return std::unexpected(invalid());
    const auto count = static_cast<int64_t>(items->array().size());
    const Value* type = member(&read.body, "type");

    if (read.kind == "search") {
        const Value* cursor = page.find("nextCursor");
        if (protocol::TruncatedInteger(page.find("version")) != 1 || !helpSame(page.find("type"), type) ||
            !textIs(endpoint, lease.scope.Endpoint) || !isFalse(page.find("capabilityVerified")) ||
            count > read.limit || !(absentOrNull(cursor) || identityformat::controlUUID(*cursor)))
            return std::unexpected(invalid());
        for (const Value& item : items->array()) {
            const Value* id = member(&item, "id");
            const Value* reasons = member(&item, "matchReasons");
            if (!item.isObject() || !helpSame(member(&item, "type"), type) || id == nullptr ||
                !identityformat::controlUUID(*id) || reasons == nullptr || !reasons->isArray())
                return std::unexpected(invalid());
        }
        return {};
    }
    if (read.kind == "discovery") {
        TRY(helpValidate("legacyDiscoveryPage", page));
        const Array& checked = page.find("items")->array();
        if (static_cast<int64_t>(checked.size()) > read.limit) return std::unexpected(invalid());
        for (const Value& item : checked) {
            const Value* sources = item.find("sources");
            if (sources == nullptr || !sources->isArray() || sources->array().size() < 2)
                return std::unexpected(invalid());
            const Value& first = sources->array()[0];
            const Value& second = sources->array()[1];
            if (!helpSame(member(&first, "projectId"), member(&read.body, "projectId")) ||
                !helpSame(member(&second, "subjectId"), item.find("subjectId")) ||
                !helpSame(member(&second, "projectId"), member(item.find("project"), "id")))
                return std::unexpected(invalid());
        }
        return {};
    }
    if (protocol::TruncatedInteger(page.find("schemaVersion")) != 2 || !isFalse(page.find("capabilityVerified")) || count > read.limit)
        return std::unexpected(invalid());
    if (read.kind == "discovery-v2") {
        const Value* computedAt = page.find("computedAt");
        if (computedAt == nullptr || !helpSafeInteger(*computedAt) || !cursorV2(page.find("nextAfter")))
            return std::unexpected(invalid());
        return {};
    }
    const Value* checkedAt = page.find("checkedAt");
    if (!helpSame(page.find("type"), type) || checkedAt == nullptr || !helpSafeInteger(*checkedAt) ||
        !cursorV2(page.find("nextCursor")))
        return std::unexpected(invalid());
    return {};
}

// The basis record of the item at index of a checked page.
Result<Value> itemRecord(const sourceRead& read, const helpLease& lease, const Value& item, const Value* orderedItem,
                         int64_t checkedAt) {
    helpRecordParts parts{.id = item.find("id") ? *item.find("id") : Value(), .checkedAt = checkedAt};
    const Value* type = member(&read.body, "type");
    std::vector<const Value*> candidates;
    if (read.kind == "search") {
        const Value* source = item.find("source");
        if (source == nullptr || !source->isObject()) return std::unexpected(invalid());
        parts.kind = *item.find("type");
        parts.locator = Value(locatorOf(source, kSearchLocator));
        parts.sourceRevision = TRY(helpHash(parts.locator));
        parts.classification = searchClassification(item.find("type"));
        const Value* record = item.find("record");
        candidates = {member(source, "ownerId"), member(record, "ownerId"), member(record, "authorId"),
                      member(record, "subjectId")};
    } else if (read.kind == "discovery") {
        Array projectIds;
        Array statementIds;
        for (const Value& source : item.find("sources")->array()) {
            projectIds.push_back(*source.find("projectId"));
            statementIds.push_back(*source.find("statementId"));
        }
        OrderedObject locator;
        locator.set("projectIds", Value(std::move(projectIds)));
        locator.set("statementIds", Value(std::move(statementIds)));
        parts.kind = Value("project-match");
        parts.locator = Value(std::move(locator));
        parts.sourceRevision = TRY(helpHash(parts.locator));
        parts.classification = "self-declared";
        candidates = {item.find("subjectId")};
    } else if (read.kind == "search-v2") {
        const Value* source = item.find("source");
        const Value* record = item.find("record");
        const Value* ref = item.find("ref");
        const Value* version = member(ref, "version");
        if (source == nullptr || !source->isObject() || record == nullptr || !record->isObject() ||
            !helpSame(item.find("type"), type) || !helpSame(member(ref, "id"), item.find("id")) ||
            version == nullptr || !helpDigest(*version) || !helpSame(item.find("sourceVersion"), version) ||
            !isFalse(item.find("capabilityVerified")))
            return std::unexpected(invalid());
        parts.kind = *item.find("type");
        parts.sourceRevision = version->string();
        parts.locator = locatorV2(source, parts.sourceRevision);
        parts.classification = searchClassification(item.find("type"));
        parts.withTruncation = true;
        candidates = candidatesV2(record);
    } else {
        const Value* id = item.find("id");
        const Value* ref = item.find("opportunityRef");
        if (id == nullptr || !helpDigest(*id) || !isFalse(item.find("capabilityVerified")) || ref == nullptr ||
            !ref->isObject() || !helpSame(member(ref, "subjectId"), item.find("subjectId")))
            return std::unexpected(invalid());
        // The revision covers the members as the page wrote them, key order
        // included, so any rewrite of them is another revision.
        auto ordered = orderedItem != nullptr ? protocol::ObjectOrNone(*orderedItem) : std::nullopt;
        if (!ordered) return std::unexpected(invalid());
        OrderedObject revision;
        for (std::string_view name : {"opportunityRef", "help", "willingness", "match"})
            if (const Value* value = ordered->find(name))
                revision.set(name == "opportunityRef" ? "source" : std::string(name), *value);
        parts.kind = Value("project-match");
        parts.sourceRevision = TRY(helpHash(Value(std::move(revision))));
        parts.locator = locatorV2(ref, parts.sourceRevision);
        parts.classification = "self-declared";
        parts.withTruncation = true;
        candidates = candidatesV2(&item);
    }
    parts.participants = helpParticipantIds(candidates);
    parts.key = TRY(helpHash(Value(
        Array{Value(lease.scope.Endpoint), Value(read.kind), parts.id, Value(parts.sourceRevision)})));
    return helpBasisRecord(std::move(parts));
}

}  // namespace

Result<std::string> helpHash(const Value& value) {
    return identityformat::Digest(TRY(protocol::EncodeJS(value)));
}

void helpUpsert(Array& rows, std::string_view name, Value row) {
    const Value* wanted = row.find(name);
    for (Value& existing : rows) {
        if (!existing.isAnyObject()) continue;
        const Value* have = existing.find(name);
        if (have != nullptr && wanted != nullptr && helpSame(have, wanted)) {
            existing = std::move(row);
            return;
        }
    }
    rows.push_back(std::move(row));
}

std::string helpSourceError(const fault::Error& error) {
    std::string code = runtimeErrorCode(error);
    for (std::string_view kept : {"not_found", "binding_revoked", "insufficient_scope", "consent_revoked"})
        if (code == kept) return code;
    return "source_failed";
}

bool helpSubject(const Value& value) {
    return value.isString() && RE2::FullMatch(value.string(), servicepatterns::subjectPattern());
}

bool helpDigest(const Value& value) {
    return value.isString() && RE2::FullMatch(value.string(), servicepatterns::hashPattern());
}

bool helpSame(const Value* a, const Value* b) {
    if (absentOrNull(a) || absentOrNull(b)) return absentOrNull(a) && absentOrNull(b);
    if (a->isAnyObject() != b->isAnyObject()) return false;
    const bool aText = a->isString() || a->isUnits();
    const bool bText = b->isString() || b->isUnits();
    if (aText != bText || (!aText && !a->isAnyObject() && a->kind() != b->kind())) return false;
    return protocol::JSONEqual(*a, *b);
}

helpParticipants helpParticipantIds(const std::vector<const Value*>& candidates) {
    helpParticipants out;
    std::set<std::string> seen;
    for (const Value* candidate : candidates) {
        if (candidate == nullptr || !helpSubject(*candidate)) continue;
        if (!seen.insert(candidate->string()).second) continue;
        if (out.ids.size() == kMaxParticipantIds) {
            out.truncated = true;
            break;
        }
        out.ids.push_back(*candidate);
    }
    return out;
}

Result<Value> helpBasisRecord(helpRecordParts parts) {
    Object record;
    record.insert_or_assign("key", Value(std::move(parts.key)));
    record.insert_or_assign("kind", std::move(parts.kind));
    record.insert_or_assign("id", std::move(parts.id));
    record.insert_or_assign("sourceRevision", Value(std::move(parts.sourceRevision)));
    record.insert_or_assign("checkedAt", Value(static_cast<long long>(parts.checkedAt)));
    record.insert_or_assign("locator", std::move(parts.locator));
    record.insert_or_assign("classification", Value(parts.classification));
    record.insert_or_assign("participantIds", Value(std::move(parts.participants.ids)));
    record.insert_or_assign("capabilityVerified", Value(false));
    record.insert_or_assign("availability", Value("unknown"));
    if (parts.withTruncation) record.insert_or_assign("participantIdsTruncated", Value(parts.participants.truncated));
    Value value(std::move(record));
    TRY(helpValidate("basis", value));
    return value;
}

Result<helpSourcePage> helpLease::source(const Context& ctx, const Value& request) {
    const std::string* kind = request.findString("kind");
    const Value* input = request.find("input");
    if (kind != nullptr && (*kind == "participants-v2" || *kind == "participant-v2"))
        return helpParticipantSource(*this, ctx, request);
    if (kind == nullptr || input == nullptr || !input->isObject()) return std::unexpected(invalid());
    const int64_t checkedAt = helpNow(*host);
    sourceRead read = TRY(prepared(*kind, *input));
    helpAnswer answer = TRY(call(ctx, read.path, read.body));
    helpSourcePage out{.page = std::move(answer.answer)};
    TRY(pageChecks(read, *this, out.page));
    const Array& items = out.page.find("items")->array();
    const Value* orderedItems = member(&answer.ordered, "items");
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Value* orderedItem = orderedItems != nullptr && orderedItems->isArray() &&
                                           i < orderedItems->array().size()
                                       ? &orderedItems->array()[i]
                                       : nullptr;
        if (!items[i].isObject()) return std::unexpected(invalid());
        out.records.push_back(TRY(itemRecord(read, *this, items[i], orderedItem, checkedAt)));
    }
    return out;
}

}  // namespace nimbra::native
