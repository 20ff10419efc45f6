// Preparation of one snapshot upload job: the choice and the upload privacy
// settings decide whether the window may leave, the snapshot document is
// built, encoded and split into chunks, and the job is stored with all of its
// chunks before anything is sent.
#include <algorithm>
#include <cstdio>

#include "identityformat/control_values.h"
#include "identityformat/sign.h"
#include "localdata/redaction.h"
#include "native/archive/archive_read.h"
#include "native/connection/connection_privacy.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "native/runtime/runtime.h"
#include "native/sync/sync_archive_store.h"
#include "native/upload/upload_settings.h"
#include "protocol/object_or_none.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr int64_t kMaxSequence = 9007199254740991;
constexpr std::size_t kTitleUnits = 240;

Value answer(std::string_view state, const std::string* archiveSessionId = nullptr) {
    protocol::OrderedObject out;
    out.set("state", std::string(state));
    if (archiveSessionId != nullptr) out.set("archiveSessionId", *archiveSessionId);
    out.set("networkStarted", false);
    return Value(std::move(out));
}

fault::Error scopeChanged() { return fault::Error("archive_sync_scope_changed", 409); }

bool listed(const Value& choice, const std::string& id) {
    const auto ids = syncTextList(choice, "archiveSessionIds").value_or(std::vector<std::string>{});
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The session's scope id in the choice, or a null value.
Value scopeIdOf(const Value& choice, const std::string& id) {
    const Value* scopes = choice.find("scopeIds");
    auto object = scopes ? ObjectOrNone(*scopes) : std::nullopt;
    if (!object) return Value();
    const Value* scope = object->find(id);
    return scope ? *scope : Value();
}

Value member(const Value& object, std::string_view key) {
    const Value* v = object.isAnyObject() ? object.find(key) : nullptr;
    return v ? *v : Value();
}

// The job's title: the work's own title when it has a real one, else
// "<host> · <date>的对话"; at most 240 UTF-16 code units.
std::string snapshotTitle(const Value& record, const Value& session) {
    const Value work = member(record, "work");
    const Value title = member(work, "title");
    if (title.isString() && !title.string().empty() && title.string() != "Recorded work" &&
        title.string() != "Unprocessed work")
        return truncateJS(title.string(), kTitleUnits);
    const Value host = member(session, "host");
    const Value updated = member(session, "updatedAt");
    const std::string date = updated.isString() ? updated.string().substr(0, 10) : std::string();
    return truncateJS((host.isString() ? host.string() : std::string()) + " \u00b7 " + date + "\u7684\u5bf9\u8bdd",
                      kTitleUnits);
}

// The end offsets of the chunks of bytes; see archiveSplitUTF8.
Result<std::vector<std::size_t>> splitOffsets(std::string_view bytes) {
    if (bytes.size() > kArchiveSnapshotMaxBytes) return fail("local_archive_snapshot_too_large", 409);
    std::vector<std::size_t> ends;
    ends.reserve(bytes.size() / kArchiveChunkBytes + 1);
    std::size_t start = 0;
    while (start < bytes.size()) {
        std::size_t end = std::min(start + kArchiveChunkBytes, bytes.size());
        while (end > start && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        if (end == start) return fail("local_archive_snapshot_invalid", 409);
        ends.push_back(end);
        start = end;
    }
    return ends;
}

}  // namespace

Result<std::vector<std::string>> archiveSplitUTF8(std::string_view bytes) {
    const std::vector<std::size_t> ends = TRY(splitOffsets(bytes));
    std::vector<std::string> chunks;
    chunks.reserve(ends.size());
    std::size_t start = 0;
    for (std::size_t end : ends) {
        chunks.emplace_back(bytes.substr(start, end - start));
        start = end;
    }
    return chunks;
}

Result<Value> ArchiveUpload::Prepare(const Context& ctx, const UploadMarkers& markers,
                                     const std::string& archiveSessionId, int64_t afterSequence) const {
    if (!identityformat::controlUUID(Value(archiveSessionId)) || afterSequence < 0 || afterSequence > kMaxSequence)
        return fail("archive_sync_input_invalid", 409);
    const ChoiceScope scope = TRY(uploadChoiceScope(ctx, store(), markers));
    const std::string& owner = scope.Owner;

    Value choice;
    TRY(access(ctx, scope, owner, Access::Read, false, [&](const Database* db, const std::string& found) -> Result<void> {
        choice = TRY(archiveUploadChoice(ctx, db, found, endpoint()));
        return {};
    }));
    if (!syncIsTrue(choice, "enabled") || !listed(choice, archiveSessionId)) return answer("not-selected");

    Value window = TRY(archiveMaterial(
        ctx, store(), ArchiveQuery{.nimbraId = owner, .archiveSessionId = archiveSessionId, .afterSequence = afterSequence},
        true));
    const Value* messages = window.find("messages");
    if (messages == nullptr || !messages->isArray() || messages->array().empty())
        return answer("empty", &archiveSessionId);

    const auto privacy = TRY(ReadUploadPrivacy(ctx, store(), scope));
    const auto& allowed = privacy.settings.sessionIds;
    if (privacy.owner != owner || !privacy.settings.includeFullConversations ||
        std::find(allowed.begin(), allowed.end(), archiveSessionId) == allowed.end())
        return fail("upload_privacy_conversation_scope_not_allowed", 409);

    const Value session = member(window, "session");
    const Value nextAfter = member(window, "nextAfter");
    const Value selectedCoverage = member(window, "selectedCoverage");
    std::string encoded;
    {
        // The document takes the window's messages over; both go before the
        // chunks are made, so one snapshot is held at most twice.
        protocol::Object document;
        document.insert_or_assign("format", Value("nimbra-private-conversation-v1"));
        document.insert_or_assign("nimbraId", member(window, "nimbraId"));
        document.insert_or_assign("session", session);
        document.insert_or_assign("messages", std::move(*window.find("messages")));
        document.insert_or_assign("nextAfter", nextAfter);
        document.insert_or_assign("coverage", member(window, "coverage"));
        document.insert_or_assign("completeConversation", Value(false));
        if (window.find("selectedCoverage") != nullptr) document.insert_or_assign("selectedCoverage", selectedCoverage);
        window = Value();
        encoded = TRY(localdata::Encode(Value(std::move(document))));
    }
    TRY(connectionNoCredentialsJSON(encoded));
    const std::vector<std::size_t> ends = TRY(splitOffsets(encoded));

    const Value host = member(session, "host");
    const Value hostSession = member(session, "sessionId");
    Value record;
    if (host.isString() && hostSession.isString())
        record = TRY(WorkGet(ctx, store(),
                             WorkQuery{.nimbraId = owner, .host = host.string(), .sessionId = hostSession.string(),
                                       .limit = 1}));
    const std::string title = snapshotTitle(record, session);

    const Value scopeId = scopeIdOf(choice, archiveSessionId);
    if (!identityformat::controlUUID(scopeId)) return std::unexpected(scopeChanged());

    Cell sourceRevision;
    const int64_t revision = integer(member(session, "revision"));
    if (afterSequence == 0 && nextAfter.isNull()) {
        sourceRevision = revision;
    } else {
        const int64_t through = integer(member(selectedCoverage, "throughSequence"));
        sourceRevision = std::to_string(revision) + ":" + std::to_string(afterSequence) + ":" +
                         std::to_string(through) + ":" + (nextAfter.isNull() ? "done" : "more");
    }

    protocol::Object selection;
    const Value workspace = member(session, "workspaceId");
    selection.insert_or_assign("workspaceId", workspace.isNull() ? Value("unknown") : workspace);
    selection.insert_or_assign("sessionIds", Value(protocol::Array{hostSession}));
    selection.insert_or_assign("scopeId", scopeId);

    if (testhooks::beforeArchiveJobStore != nullptr) testhooks::beforeArchiveJobStore();
    Value out;
    TRY(access(ctx, scope, owner, Access::Write, false, [&](const Database* db, const std::string& found) -> Result<void> {
        if (db == nullptr) return std::unexpected(scopeChanged());
        const Value current = TRY(archiveUploadChoice(ctx, db, found, endpoint()));
        if (!syncIsTrue(current, "enabled") || member(current, "choiceId") != member(choice, "choiceId") ||
            member(current, "targetAccountId") != member(choice, "targetAccountId") ||
            scopeIdOf(current, archiveSessionId) != scopeId)
            return std::unexpected(scopeChanged());
        const Value target = member(choice, "targetAccountId");
        const Value choiceId = member(choice, "choiceId");
        if (!target.isString() || !choiceId.isString()) return std::unexpected(scopeChanged());
        auto deleted = TRY(oneMap(ctx, *db,
                                  "SELECT 1 FROM sync_jobs WHERE owner_id=? AND endpoint=? AND archive_id=? AND "
                                  "scope_id=? AND state='deleted' LIMIT 1",
                                  {found, endpoint(), archiveSessionId, scopeId.string()}));
        if (deleted) {
            out = answer("owner-deleted", &archiveSessionId);
            return {};
        }
        const auto reply = [&](const Row& row) {
            protocol::OrderedObject job;
            job.set("job", archiveJobView(row));
            job.set("nextAfter", nextAfter);
            out = Value(std::move(job));
        };
        auto same = TRY(oneMap(ctx, *db,
                               "SELECT * FROM sync_jobs WHERE owner_id=? AND endpoint=? AND target_id=? AND "
                               "archive_id=? AND source_revision=? AND scope_id=?",
                               {found, endpoint(), target.string(), archiveSessionId, sourceRevision, scopeId.string()}));
        if (same) {
            reply(*same);
            return {};
        }
        const std::string id = TRY(identityformat::RandomUUID());
        const std::string now = localNow();
        TRY(rowsMaps(ctx, *db,
                     "INSERT INTO sync_jobs(id,owner_id,endpoint,target_id,archive_id,source_revision,scope_id,"
                     "choice_id,title,selection_json,state,chunk_count,created_at,updated_at,error_code) "
                     "VALUES(?,?,?,?,?,?,?,?,?,?,'prepared',?,?,?,NULL)",
                     {id, found, endpoint(), target.string(), archiveSessionId, sourceRevision, scopeId.string(),
                      choiceId.string(), title, jsJSON(Value(std::move(selection))), int64_t(ends.size()), now, now}));
        std::size_t start = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            TRY(rowsMaps(ctx, *db, "INSERT INTO sync_chunks(job_id,sequence,content) VALUES(?,?,?)",
                         {id, int64_t(i), std::string(std::string_view(encoded).substr(start, ends[i] - start))}));
            start = ends[i];
        }
        auto stored = TRY(oneMap(ctx, *db, "SELECT * FROM sync_jobs WHERE id=?", {id}));
        if (!stored) return std::unexpected(scopeChanged());
        reply(*stored);
        return {};
    }));
    return out;
}

}  // namespace nimbra::native
