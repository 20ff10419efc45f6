// The work sync database work-history/sync.sqlite: the stored work choice,
// the upload scope of each selected work and the queue of upload jobs, each
// holding its exact document under a client-made operation id.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/sqlite.h"
#include "native/sync/sync_database.h"
#include "native/store/store.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_lifecycle.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The database, relative to the data directory.
inline constexpr std::string_view kWorkSyncFile = "work-history/sync.sqlite";

// The three tables, created in this order by the choice write, and the jobs' index. The one
// definition of the work upload queue: whoever touches these tables relies on it.
inline constexpr std::string_view kWorkSyncSchema =
    "CREATE TABLE IF NOT EXISTS work_sync_choices(owner_id TEXT NOT NULL,endpoint TEXT NOT NULL,"
    "body_json TEXT NOT NULL,PRIMARY KEY(owner_id,endpoint));"
    "CREATE TABLE IF NOT EXISTS work_sync_scopes(owner_id TEXT NOT NULL,endpoint TEXT NOT NULL,"
    "work_id TEXT NOT NULL,choice_id TEXT NOT NULL,scope_id TEXT NOT NULL,baseline_sequence INTEGER NOT NULL,"
    "baseline_environment INTEGER NOT NULL,baseline_summary INTEGER NOT NULL,include_existing INTEGER NOT NULL,"
    "selected_at TEXT NOT NULL,last_token TEXT,blocked INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY(owner_id,endpoint,work_id));"
    "CREATE TABLE IF NOT EXISTS work_sync_jobs(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,endpoint TEXT NOT NULL,"
    "target_id TEXT NOT NULL,work_id TEXT NOT NULL,choice_id TEXT NOT NULL,scope_id TEXT NOT NULL,"
    "source_token TEXT NOT NULL,data_json TEXT NOT NULL,expected_revision INTEGER,revision INTEGER,"
    "state TEXT NOT NULL,error_code TEXT,updated_at TEXT NOT NULL);"
    // Each work's jobs are looked up on every pass: without this, each
    // lookup reads every job ever stored, documents included.
    "CREATE INDEX IF NOT EXISTS work_sync_jobs_by_work ON work_sync_jobs(owner_id,endpoint,work_id,scope_id);";
inline constexpr SyncDatabaseFile kWorkSyncDatabase{kWorkSyncFile, "work-history", kWorkSyncSchema};

// What an operation of access receives.
using workQueueOperation = syncDatabaseOperation;

// The stored work choice of (owner, endpoint) as stored, or the default work
// choice without a database or row. A stored body that is JSON but no object
// fails with work_sync_choice_invalid (409).
Result<protocol::Value> workUploadChoice(const Context& ctx, const Database* db, const std::string& owner,
                                         const std::string& endpoint);

// The work job view of a work_sync_jobs row.
protocol::Value workJobView(const Row& row);

// The person's work sync choice as the reviewed tools and the panel pass it.
struct WorkUploadChoice {
    std::string choiceId;
    bool enabled = false;
    std::string targetAccountId;
    // Must be present, possibly empty.
    std::optional<std::vector<std::string>> workIds;
    bool includeExisting = false;
    bool includeFutureWork = false;
    // Absent counts as empty.
    std::optional<std::vector<std::string>> restoreWorkIds;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("choiceId", &WorkUploadChoice::choiceId),
        protocol::field("enabled", &WorkUploadChoice::enabled),
        protocol::field("targetAccountId", &WorkUploadChoice::targetAccountId, protocol::kOmitEmpty),
        protocol::field("workIds", &WorkUploadChoice::workIds),
        protocol::field("includeExisting", &WorkUploadChoice::includeExisting),
        protocol::field("includeFutureWork", &WorkUploadChoice::includeFutureWork),
        protocol::field("restoreWorkIds", &WorkUploadChoice::restoreWorkIds),
    };
};

// True when input would not change what the stored choice selects: enabled,
// target, both include flags and the work ids as a multiset.
bool workChoiceSame(const protocol::Value& stored, const WorkUploadChoice& input);

// The work sync engine of a runtime. Holds only the runtime; any two are
// interchangeable.
class WorkUpload : public syncEngine {
public:
    explicit WorkUpload(Runtime& runtime) : syncEngine(runtime, kWorkSyncDatabase) {}

