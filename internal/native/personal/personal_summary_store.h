// Personal summaries: the component of a runtime, the one native record per
// identity that holds every summary, the sync choice and the upload queue,
// the lease every operation runs under, and the value helpers they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;
class NativePersonalSummaries;

// The key of a runtime's personal summaries.
inline constexpr RuntimeComponentKey kPersonalSummariesComponent{"personal summaries"};

// The record key prefix; the owner's identity number follows.
inline constexpr std::string_view kPersonalSummaryKey = "personal-summary:";
// Largest record file a read accepts.
inline constexpr std::size_t kMaxPersonalSummaryFileBytes = 8 * 1024 * 1024;

// What one operation pinned when it began; every read, write and remote call
// checks it again. Made by NativePersonalSummaries::begin; one per operation,
// used by one thread at a time.
struct personalSummaryLease {
    NativePersonalSummaries* host = nullptr;
    ChoiceScope scope;
    uint64_t generation = 0;
    // The live session at the start, kept only when it belongs to the owner.
    std::optional<ConnectionSnapshot> connection;
    // Key order of `summaries` in the record file as last read or written.
    std::vector<std::string> order;

    // Fails with the context's error, native_runtime_closed,
    // native_connection_selection_changed (generation moved) or
    // native_identity_changed (another scope), all 409; with network also
    // summary_binding_changed (409) unless the lease and the connection hold
    // the same binding (endpoint, binding id and generation) of the owner.
    Result<void> check(const Context& ctx, bool network) const;
    // The record of the owner (the default document when there is none),
    // read under a shared lock between two checks. A file over 8 MiB fails
    // with native_record_invalid, a damaged one with invalid_summary_local_owner
    // (both 409) or the decoder's error.
    Result<protocol::Value> read(const Context& ctx);
    // Reads the record under the exclusive lock, applies change to it and
    // writes it (summaries in the lease's order, new ids ascending); a failing
    // change writes nothing. The state as the change left it.
    Result<protocol::Value> update(const Context& ctx,
                                   const std::function<Result<void>(protocol::Value& state)>& change);
    // A lease begun without a session of the owner opens one with the
    // handshake every authenticated call makes, and holds it from then on.
    // While the person has stopped the connection or allowed none, the lease
    // stays without a session; other failures of the handshake are returned.
    Result<void> connect(const Context& ctx);
    // One POST to /v2/personal-summaries/<action> under the lease's scope,
    // the binding checked before and after (a changed binding wins over the
    // answer). The answer object (empty when the answer is not an object).
    Result<protocol::Value> call(const Context& ctx, std::string_view action, const protocol::Value& input);
};

// An operation begun on the component: its context (cancelled when the
// runtime closes) and its lease. The operation ends when this goes away.
class personalSummaryOperation {
public:
    personalSummaryOperation(Context context, std::shared_ptr<void> operation, personalSummaryLease lease)
        : context_(std::move(context)), operation_(std::move(operation)), lease(std::move(lease)) {}
    const Context& context() const { return context_; }
    // Ends the operation now (cancels its context).
    void cancel() { operation_.reset(); }

private:
    Context context_;
    std::shared_ptr<void> operation_;

public:
    personalSummaryLease lease;
};

// The source filtering of one summary: a copy with unavailable sources
// removed, whether anything was removed, whether some source went unchecked.
struct personalSummarySanitised {
    protocol::Value record;
    bool changed = false;
    bool unavailable = false;
};

// The personal summary service of a runtime. Saving, reading, listing and
// status run concurrently; syncMu serialises the person's sync choice and the
// operations that talk to the service.
class NativePersonalSummaries : public RuntimeComponent {
public:
    // The personal summaries of runtime, made with it by the server assembly.
    static NativePersonalSummaries& of(const Runtime& runtime);
    // Makes a runtime's personal summaries when the runtime is created.
    static RuntimeComponentMaker maker();

    explicit NativePersonalSummaries(Runtime* runtime) : runtime_(runtime) {}

    // Later begins and checks fail with native_runtime_closed. Idempotent.
    void Close() override;
    bool closed() const;
    Runtime& runtime() const { return *runtime_; }

    // Opens an operation that runs even while the person has stopped the
    // connection (only a closed runtime refuses), reads the identity scope and
    // takes the live session of the owner, if any. Fails with
    // native_runtime_closed, native_identity_required (both 409) and the
    // failures of the scope and session reads.
    Result<personalSummaryOperation> begin(const Context& ctx);

    // Local operations (each under the lease of the current operation).

