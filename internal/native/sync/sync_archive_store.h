// The archive sync database conversation-archive/sync.sqlite: the stored
// archive choice with one upload scope per selected session, and the queue of
// snapshot upload jobs with the chunks still to be sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "native/sync/sync_database.h"
#include "native/upload/upload_cloud.h"
#include "native/upload/upload_lifecycle.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The database, relative to the data directory.
inline constexpr std::string_view kArchiveSyncFile = "conversation-archive/sync.sqlite";

// The three tables, created in this order by the choice write. The one
// definition of the snapshot upload queue: whoever touches these tables
// relies on it.
inline constexpr std::string_view kArchiveSyncSchema =
    "CREATE TABLE IF NOT EXISTS sync_choices(owner_id TEXT NOT NULL,endpoint TEXT NOT NULL,"
    "body_json TEXT NOT NULL,PRIMARY KEY(owner_id,endpoint));"
    "CREATE TABLE IF NOT EXISTS sync_jobs(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,endpoint TEXT NOT NULL,"
    "target_id TEXT NOT NULL,archive_id TEXT NOT NULL,source_revision INTEGER NOT NULL,scope_id TEXT NOT NULL,"
    "choice_id TEXT NOT NULL,title TEXT NOT NULL,selection_json TEXT NOT NULL,state TEXT NOT NULL,"
    "chunk_count INTEGER NOT NULL,created_at TEXT NOT NULL,updated_at TEXT NOT NULL,error_code TEXT,"
    "UNIQUE(owner_id,endpoint,target_id,archive_id,source_revision,scope_id));"
    "CREATE TABLE IF NOT EXISTS sync_chunks(job_id TEXT NOT NULL,sequence INTEGER NOT NULL,content TEXT NOT NULL,"
    "PRIMARY KEY(job_id,sequence));";
inline constexpr SyncDatabaseFile kArchiveSyncDatabase{kArchiveSyncFile, "conversation-archive", kArchiveSyncSchema};

// The largest encoded snapshot, and the largest chunk, in bytes.
inline constexpr std::size_t kArchiveSnapshotMaxBytes = 67108864;
inline constexpr std::size_t kArchiveChunkBytes = 262144;
// The most chunks a stored job may have.
inline constexpr std::size_t kArchiveMaxChunks = 65536;

// The stored archive choice of (owner, endpoint) as stored, or the default
// choice without a database or row. A stored body that is JSON but no object
// fails with archive_sync_choice_invalid (409).
Result<protocol::Value> archiveUploadChoice(const Context& ctx, const Database* db, const std::string& owner,
                                            const std::string& endpoint);

// The archive job view of a sync_jobs row: exactly its nine public members.
protocol::Value archiveJobView(const Row& row);

// True for the states a job never leaves.
bool archiveJobEnded(std::string_view state);

// The person's archive sync choice as the reviewed tools and the panels pass it.
struct ArchiveUploadChoice {
    std::string ChoiceID;
    bool Enabled = false;
    std::string TargetAccountID;
    // Must be present, possibly empty.
    std::optional<std::vector<std::string>> ArchiveSessionIDs;
    // Absent counts as empty.
    std::optional<std::vector<std::string>> RestoreArchiveSessionIDs;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("choiceId", &ArchiveUploadChoice::ChoiceID),
        protocol::field("enabled", &ArchiveUploadChoice::Enabled),
        protocol::field("targetAccountId", &ArchiveUploadChoice::TargetAccountID, protocol::kOmitEmpty),
        protocol::field("archiveSessionIds", &ArchiveUploadChoice::ArchiveSessionIDs),
        protocol::field("restoreArchiveSessionIds", &ArchiveUploadChoice::RestoreArchiveSessionIDs),
    };
};

// The chunks of an encoded snapshot: consecutive texts of at most
// kArchiveChunkBytes bytes that never cut a UTF-8 character, joined giving
// the bytes again; none for an empty text. More than kArchiveSnapshotMaxBytes
// bytes: local_archive_snapshot_too_large; no boundary found (a whole chunk of
// continuation bytes): local_archive_snapshot_invalid (both 409).
Result<std::vector<std::string>> archiveSplitUTF8(std::string_view bytes);

// A job's stored chunks joined: the snapshot's text and where each chunk ends.
struct ArchiveStoredSnapshot {
    std::string text;
    std::vector<std::size_t> ends;
    std::string_view chunk(std::size_t k) const {
        const std::size_t start = k == 0 ? 0 : ends[k - 1];
        return std::string_view(text).substr(start, ends[k] - start);
    }
};