    // access without create.
    Result<void> queue(const Context& ctx, Access access, const std::string& requestedOwner,
                       const std::optional<ChoiceScope>& expected, const workQueueOperation& op) const;

    // The work sync settings view of the directory's current identity.
    Result<protocol::Value> Settings(const Context& ctx) const;
    // The whole row of job id; no database or row:
    // work_sync_original_operation_unavailable (409).
    Result<Row> job(const Context& ctx, const std::string& id, const std::string& requestedOwner,
                    const ChoiceScope& expected) const;
    // Nothing when the job may be sent now; else, in this order,
    // cloud_delete_result_unresolved, work_sync_original_operation_unavailable,
    // work_sync_scope_changed or work_sync_original_operation_changed (409).
    Result<void> allowed(const Context& ctx, const Row& job, const ChoiceScope& expected) const;
    // Moves the stored job to state (code stored as the error) within the
    // transitions the stored state allows and answers its job view.
    Result<protocol::Value> mark(const Context& ctx, const Row& job, const ChoiceScope& expected,
                                 const std::string& state, const std::optional<std::string>& code) const;

    // Validates the person's reviewed choice, checks it against the upload
    // level, the identity's accounts on the service (one request) and the
    // local works, and writes it with the work scopes in one transaction
    // (creating the database); then wakes private sync unless markers.wake.
    // Answers the settings view when nothing had to be written. Every failure
    // of its own is 409; the store's, the service's and the readers' are
    // returned as they are.
    Result<protocol::Value> ChooseReviewed(const Context& ctx, const std::optional<ChoiceScope>& expected,
                                           const WorkUploadChoice& input, const UploadMarkers& markers = {}) const;
    // The service's list of the identity's accounts, as it answers.
    Result<protocol::Value> Accounts(const Context& ctx, const UploadMarkers& markers = {}) const;

    // One work pass (all works when workId is empty) under the private sync
    // lane, which it waits for; see flush.
    Result<protocol::Value> Flush(const Context& ctx, const std::string& workId) const;
    // One work pass for a caller that holds the lane: prepares and sends
    // every covered work until it is current. A failure of one work is its
    // "not-synced" item; failures of the scope, the settings, the work
    // listing and cancellation end the pass.
    Result<protocol::Value> flush(const Context& ctx, UploadMarkers markers, const std::string& workId) const;
    // Sends or settles one prepared operation: status request, claim, store
    // request. An unknown outcome is settled only from the status; a claimed
    // store that the status shows never applied (the copy still at the
    // claim's expected revision) goes again with the same operation id and
    // body, which the service applies at most once. Answers the work job view.
    Result<protocol::Value> Resume(const Context& ctx, const UploadMarkers& markers,
                                   const std::string& operationId) const;
    // Claims a job in one write transaction: writes the expected and the new
    // revision and the state "unknown". Answers the row as stored and whether
    // this call claimed it; work_sync_scope_changed,
    // work_sync_prior_operation_unresolved or
    // work_sync_original_operation_unavailable (409).
    Result<std::pair<Row, bool>> claim(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                       int64_t statusRevision) const;
    // Records a failed step on the job: "prepared" while it was never
    // claimed, else "unknown" with the cause's code; answers the job view.
    Result<protocol::Value> unknown(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                    const fault::Error& cause) const;

    // Deletes one work copy under the journal and blocks the work's scope
    // once confirmed; reconcileOnly settles an open deletion without ever
    // sending a delete.
    Result<protocol::Value> deleteCloud(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                        bool reconcileOnly, const UploadCloudQuery& query) const;
    // deleteCloud after the person's choice.
    Result<protocol::Value> DeleteCloudReviewed(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                                const UploadCloudQuery& query) const;

    // Turns one work into at most one prepared job; see sync_work_prepare.
    Result<protocol::Value> Prepare(const Context& ctx, const UploadMarkers& markers, const std::string& workId) const;

private:
    // The store request of a claimed job, its answer recorded on the job.
    Result<protocol::Value> put(const Context& ctx, const Row& claimed, const ChoiceScope& pinned) const;
};

namespace testhooks {
// Called by Prepare between its reads and its final write step.
inline void (*beforeWorkJobStore)() = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
