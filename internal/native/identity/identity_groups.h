// Identity display groups: the group documents and their checks, the journal
// of every proof this identity signs (kept with its exact bytes until the
// service acknowledges it or closes its operation), and the component that
// prepares, signs once after the person's choice, and recovers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace identitygroups {

// Validates one document against the named schema of the built-in collection
// and, for the group intent, the intent rules; the decoded object with the
// schema's top-level defaults filled in. Every refusal is
// invalid_identity_group (400).
Result<protocol::Value> parse(std::string_view schemaName, std::string_view document);
// "<kind>:<id>:<version>" of a source reference.
std::string factsKey(const protocol::Value& source);
// Whether both values have canonical forms and these are the same bytes.
bool canonicalEqual(const protocol::Value& a, const protocol::Value& b);

}  // namespace identitygroups

// The compact JSON text of a value: ordered objects in their order, maps by
// key, lone surrogates kept as "\u" escapes.
Result<std::string> groupWire(const protocol::Value& value);
// A deep copy through groupWire; nothing when the value does not survive.
std::optional<protocol::Value> groupClone(const protocol::Value& value);
// The exact intent text of a group intent given in any member order.
Result<std::string> groupIntentText(const protocol::Value& value);
// An integer unchanged; a float or a decimal text truncated toward zero; else 0.
int64_t groupInt(const protocol::Value* value);

// The journal of this identity's group proofs, one record per identity and
// endpoint; every operation runs under the open lease of its caller.
struct groupJournal {
    Runtime* runtime;
    const nativeIdentityLease& lease;

    std::string key() const;
    // The record's three lists (absent ones empty); identity_group_original_changed
    // when one is present but not a list.
    Result<protocol::Object> read(const Context& ctx) const;
    Result<void> update(const Context& ctx,
                        const std::function<Result<void>(protocol::Array& pending, protocol::Array& originals,
                                                         protocol::Array& receipts)>& change) const;

    Result<protocol::Value> find(const Context& ctx, std::string_view proofId, bool withOriginals) const;
    // Proves the row an unaltered original of this identity: (intent, proof).
    Result<std::pair<protocol::Value, protocol::Value>> exact(const protocol::Value& row) const;
    // Adds a new original before it is signed; renewal is the row it replaces.
    Result<void> journal(const Context& ctx, const protocol::Value& row,
                         const std::optional<protocol::Value>& renewal) const;
    // Compare-and-swap of one pending row; the new row.
    Result<protocol::Value> replace(const Context& ctx, const protocol::Value& row, const protocol::Object& change) const;
    Result<protocol::Value> status(const protocol::Value& row, const protocol::Value& answer) const;
    Result<protocol::Value> settle(const Context& ctx, const protocol::Value& row, const protocol::Value& status) const;
    Result<protocol::Value> reconcile(const Context& ctx, const protocol::Value& row) const;
    Result<protocol::Value> send(const Context& ctx, const protocol::Value& row) const;
    protocol::Value locator(const protocol::Value& row) const;
};

// Whether a submission failure is the service's business refusal (it blocks
// retrying) rather than a transport, session, throttling or control problem.
bool groupBusinessRejected(const fault::Error& error);

// One preview of a proof, kept 300 seconds.
struct groupPreview {
    nativeIdentityLease lease;
    std::string payloadJson;
    std::string proofJson;
    protocol::Value preview;
    std::optional<protocol::Value> renewal;
    std::optional<protocol::Value> receipt;
    std::string state;  // "prepared", "running", "completed", "original-operation-needs-reconciliation"
    int64_t expires = 0;  // Unix milliseconds
};

// This identity's part in identity display groups. serial is held for the
// whole of Prepare, ExecuteReviewed and Recover; mu guards the previews and
// the closed flag and is never held across a call, a signature, a store
// access or the person's choice.
class NativeIdentityGroupOperations {
public:
    explicit NativeIdentityGroupOperations(Runtime* runtime) : runtime_(runtime) {}

    Result<protocol::Value> Prepare(const Context& ctx, const protocol::Value& input);
    Result<protocol::Value> Preview(const Context& ctx, std::string_view previewId);
    Result<protocol::Value> ExecuteReviewed(const Context& ctx, std::string_view previewId,
                                            const std::optional<ChoiceScope>& scope);
    Result<protocol::Value> CancelPreview(const Context& ctx, std::string_view previewId);
    Result<protocol::Value> Recover(const Context& ctx, std::string_view action, std::string_view proofId);
    void Close();
    int64_t pendingInteractions();

private:
    Result<identityLeaseHandle> begin(const Context& ctx);
    Result<protocol::Value> current(const Context& ctx, const nativeIdentityLease& lease);
    Result<protocol::Value> prepareBytes(const Context& ctx, const nativeIdentityLease& lease,
                                         const std::string& intentText, const std::string& decision,
                                         const std::optional<protocol::Value>& renewal);
    Result<std::string> sign(const Context& ctx, const nativeIdentityLease& lease, const std::string& proofText,
                             const protocol::Value& proof);
    Result<protocol::Value> execute(const Context& ctx, const nativeIdentityLease& lease, const groupPreview& preview);
    void dropExpiredLocked();
    int64_t nowMillis() const;
    int64_t nowSeconds() const { return nowMillis() / 1000; }

    Runtime* const runtime_;
    std::mutex serial_;
    std::mutex mu_;
    bool closed_ = false;
    std::map<std::string, groupPreview> previews_;
};

}  // namespace nimbra::native
