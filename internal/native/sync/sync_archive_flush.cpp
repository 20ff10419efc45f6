// The archive pass and the sending of one snapshot job: status, then as far
// as the service lacks the snapshot create, the missing chunks and complete,
// every request under the job's id; an unknown outcome is resumed from the
// status on the next attempt.
#include <set>

#include "identityformat/control_values.h"
#include "native/archive/archive_read.h"
#include "native/connection/connection.h"
#include "native/connection/connection_privacy.h"
#include "native/history/history_store.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/upload/upload_archive.h"
#include "native/values/record_values.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kArchivePath = "/v2/account-archives/";

fault::Error unavailable() { return fault::Error("archive_sync_original_snapshot_unavailable", 409); }

Value notSynced(const std::string& archiveSessionId, const fault::Error& error) {
    protocol::OrderedObject item;
    item.set("archiveSessionId", archiveSessionId);
    item.set("state", "not-synced");
    item.set("error", runtimeErrorCode(error));
    return Value(std::move(item));
}

Value idBody(const Row& job) {
    protocol::OrderedObject body;
    body.set("id", cellValue(column(job, "id")));
    return Value(std::move(body));
}

bool stateIs(const Value& answer, std::string_view state) {
    const std::string* s = answer.findString("state");
    return s != nullptr && *s == state;
}

// "expired" for a copy that expired or was deleted because it expired.
std::string goneState(const Value& status) {
    const std::string* reason = status.findString("reason");
    return stateIs(status, "expired") || (reason != nullptr && *reason == "expired") ? "expired" : "deleted";
}

// The job's chunks joined, checked against the job: their number is its
// chunk count (1 to 65,536), each holds its own sequence and 1 to 262,144
// bytes, together at most 64 MiB. Each row's text is released once joined.
Result<ArchiveStoredSnapshot> joinedChunks(std::vector<Row> rows, const Row& job) {
    const int64_t count = integer(column(job, "chunk_count"));
    if (count < 1 || count > static_cast<int64_t>(kArchiveMaxChunks) || static_cast<int64_t>(rows.size()) != count)
        return std::unexpected(unavailable());
    std::size_t total = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Cell& sequence = column(rows[k], "sequence");
        const auto* content = std::get_if<std::string>(&column(rows[k], "content"));
        if (!std::holds_alternative<int64_t>(sequence) || std::get<int64_t>(sequence) != static_cast<int64_t>(k) ||
            content == nullptr || content->empty() || content->size() > kArchiveChunkBytes)
            return std::unexpected(unavailable());
        total += content->size();
    }
    if (total > kArchiveSnapshotMaxBytes) return fail("local_archive_snapshot_too_large", 409);
    ArchiveStoredSnapshot snapshot;
    snapshot.text.reserve(total);
    snapshot.ends.reserve(rows.size());
    for (Row& row : rows) {
        auto found = row.find("content");
        snapshot.text += std::get<std::string>(found->second);
        snapshot.ends.push_back(snapshot.text.size());
        row.erase(found);
    }
    return snapshot;
}

// The snapshot rebuilt from the chunks must be the job's own, and free of
// credentials, before any of it is sent.
Result<void> checkSnapshot(const std::string& joined, const Row& job) {
    {
        auto document = connectionObject(joined);
        if (!document) return std::unexpected(unavailable());
        const std::string* format = document->findString("format");
        const std::string* owner = document->findString("nimbraId");
        const Value* session = document->find("session");
        const std::string* archiveId =
            session != nullptr && session->isAnyObject() ? session->findString("archiveSessionId") : nullptr;
        const Value* complete = document->find("completeConversation");
        if (format == nullptr || *format != "nimbra-private-conversation-v1" || owner == nullptr ||
            *owner != text(column(job, "owner_id")) || archiveId == nullptr ||
            *archiveId != text(column(job, "archive_id")) || complete == nullptr || !complete->isBool() ||
            complete->asBool())
            return std::unexpected(unavailable());
    }
    // The chunks are the snapshot's local-data encoding, so the redactor
    // reads them as they are.
    return connectionNoCredentialsJSON(joined);
}

}  // namespace

Result<Value> ArchiveUpload::Flush(const Context& ctx, const std::string& archiveSessionId) const {
    auto lane = TRY(acquirePrivateSync(ctx, &PrivateSync::of(runtime_)));
    return flush(ctx, {}, archiveSessionId);
}

