// What a text sent to a peer was selected from, proven right before every use:
// the source (retained local work or a readable service Task) with the
// snapshot an association keeps of it, and the Case facts an Attempt send is
// pinned to.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

struct nativeIdentityLease;
class Store;

// The current source object and the snapshot: a new one without frozen, else
// a copy of frozen. Refuses with "A2A: select real local work or a readable
// request", "A2A: selected request unavailable", "A2A: original request
// source unavailable", "A2A: selected local work unavailable" or "A2A:
// original local source changed"; read and lease failures pass unchanged.
Result<std::pair<protocol::Value, protocol::Value>> a2aSourceAccess(const Context& ctx,
                                                                   const nativeIdentityLease& lease,
                                                                   const protocol::Value* selected,
                                                                   const protocol::Value* frozen);

// A display title of a local work record, a Task record or a Case reading.
std::string a2aSourceTitle(const protocol::Value& current);

// The last object of rows whose key member (text, else empty) equals id.
std::optional<protocol::Value> a2aLast(const protocol::Value* rows, std::string_view id, std::string_view key);

// The ordered wire form of a fact context: all seven members, both nested
// objects complete, null where the stored value lacks a member.
protocol::Value a2aFactWire(const protocol::Value& context);

// The service reads a fact context rests on.
struct a2aFactReaders {
    std::function<Result<protocol::Value>(const Context&, const std::string& caseId, const protocol::Value& query)>
        caseRead;
    std::function<Result<protocol::Value>(const Context&, const std::string& taskId)> taskRead;

    // The Case as read and the fact context of the Attempt: from the
    // selection, or (frozen given) rebuilt from frozen and required equal to
    // it. Refuses with "A2A: " and the cause; reader errors pass unchanged.
    Result<std::pair<protocol::Value, protocol::Value>> resolve(const Context& ctx, const std::string& caseId,
                                                                const std::string& attemptId,
                                                                const protocol::Value* selection,
                                                                const std::string& subject,
                                                                const protocol::Value* frozen) const;
};

// The two readers over the lease: POST /v2/cases/<id>/read and GET
// /v2/tasks/<id>, each id one escaped path segment.
a2aFactReaders a2aLeaseReaders(const nativeIdentityLease& lease);

}  // namespace nimbra::native