// The archive sync engine of a runtime. Holds only the runtime; any two are
// interchangeable.
class ArchiveUpload : public syncEngine {
public:
    explicit ArchiveUpload(Runtime& runtime) : syncEngine(runtime, kArchiveSyncDatabase) {}

    // The archive sync settings view of the directory's current identity.
    Result<protocol::Value> Settings(const Context& ctx) const;
    // The whole row of job id; no database or row:
    // archive_sync_original_snapshot_unavailable (409).
    Result<Row> job(const Context& ctx, const std::string& id, const ChoiceScope& expected) const;
    // Nothing when the job may be sent now; else, in this order,
    // cloud_delete_result_unresolved, upload_privacy_conversation_scope_not_allowed,
    // archive_sync_original_snapshot_unavailable or archive_sync_scope_changed (409).
    Result<void> allowed(const Context& ctx, const Row& job, const ChoiceScope& expected) const;
    // Moves the stored job to state (code stored as the error) within the
    // transitions the stored state allows, dropping its chunks once it is
    // settled, and answers its job view.
    Result<protocol::Value> mark(const Context& ctx, const Row& job, const ChoiceScope& expected,
                                 const std::string& state, const std::optional<std::string>& code) const;

    // Validates the person's reviewed choice, checks an enabled one against
    // the upload privacy settings, the identity's accounts on the service (one
    // request) and the local archive, and writes it with the sessions' scope
    // ids in one transaction (creating the database); then wakes private sync
    // unless markers.wake. Answers the settings view when nothing had to be
    // written. Every failure of its own is 409; the store's, the service's and
    // the archive's are returned as they are.
    Result<protocol::Value> ChooseReviewed(const Context& ctx, const std::optional<ChoiceScope>& expected,
                                           const ArchiveUploadChoice& input, const UploadMarkers& markers = {}) const;

    // Turns one window of one selected archived session into one "prepared"
    // job with all its chunks; sends nothing. Answers "not-selected", "empty",
    // "owner-deleted" or {job, nextAfter}.
    Result<protocol::Value> Prepare(const Context& ctx, const UploadMarkers& markers,
                                    const std::string& archiveSessionId, int64_t afterSequence) const;

    // One archive pass (all selected sessions when archiveSessionId is empty)
    // under the private sync lane, which it waits for; see flush.
    Result<protocol::Value> Flush(const Context& ctx, const std::string& archiveSessionId) const;
    // One archive pass for a caller that holds the lane: resumes the pending
    // jobs of every selected session, then prepares and sends its windows
    // until its current revision is stored. A failure of one session is its
    // "not-synced" item; failures of the scope, the settings, the local reads
    // and cancellation end the pass.
    Result<protocol::Value> flush(const Context& ctx, UploadMarkers markers,
                                  const std::string& archiveSessionId) const;
    // Sends or settles one job: status, then as far as the service lacks it
    // create, the missing chunks and complete, all under the job's id.
    // Answers the archive job view.
    Result<protocol::Value> Resume(const Context& ctx, const UploadMarkers& markers, const std::string& id) const;
    // The job's stored chunks in sequence order, once they are checked to
    // rebuild exactly the job's own snapshot (its count, sequences and sizes,
    // format, owner and session, no credential); the failure otherwise.
    Result<ArchiveStoredSnapshot> storedSnapshot(const Context& ctx, const Row& job,
                                                 const ChoiceScope& pinned) const;
    // Checks the job with allowed and sends one request to
    // /v2/account-archives/<action>; upload declares the full conversation.
    Result<protocol::Value> send(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                 std::string_view action, const protocol::Value& body, bool upload) const;
    // Records a failed step on the job as "unknown" with the cause's code and
    // answers its view.
    Result<protocol::Value> unknown(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                    const fault::Error& cause) const;

    // Deletes one archive copy under the journal; reconcileOnly settles an
    // open deletion without ever sending a delete.
    Result<protocol::Value> deleteCloud(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                        bool reconcileOnly, const UploadCloudQuery& query) const;
    // deleteCloud after the person's choice.
    Result<protocol::Value> DeleteCloudReviewed(const Context& ctx, const std::optional<ChoiceScope>& scope,
                                                const UploadCloudQuery& query) const;
};

namespace testhooks {
// Called by the archive Prepare between its reads and its final write step.
inline void (*beforeArchiveJobStore)() = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
