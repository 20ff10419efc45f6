// The help records of one identity and endpoint under help-v2 (one session
// file per help session, one action file per prepared action) and the lease
// every help operation reaches them through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest session record, in its UTF-16-preserving JSON encoding.
inline constexpr std::size_t kHelpSessionMaxBytes = 524288;
// Largest action record, in the same encoding.
inline constexpr std::size_t kHelpActionMaxBytes = 100000;
// The folder of the help records inside the data directory.
inline constexpr std::string_view kHelpDirectory = "help-v2";

// A service answer as a plain object and with its members in the order received.
struct helpAnswer {
    protocol::Value answer;
    protocol::Value ordered;
};

struct helpSourcePage;

// A change of a loaded session record, made in place; its error leaves the
// file as it was.
using helpSessionChange = std::function<Result<void>(protocol::Value& record)>;
// A change of an action record: the current record (nothing when there is
// none) to the record to write.
using helpActionChange =
    std::function<Result<std::optional<protocol::Value>>(std::optional<protocol::Value> current)>;

// What one help tool call pinned when it began: the identity scope (no owner
// only for a public read) and the runtime generation. Every step checks it
// before and after; each record access is one store operation and none spans
// a remote call. Never stored; one per call.
struct helpLease {
    NativeHelp* host = nullptr;
    ChoiceScope scope;
    uint64_t generation = 0;

    // Fails with help_identity_changed (409) when the component closed, the
    // runtime closed or moved to another generation, or the directory's scope
    // differs; with the context's error when it ended; the scope read's
    // failures pass through.
    Result<void> check(const Context& ctx) const;

    // The session record (defaults filled in), read under a shared lock.
    Result<protocol::Value> get(const Context& ctx, std::string_view sessionId);
    // A new session from a checked start input, written under the exclusive lock.
    Result<protocol::Value> create(const Context& ctx, const protocol::Value& input);
    // Loads the session under the exclusive lock, compares the expected
    // revision (help_session_changed, 409), runs change, restores the
    // immutable members, raises the revision by one and writes the record;
    // over 524,288 bytes fails with help_local_storage_full (409) and writes
    // nothing. The record as written.
    Result<protocol::Value> update(const Context& ctx, std::string_view sessionId,
                                   std::optional<int64_t> expectedRevision, const helpSessionChange& change);
    // The action record of the session's operation (nothing when absent);
    // with a change, its result is written under the exclusive lock (nothing
    // or over 100,000 bytes: help_operation_invalid, 409).
    Result<std::optional<protocol::Value>> operation(const Context& ctx, std::string_view sessionId,
                                                     std::string_view operationId, const helpActionChange* change);
    // The action records of several operations of the session (nothing for
    // each one absent), read in one shared lock span.
    Result<std::vector<std::optional<protocol::Value>>> operations(const Context& ctx, std::string_view sessionId,
                                                                   const std::vector<std::string>& operationIds);
    // Removes the session's action files and then its session file.
    // {"id", "deleted": true, "localOnly": true, "remoteOperationsCanceled": false}.
    Result<protocol::Value> forget(const Context& ctx, std::string_view sessionId);
    // One request to the service under the lease's scope: POST with a body,
    // GET without; unauthenticated exactly when the lease has no owner. A
    // failed check after the call wins over its answer.
    Result<helpAnswer> call(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& body);

    // Reads the checked query input's requests one after another; a failed
    // source is reported in its result after a lease check (whose failure
    // ends the call). With a session id the session is read first and the
    // basis and query records are kept in it by one update; without one
    // nothing is written.
    Result<protocol::Value> query(const Context& ctx, std::string_view sessionId, const protocol::Value& input);
    // One source request's read, page checks and basis records: all of them
    // or the source's error (help_source_invalid for a page or item the
    // request could not have produced, help_operation_failed for a record
    // outside the basis schema, the read's or normalisation's own error).
    Result<helpSourcePage> source(const Context& ctx, const protocol::Value& request);

    // Writes the input's offers over the unselected ones under the expected
    // revision, each citing only observed basis records and naming only the
    // participants those records name; a selected offer may come again only
    // unchanged. The session view of the record as written.
    Result<protocol::Value> compose(const Context& ctx, std::string_view sessionId, const protocol::Value& input);
    // Replaces the person's choice by the input's offer ids, each an offer
    // whose basis is still observed (else help_selection_refresh_required).
    Result<protocol::Value> selectOffers(const Context& ctx, std::string_view sessionId, const protocol::Value& input);
    // Runs every stored query that lists a key an offer cites once more and
    // rates each offer current, changed or unavailable; writes nothing, and
    // fails with help_session_changed when the session changed meanwhile.
    Result<protocol::Value> review(const Context& ctx, std::string_view sessionId);

