// The help sources: one read of the service per source request, checked
// strictly against the request and turned into basis records, and the small
// value rules every source and the session recording share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "native/help/help_store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The page a source read (plain form, with any defaults its kind fills in)
// and its basis records in item order.
struct helpSourcePage {
    protocol::Value page;
    protocol::Array records;
};

// Lower-case hex SHA-256 of the value's EncodeJS text; ordered objects keep
// their member order. Fails only where EncodeJS fails.
Result<std::string> helpHash(const protocol::Value& value);

// Replaces the first object of rows whose member equals row's member (same
// JSON type and value) in place, else appends row.
void helpUpsert(protocol::Array& rows, std::string_view member, protocol::Value row);

// The code a failed source reports: not_found, binding_revoked,
// insufficient_scope and consent_revoked as they are, source_failed for
// every other failure.
std::string helpSourceError(const fault::Error& error);

// Whether the value is an identity number text.
bool helpSubject(const protocol::Value& value);
// Whether the value is a content digest text (64 lower-case hex digits).
bool helpDigest(const protocol::Value& value);

// Equality of page and item members: the same JSON type and value, where
// an absent member equals only an absent or null one.
bool helpSame(const protocol::Value* a, const protocol::Value* b);

// The first 16 distinct identity numbers among the candidates (anything
// else skipped) and whether there were more.
struct helpParticipants {
    protocol::Array ids;
    bool truncated = false;
};
helpParticipants helpParticipantIds(const std::vector<const protocol::Value*>& candidates);

// The fixed members of a basis record around what its source determined;
// checks the record against the basis schema (help_operation_failed, 409).
struct helpRecordParts {
    std::string key;
    protocol::Value kind;
    protocol::Value id;
    std::string sourceRevision;
    int64_t checkedAt = 0;
    protocol::Value locator;
    std::string_view classification;
    helpParticipants participants;
    bool withTruncation = false;
};
Result<protocol::Value> helpBasisRecord(helpRecordParts parts);

// The participant directory's kinds "participants-v2" and "participant-v2".
Result<helpSourcePage> helpParticipantSource(helpLease& lease, const Context& ctx, const protocol::Value& request);

}  // namespace nimbra::native
