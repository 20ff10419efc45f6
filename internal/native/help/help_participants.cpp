// The participant directory as a help source: a directory search or one
// entry's detail, each entry a self-declared basis record of kind
// "participant".
#include "native/help/help_sources.h"

#include "protocol/number_of.h"

namespace nimbra::native {

using protocol::Array;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::size_t kMaxEntries = 20;
constexpr std::string_view kSourceKinds[] = {"profile", "project", "builder", "recruitment"};

fault::Error invalid() {
    return fault::Error("help_source_invalid", 409);
}

bool knownSourceKind(const Value* kind) {
    if (kind == nullptr || !kind->isString()) return false;
    for (std::string_view known : kSourceKinds)
        if (kind->string() == known) return true;
    return false;
}

// The entry's record; the content version covers only its sources, as a
// plain value, so neither other members nor key order change the key.
Result<Value> entryRecord(const helpLease& lease, const Value& entry) {
    const Value* kind = entry.find("sourceKind");
    const Value* id = entry.find("id");
    const Value* subject = entry.find("subjectId");
    const Value* verified = entry.find("capabilityVerified");
    if (!knownSourceKind(kind) || id == nullptr || !id->isString() || id->string().empty() || verified == nullptr ||
        !verified->isBool() || verified->asBool() || subject == nullptr || !helpSubject(*subject))
        return std::unexpected(invalid());
    const Value* sources = entry.find("sources");
    const std::string version = TRY(helpHash(sources != nullptr ? *sources : Value()));
    OrderedObject locator;
    locator.set("sourceKind", *kind);
    locator.set("id", *id);
    locator.set("apiVersion", Value(2));
    locator.set("contentVersion", Value(version));
    helpRecordParts parts{
        .key = TRY(helpHash(Value(Array{Value(lease.scope.Endpoint), Value("participant"), *kind, *id, Value(version)}))),
        .kind = Value("participant"),
        .id = Value(kind->string() + ":" + id->string()),
        .sourceRevision = version,
        .checkedAt = helpNow(*lease.host),
        .locator = Value(std::move(locator)),
        .classification = "self-declared",
        .participants = helpParticipantIds({subject}),
    };
    return helpBasisRecord(std::move(parts));
}

}  // namespace

Result<helpSourcePage> helpParticipantSource(helpLease& lease, const Context& ctx, const Value& request) {
    const std::string* kind = request.findString("kind");
    const Value* input = request.find("input");
    const bool detail = kind != nullptr && *kind == "participant-v2";
    helpAnswer answer = TRY(lease.call(ctx,
                                       detail ? "/v2/discovery/participants/detail" : "/v2/discovery/participants/query",
                                       input != nullptr ? *input : Value(protocol::Object{})));
    helpSourcePage out{.page = std::move(answer.answer)};
    const Value& page = out.page;
    if (!page.isObject() || protocol::TruncatedInteger(page.find("schemaVersion")) != 2 || !page.find("capabilityVerified") ||
        !page.find("capabilityVerified")->isBool() || page.find("capabilityVerified")->asBool())
        return std::unexpected(invalid());

    std::vector<const Value*> entries;
    if (detail) {
        const Value* participant = page.find("participant");
        const Value* wanted = input != nullptr && input->isObject() ? input : nullptr;
        if (participant == nullptr || !participant->isObject() || wanted == nullptr ||
            !helpSame(participant->find("sourceKind"), wanted->find("sourceKind")) ||
            !helpSame(participant->find("id"), wanted->find("id")))
            return std::unexpected(invalid());
        entries.push_back(participant);
    } else {
        const Value* items = page.find("items");
        if (items == nullptr || !items->isArray()) return std::unexpected(invalid());
        for (const Value& item : items->array()) entries.push_back(&item);
    }
    if (entries.size() > kMaxEntries) return std::unexpected(invalid());
    for (const Value* entry : entries) {
        if (!entry->isObject()) return std::unexpected(invalid());
        out.records.push_back(TRY(entryRecord(lease, *entry)));
    }
    TRY(lease.check(ctx));
    return out;
}

}  // namespace nimbra::native