    // The task document of the task id: accepted only when it names that
    // task and carries a positive safe version, else help_task_mismatch (409).
    Result<protocol::Value> task(const Context& ctx, std::string_view taskId);
    // The receipt of a linked operation or action record (the context route
    // when contextual): every request member echoed with its type and value,
    // a known state and, for an acknowledged task operation, a positive
    // version, else help_receipt_mismatch (409). Members as received.
    Result<protocol::Value> receipt(const Context& ctx, const protocol::Value& row, bool contextual);
    // Sends the approved task bytes with their consent once, journalled as a
    // linked operation before the send; an outcome the answer does not
    // establish is an "unknown" publication, not an error.
    Result<protocol::Value> publish(const Context& ctx, std::string_view sessionId, const protocol::Value& input);
    // Settles one linked operation from its receipt; never sends it again.
    Result<protocol::Value> reconcile(const Context& ctx, std::string_view sessionId, std::string_view operationId);

    // Checks one action against the session and the service's current state
    // and describes it: payload, hash, recipients, visibility, scope,
    // materials, consent action and window. Writes nothing.
    Result<protocol::Value> describe(const Context& ctx, const protocol::Value& session, const protocol::Value& input);
    // The input of a publication request as exact payload text: an earlier
    // prepared publication of the same business content keeps its text and
    // ids, else new ids and EncodeJS text.
    Result<protocol::Value> preparePublication(const Context& ctx, std::string_view sessionId,
                                               const protocol::Value& input);
    // Stores (or finds again, or renews) the action record of the input and
    // answers its preview; never authorizes or sends.
    Result<protocol::Value> prepareAction(const Context& ctx, std::string_view sessionId, const protocol::Value& input);
    // Mirrors the record into the session's actionOperations; a "submitting"
    // record first checks that nothing else unsettled stands in its way.
    Result<void> actionReference(const Context& ctx, std::string_view sessionId, const protocol::Value& record);
    // Records an outcome on the action record (an acknowledged one stays so)
    // and mirrors it; the record, or help_action_unavailable (409) without one.
    Result<protocol::Value> recordAction(const Context& ctx, std::string_view sessionId, std::string_view operationId,
                                         std::string_view state, const std::optional<protocol::Value>& receipt,
                                         const std::optional<protocol::Value>& failure);
    // Sends the prepared action once under a consent for its exact payload,
    // after the person confirmed the scope; an acknowledged action answers its
    // stored receipt. From the consent on, a failure is recorded on the action
    // and answered as an unknown outcome, never as an error.
    Result<protocol::Value> executeAction(const Context& ctx, std::string_view sessionId, const protocol::Value& input,
                                          const std::optional<ChoiceScope>& confirmed);
    // Records the receipt of the action's original operation.
    Result<protocol::Value> reconcileAction(const Context& ctx, std::string_view sessionId, std::string_view operationId);
    // Settles every open operation from its receipt, reads the task and its
    // responses again and fills in a missing case; stores nothing else.
    Result<protocol::Value> refresh(const Context& ctx, std::string_view sessionId);
    // Refreshes the session of an unchanged revision, marks it returned and
    // hands it back to the conversation it was started for.
    Result<protocol::Value> returnToConversation(const Context& ctx, std::string_view sessionId,
                                                 int64_t expectedRevision);
    // The preview of the stored action, or help_action_unavailable (409).
    Result<protocol::Value> actionPreview(const Context& ctx, std::string_view sessionId, std::string_view operationId);

    // Inside an operation of With on directory only.
    //
    // Refuses (help_identity_changed) a directory whose scope is not the
    // lease's, an initialization or reset in progress, and an identity whose
    // genesis proof does not certify the owner.
    Result<void> guard(const std::string& directory) const;
    // <directory>/help-v2/<Digest of EncodeJS([endpoint, owner])>.
    Result<std::string> folder(const std::string& directory) const;
    // The session file, or with an operation id the action file; ids that
    // are not canonical UUID text fail with help_operation_failed (409).
    Result<std::string> path(const std::string& directory, std::string_view sessionId,
                             std::string_view operationId = {}) const;
    // guard, then the checked session record: help_session_not_found (409)
    // when missing or null, help_scope_mismatch (409) when it belongs to
    // another session, owner or endpoint.
    Result<protocol::Value> load(const std::string& directory, std::string_view sessionId) const;
};

// Opens the lease of one help call: an operation that only a closed runtime
// refuses (native_runtime_closed), the directory's scope (its read failures
// pass through) and a first check. Without an owner only a public read is
// allowed (else help_identity_changed, 409).
Result<helpLease> beginQuery(NativeHelp& host, const Context& ctx, bool publicRead);

// Whole Unix seconds of the connection's clock.
int64_t helpNow(const NativeHelp& host);

// Fills the named record schema's defaults into value and validates it;
// any failure is help_operation_failed (409).
Result<void> helpValidate(std::string_view name, protocol::Value& value);

// Whether the value is a number holding an integer in [0, 2^53).
bool helpSafeInteger(const protocol::Value& value);

// A help record file read UTF-16-preservingly: not found without a file,
// found and nothing for JSON null, found and the object for an object; any
// other value fails with help_operation_failed (409). A file over 8 MiB or
// with data after its value fails with native_record_invalid (409).
struct helpRecordRead {
    std::optional<protocol::Value> record;
    bool found = false;
};
Result<helpRecordRead> helpReadRecord(const std::string& path);

}  // namespace nimbra::native