    // Saves one summary on this device: content checked first
    // (invalid_personal_summary_request, 400), then the ids
    // (invalid_summary_id), the expected revision (local_summary_conflict)
    // and the room (summary_room_conflict), all 409. Queues the new version
    // when the sync choice allows it. A copy of the saved record.
    Result<protocol::Value> save(const Context& ctx, personalSummaryLease& lease, const protocol::Value& input);
    // Records the person's sync choice, made under confirmed (which must be
    // the lease's scope, else summary_choice_required, 409), and requeues the
    // summaries it allows. Holds syncMu. The whole record after the change.
    Result<protocol::Value> choose(const Context& ctx, personalSummaryLease& lease, const protocol::Value& input,
                                   const std::optional<ChoiceScope>& confirmed);
    // One summary with its sources checked again (sourceState, sharedToRoom
    // added), or null when there is none. Stores an invalidation when sources
    // it could check became unavailable and the summary is unchanged meanwhile.
    Result<protocol::Value> get(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId);
    // The sync choice, the queue and the counts of this device.
    Result<protocol::Value> status(const Context& ctx, personalSummaryLease& lease);
    // Metadata of every summary, most recently updated first.
    Result<protocol::Value> list(const Context& ctx, personalSummaryLease& lease);
    // A copy of record whose fragments and key references citing sources the
    // service does not report available are removed; asks about each distinct
    // source once. Never fails: an unchecked source counts as unavailable.
    personalSummarySanitised sanitise(const Context& ctx, personalSummaryLease& lease, const protocol::Value& record);
    // A new queue entry for the record, due 10 seconds from now.
    Result<protocol::Value> queueRecord(const protocol::Value& record) const;

    // Synchronisation (callers hold syncMu).

    // One sync pass: the sync choice brought in step with the service's
    // (journalled before it is sent), then every due version of the queue
    // settled or sent. A choice or operation bound to the service opens the
    // session when the lease has none. The pass result object.
    Result<protocol::Value> synchronize(const Context& ctx, personalSummaryLease& lease);
    // Reads and records the receipt of one version (opening the session when
    // the version is bound to the service); the receipt with newUploads 0.
    Result<protocol::Value> reconcile(const Context& ctx, personalSummaryLease& lease, std::string_view summaryId,
                                      std::string_view versionId);
    // Sends a journalled preference operation and settles it.
    Result<protocol::Value> dispatchPreferenceOperation(const Context& ctx, personalSummaryLease& lease,
                                                        const protocol::Value& operation);
    // Settles a preference operation against the service's stored choice.
    Result<protocol::Value> finishPreferenceOperation(const Context& ctx, personalSummaryLease& lease,
                                                      const protocol::Value& operation, const protocol::Value& choice);

    // Held by the sync choice and by every operation that talks to the service.
    std::mutex syncMu;

private:
    // Whole Unix seconds of the connection's clock.
    int64_t nowSeconds() const;

    Runtime* const runtime_;
    mutable std::mutex mu_;  // guards closed_
    bool closed_ = false;
};

// ---- record helpers -----------------------------------------------------------

// The checked record of owner: the default document for no value; otherwise
// the value itself when it has the owner's subjectId, schemaVersion 1 and the
// members preference, summaries and queue of the right kinds, else
// invalid_summary_local_owner (409).
Result<protocol::Value> psState(std::optional<protocol::Value> value, std::string_view owner);
// The default record of owner.
protocol::Value psDefaultState(std::string_view owner);
// Whether the preference lets the summary sync: enabled (or pending its
// binding), the same endpoint, an allowed room, and an existing summary only
// when includeExisting.
bool psAllowed(const protocol::Value& preference, const protocol::Value& record);
// The first queue entry whose versionId is the text given; nullptr when none.
protocol::Value* psQueueFind(protocol::Value& state, std::string_view versionId);
const protocol::Value* psQueueFind(const protocol::Value& state, std::string_view versionId);
// The summary records: the ids of order that exist, in that order, then the
// others in ascending byte order.
std::vector<const protocol::Value*> psSummaryRecords(const protocol::Value& state,
                                                     const std::vector<std::string>& order);
// The key order of `summaries` in a record file; empty when it does not decode.
std::vector<std::string> psRecordOrder(std::string_view bytes);
// Keeps the queue entries for which test holds; `queue` is always set.
void psFilterQueue(protocol::Value& state, const std::function<bool(const protocol::Value& entry)>& test);
// Checked summary content (invalid_personal_summary_request, 400).
Result<protocol::Value> psContent(const protocol::Value& value);

// Whether the service's stored choice is the one a save sent: the same
// endpoint, enabled flag, rooms and includeExisting.
bool summaryPreferenceMatches(const protocol::Value& choice, const protocol::Value& input);
// The revision of a stored choice: a whole number in 0 to 2^53 - 1, else nothing.
std::optional<int64_t> summaryPreferenceRevision(const protocol::Value* value);

// The member of an object value, nullptr when absent or not an object.
inline const protocol::Value* psMember(const protocol::Value* value, std::string_view name) {
    return value != nullptr ? value->find(name) : nullptr;
}
// Whether the member is the text given.
bool psTextIs(const protocol::Value* value, std::string_view text);

}  // namespace nimbra::native
