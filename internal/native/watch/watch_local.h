// The watch record of one identity at one endpoint and the component that
// owns it: start, halt (with the grant's revocation), resume, status, the
// room check, the host-work verification, the acknowledgement and the host
// execution journal. Every step runs under the caller's identity lease and
// never holds the data directory's lock across a request to the service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The watch record as read: the top-level object (its `watches` an object of
// entries) and the watch ids in the order they stand in the file.
struct watchRecord {
    protocol::Object top;
    std::vector<std::string> order;

    protocol::Object& watches();
    const protocol::Object& watches() const;
    // The entry of id, or nullptr.
    protocol::Object* entry(std::string_view id);
};

// The record key: "native-watch:" + endpoint + ":" + owner.
std::string nativeWatchRecordKey(std::string_view endpoint, std::string_view owner);
// {subjectId, endpoint, bindingId, generation} of a lease.
protocol::Value nativeWatchBindingLease(const nativeIdentityLease& lease);
// Whether value holds only decimal digits (at least one) and value <= upper,
// both read as unbounded integers.
bool watchSequenceWithin(const protocol::Value* value, std::string_view upper);
// Lower-case hex SHA-256 of the canonical JavaScript text of the items.
std::string nativeWatchHash(const protocol::Array& items);
// The delay after a failed check, from the count of failures before it.
int64_t nativeWatchFailureDelay(int64_t failures);
// The messages that are work for the owner's agent: others' accepted texts not
// written under the watch's own grant, limited to the pending work's range.
protocol::Array nativeWatchItems(const protocol::Array& messages, std::string_view owner,
                                 const protocol::Object& entry, const protocol::Value* pending);

class NativeWatch {
public:
    NativeWatch(Runtime* runtime, std::string instanceID);

    const std::string& instanceID() const { return instanceID_; }
    // Whole Unix seconds of the connection's clock.
    int64_t now() const;

    using change = std::function<Result<void>(watchRecord&)>;
    // Reads the record (and with a change, changes and writes it under one
    // exclusive hold); the lease is checked before and after.
    Result<watchRecord> state(const Context& ctx, const nativeIdentityLease& lease, const change& apply) const;
    Result<std::optional<protocol::Object>> row(const Context& ctx, const nativeIdentityLease& lease,
                                                std::string_view id) const;
    Result<protocol::Value> Status(const Context& ctx, const nativeIdentityLease& lease, std::string_view id) const;
    protocol::Value projectStatus(const watchRecord& record, std::string_view id) const;
    // The active room agent grant with that id, or nothing.
    Result<std::optional<protocol::Value>> grant(const Context& ctx, const nativeIdentityLease& lease,
                                                 std::string_view room, std::string_view grantId) const;

    Result<protocol::Value> StartReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                          const protocol::Value& input, const std::optional<ChoiceScope>& scope) const;
    Result<protocol::Value> Halt(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                 std::string_view finalState, std::string_view expectedGrant) const;
    Result<protocol::Value> ResumeReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                           const protocol::Value& input, const std::optional<ChoiceScope>& scope) const;

    // The room check; host makes a changed source an error.
    Result<protocol::Value> Check(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                  bool host) const;
    Result<protocol::Value> VerifyHostWork(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                           std::string_view workId) const;
    Result<protocol::Value> Ack(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                std::string_view workId) const;

    Result<void> RecordHostExecution(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                     std::string_view workId, const protocol::Value& execution) const;
    Result<void> RecordHostCancellation(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                                        const protocol::Value& reference, const protocol::Value& result) const;

    // The record read without a lease (for the local status): verify scope,
    // read, decode.
    Result<watchRecord> readLocal(const Context& ctx, const ChoiceScope& scope) const;

private:
    Result<std::pair<protocol::Value, protocol::Array>> messages(const Context& ctx, const nativeIdentityLease& lease,
                                                                 const protocol::Object& entry,
                                                                 const std::string& cursor) const;
    void recordFailure(const Context& ctx, const nativeIdentityLease& lease, std::string_view id,
                       int64_t revision) const;
    Result<std::optional<std::string>> taskEnded(const Context& ctx, const nativeIdentityLease& lease,
                                                 const protocol::Object& entry) const;

    Runtime* const runtime_;
    const std::string instanceID_;
};

// Small readers of record members.
const std::string* watchText(const protocol::Object& object, std::string_view name);
// The member's text, or the empty text.
std::string watchString(const protocol::Object& object, std::string_view name);
std::string watchTextOr(const protocol::Value* object, std::string_view name);
int64_t watchInteger(const protocol::Object& object, std::string_view name);
const protocol::Object* watchObjectMember(const protocol::Object& object, std::string_view name);

}  // namespace nimbra::native