Result<Value> ArchiveUpload::flush(const Context& ctx, UploadMarkers markers,
                                   const std::string& archiveSessionId) const {
    if (!archiveSessionId.empty() && !identityformat::controlUUID(Value(archiveSessionId)))
        return fail("archive_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    markers.scope = scope;
    const Value settings = TRY(Settings(ctx));
    const Value* nimbraId = settings.find("nimbraId");
    if (nimbraId == nullptr || !nimbraId->isString() || nimbraId->string() != scope.Owner)
        return fail("archive_sync_identity_changed", 409);
    const Value* choice = settings.find("choice");
    if (choice == nullptr || !syncIsTrue(*choice, "enabled")) {
        protocol::OrderedObject answer;
        answer.set("state", "not-selected");
        answer.set("items", Value(protocol::Array{}));
        answer.set("networkStarted", false);
        return Value(std::move(answer));
    }
    const std::vector<std::string> selected =
        syncTextList(*choice, "archiveSessionIds").value_or(std::vector<std::string>{});
    const std::vector<std::string> sessions =
        archiveSessionId.empty() ? selected : std::vector<std::string>{archiveSessionId};
    const Value* scopes = choice->find("scopeIds");
    const auto scopeIds = scopes ? ObjectOrNone(*scopes) : std::nullopt;
    const std::string& owner = scope.Owner;

    protocol::Array items;
    for (const std::string& id : sessions) {
        if (std::find(selected.begin(), selected.end(), id) == selected.end()) continue;
        const Value session =
            TRY(ArchiveDescribe(ctx, store(), ArchiveQuery{.nimbraId = owner, .archiveSessionId = id}));
        if (!session.isAnyObject()) {
            TRY(access(ctx, scope, owner, Access::Write, false,
                       [&](const Database* db, const std::string& found) -> Result<void> {
                           if (db == nullptr) return {};
                           TRY(rowsMaps(ctx, *db,
                                        "DELETE FROM sync_chunks WHERE job_id IN (SELECT id FROM sync_jobs WHERE "
                                        "owner_id=? AND endpoint=? AND archive_id=?)",
                                        {found, endpoint(), id}));
                           TRY(rowsMaps(ctx, *db,
                                        "UPDATE sync_jobs SET state='local-deleted',updated_at=? WHERE owner_id=? AND "
                                        "endpoint=? AND archive_id=?",
                                        {localNow(), found, endpoint(), id}));
                           return {};
                       }));
            continue;
        }
        const Value* scopeValue = scopeIds ? scopeIds->find(id) : nullptr;
        const Cell scopeId = scopeValue && scopeValue->isString() ? Cell(scopeValue->string()) : Cell();
        const Value* revisionValue = session.find("revision");
        const int64_t revision = revisionValue ? integer(*revisionValue) : 0;

        std::vector<std::string> pending;
        TRY(access(ctx, scope, owner, Access::Read, false,
                   [&](const Database* db, const std::string& found) -> Result<void> {
                       if (db == nullptr) return {};
                       const std::vector<Cell> args{found, endpoint(), id, scopeId};
                       for (const Row& row : TRY(rowsMaps(ctx, *db,
                                                          "SELECT id FROM sync_jobs WHERE owner_id=? AND endpoint=? "
                                                          "AND archive_id=? AND scope_id=? AND state='ready' ORDER BY "
                                                          "created_at DESC,rowid DESC LIMIT 1",
                                                          args)))
                           pending.push_back(text(column(row, "id")));
                       for (const Row& row : TRY(rowsMaps(ctx, *db,
                                                          "SELECT id FROM sync_jobs WHERE owner_id=? AND endpoint=? "
                                                          "AND archive_id=? AND scope_id=? AND state NOT IN "
                                                          "('ready','deleted','expired','local-deleted') ORDER BY "
                                                          "created_at,rowid",
                                                          args)))
                           pending.push_back(text(column(row, "id")));
                       return {};
                   }));

        std::set<std::string> resumed;
        // Resumes one job: false when the session ends here.
        const auto resume = [&](const std::string& jobId) {
            resumed.insert(jobId);
            auto sent = Resume(ctx, markers, jobId);
            if (!sent) {
                items.push_back(notSynced(id, sent.error()));
                return false;
            }
            const bool goOn = !stateIs(*sent, "unknown") && !stateIs(*sent, "deleted");
            items.push_back(std::move(*sent));
            return goOn;
        };
        bool goOn = true;
        for (const std::string& jobId : pending)
            if (!(goOn = resume(jobId))) break;
        if (!goOn) continue;

        bool current = false;
        TRY(access(ctx, scope, owner, Access::Read, false,
                   [&](const Database* db, const std::string& found) -> Result<void> {
                       if (db == nullptr) return {};
                       current = TRY(oneMap(ctx, *db,
                                            "SELECT 1 FROM sync_jobs WHERE owner_id=? AND endpoint=? AND "
                                            "archive_id=? AND scope_id=? AND state='ready' AND (source_revision=? OR "
                                            "CAST(source_revision AS TEXT) LIKE ?) LIMIT 1",
                                            {found, endpoint(), id, scopeId, revision,
                                             std::to_string(revision) + ":%:done"}))
                                     .has_value();
                       return {};
                   }));
        if (current) continue;

        int64_t after = 0;
        while (true) {
            if (ctx.cancelled()) return std::unexpected(contextError());
            auto prepared = Prepare(ctx, markers, id, after);
            if (!prepared) {
                items.push_back(notSynced(id, prepared.error()));
                break;
            }
            const Value* job = prepared->find("job");
            const std::string* jobId = job != nullptr && job->isAnyObject() ? job->findString("id") : nullptr;
            if (jobId == nullptr) break;
            if (!resumed.contains(*jobId) && !resume(*jobId)) break;
            const Value* next = prepared->find("nextAfter");
            if (next == nullptr || next->isNull()) break;
            const int64_t nextAfter = integer(*next);
            if (!next->isNumber() || nextAfter <= after) return std::unexpected(unavailable());
            after = nextAfter;
        }
    }
    protocol::OrderedObject answer;
    answer.set("state", "processed");
    answer.set("items", Value(std::move(items)));
    return Value(std::move(answer));
}

Result<Value> ArchiveUpload::Resume(const Context& ctx, const UploadMarkers& markers, const std::string& id) const {
    if (!identityformat::controlUUID(Value(id))) return fail("archive_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    Row job = TRY(this->job(ctx, id, scope));

    const UploadCloudQuery query{.TargetAccountID = text(column(job, "target_id")), .ID = id};
    if (TRY(uploadPendingDelete(ctx, store(), "archive", scope, query))) {
        const Value settled = TRY(deleteCloud(ctx, scope, true, query));
        if (stateIs(settled, "unknown")) {
            Value view = archiveJobView(job);
            syncSetMember(view, "state", "unknown");
            syncSetMember(view, "error", "cloud_delete_result_unresolved");
            syncSetMember(view, "reconciliationRequired", true);
            return view;
        }
        job = TRY(this->job(ctx, id, scope));
    }
    if (archiveJobEnded(text(column(job, "state")))) return archiveJobView(job);

    auto status = send(ctx, job, scope, "status", idBody(job), false);
    if (!status) return unknown(ctx, job, scope, status.error());
    auto stored = archiveUploadStatus(*status, job);
    if (!stored) return unknown(ctx, job, scope, stored.error());
    if (stateIs(*status, "deleted") || stateIs(*status, "expired"))
        return mark(ctx, job, scope, goneState(*status), std::nullopt);
    if (stateIs(*status, "ready")) return mark(ctx, job, scope, "ready", std::nullopt);
    const bool absent = stateIs(*status, "absent");
    if (text(column(job, "state")) == "ready" && absent) return mark(ctx, job, scope, "deleted", std::nullopt);

    auto chunks = storedSnapshot(ctx, job, scope);
    if (!chunks) return unknown(ctx, job, scope, chunks.error());

    std::set<int64_t> held = std::move(*stored);
    if (absent) {
        auto selection = protocol::Parse(text(column(job, "selection_json")));
        protocol::OrderedObject body;
        body.set("id", cellValue(column(job, "id")));
        body.set("title", cellValue(column(job, "title")));
        body.set("selection", selection ? std::move(*selection) : Value());
        body.set("uploadLevel", "conversation-archive");
        body.set("includeFullConversation", true);
        auto created = send(ctx, job, scope, "create", Value(std::move(body)), true);
        if (!created) {
            if (created.error().code() == "archive_deleted") {
                auto again = send(ctx, job, scope, "status", idBody(job), false);
                if (again && archiveUploadStatus(*again, job) && (stateIs(*again, "deleted") || stateIs(*again, "expired")))
                    return mark(ctx, job, scope, goneState(*again), "archive_deleted");
            }
            return unknown(ctx, job, scope, created.error());
        }
        if (stateIs(*created, "ready")) {
            if (auto ok = archiveUploadDocument(*created, job, true); !ok) return unknown(ctx, job, scope, ok.error());
            return mark(ctx, job, scope, "ready", std::nullopt);
        }
        if (!archiveUploadDocument(*created, job, false) || !stateIs(*created, "uploading"))
            return unknown(ctx, job, scope, fault::Error("archive_sync_receipt_mismatch", 409));
        held.clear();
    }

    for (std::size_t k = 0; k < chunks->ends.size(); ++k) {
        const int64_t sequence = static_cast<int64_t>(k);
        if (held.contains(sequence)) continue;
        protocol::OrderedObject body;
        body.set("id", cellValue(column(job, "id")));
        body.set("sequence", Value(protocol::Number{std::to_string(sequence)}));
        body.set("content", chunks->chunk(k));
        auto receipt = send(ctx, job, scope, "chunk", Value(std::move(body)), true);
        if (!receipt) return unknown(ctx, job, scope, receipt.error());
        const std::string* echoed = receipt->findString("id");
        const Value* echoedSequence = receipt->find("sequence");
        const Value* kept = receipt->find("stored");
        if (echoed == nullptr || *echoed != id || echoedSequence == nullptr ||
            !connectionSafeInteger(*echoedSequence) || echoedSequence->number().text != std::to_string(sequence) ||
            kept == nullptr || !kept->isBool() || !kept->asBool())
            return unknown(ctx, job, scope, fault::Error("archive_sync_receipt_mismatch", 409));
    }

    protocol::OrderedObject body;
    body.set("id", cellValue(column(job, "id")));
    body.set("chunkCount", cellValue(column(job, "chunk_count")));
    auto completed = send(ctx, job, scope, "complete", Value(std::move(body)), true);
    if (!completed) return unknown(ctx, job, scope, completed.error());
    if (auto ok = archiveUploadDocument(*completed, job, true); !ok) return unknown(ctx, job, scope, ok.error());
    return mark(ctx, job, scope, "ready", std::nullopt);
}

Result<ArchiveStoredSnapshot> ArchiveUpload::storedSnapshot(const Context& ctx, const Row& job,
                                                            const ChoiceScope& pinned) const {
    std::vector<Row> rows;
    TRY(access(ctx, pinned, pinned.Owner, Access::Read, false,
               [&](const Database* db, const std::string&) -> Result<void> {
                   if (db == nullptr) return std::unexpected(unavailable());
                   rows = TRY(rowsMaps(ctx, *db, "SELECT sequence,content FROM sync_chunks WHERE job_id=? ORDER BY sequence",
                                       {column(job, "id")}));
                   return {};
               }));
    auto snapshot = TRY(joinedChunks(std::move(rows), job));
    TRY(checkSnapshot(snapshot.text, job));
    return snapshot;
}

Result<Value> ArchiveUpload::send(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                  std::string_view action, const Value& body, bool upload) const {
    TRY(allowed(ctx, job, pinned));
    ConnectionCallOptions options{.AccountID = text(column(job, "target_id")), .ExpectedScope = pinned};
    if (upload) options.LocalUpload = {.DataTypes = {"full-conversation"}, .SessionID = text(column(job, "archive_id"))};
    return runtime_.Call(ctx, std::string(kArchivePath) + std::string(action), body, options);
}

Result<Value> ArchiveUpload::unknown(const Context& ctx, const Row& job, const ChoiceScope& pinned,
                                     const fault::Error& cause) const {
    std::string code(cause.code());
    if (code.empty() || code == "internal_error") code = "archive_sync_unavailable";
    Value view = TRY(mark(ctx, job, pinned, "unknown", code));
    if (stateIs(view, "unknown")) syncSetMember(view, "originalOperationRetained", true);
    return view;
}

}  // namespace nimbra::native
