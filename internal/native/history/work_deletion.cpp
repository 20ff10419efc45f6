// Work session deletion and its preview.
#include "native/history/work_deletion.h"

#include <cstdio>

#include "native/deletion/deletion_queue.h"
#include "native/history/history_learning.h"
#include "native/history/history_spool.h"
#include "native/history/history_store.h"
#include "native/history/ingress_deletion.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The deletions by work id, then by owner and host session, then the session.
constexpr std::string_view kByWork[] = {
    "DELETE FROM work_observations WHERE work_id=?",
    "DELETE FROM work_summaries WHERE work_id=?",
    "DELETE FROM work_summary_state WHERE work_id=?",
};
constexpr std::string_view kBySession[] = {
    "DELETE FROM work_environments WHERE owner_id=? AND host=? AND session_id=?",
    "DELETE FROM work_capture_scopes WHERE owner_id=? AND host=? AND session_id=?",
};

}  // namespace

Result<Value> deleteWork(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& scope,
                         const WorkQuery& query) {
    if (!requiredText(query.workId, 512) || !optionalID(query.nimbraId)) return fail("local_work_input_invalid", 400);
    // What the hooks spooled goes into the queue first, where the deletion
    // cancels the session's deliveries: a spooled observation of the deleted
    // work must not bring it back later.
    TRY(IntakeHostIngressSpool(ctx, store));
    std::string owner;
    bool queueCommitted = false;
    auto written = historyWrite(ctx, store, scope, query.nimbraId,
                                [&](const Database& db, const std::string& resolved) -> Result<void> {
                                    owner = resolved;
                                    auto work = TRY(findWork(ctx, &db, owner, query.workId, "", ""));
                                    if (!work) return fail("local_work_unavailable", 404);
                                    const std::string host = text(column(*work, "host"));
                                    const std::string session = text(column(*work, "session_id"));
                                    TRY(deleteHostIngressWithin(ctx, db, owner, query.workId, host, session));
                                    TRY(deleteWorkLearningWithin(ctx, db, owner, query.workId));
                                    for (auto sql : kByWork) TRY(rowsMaps(ctx, db, sql, {query.workId}));
                                    for (auto sql : kBySession) TRY(rowsMaps(ctx, db, sql, {owner, host, session}));
                                    TRY(rowsMaps(ctx, db, "DELETE FROM work_sessions WHERE owner_id=? AND id=?",
                                                 {owner, query.workId}));
                                    TRY(cancelDeletedSourceQueueWithin(ctx, store, owner, query.workId, false));
                                    queueCommitted = true;
                                    if (testhooks::beforeWorkDeletionCommit && !testhooks::beforeWorkDeletionCommit())
                                        return failPlain("work deletion stopped before its commit");
                                    return {};
                                });
    if (!written) {
        // The queue committed first so that nothing deleted can still be
        // uploaded; the work itself stays until a deletion succeeds.
        if (queueCommitted)
            std::fprintf(stderr,
                         "WARN native work deletion failed after its uploads were cancelled; they stay blocked "
                         "work=%s code=%s\n",
                         query.workId.c_str(), std::string(written.error().code()).c_str());
        return std::unexpected(std::move(written).error());
    }
    protocol::OrderedObject out;
    out.set("workId", query.workId);
    out.set("nimbraId", owner);
    out.set("deleted", true);
    out.set("hostOriginalsAffected", false);
    out.set("conversationArchiveAffected", false);
    return Value(std::move(out));
}

Result<std::optional<Value>> workDeletePreview(const Context& ctx, const Store& store, const WorkQuery& query) {
    std::optional<Value> preview;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        auto work = TRY(findWork(ctx, db, owner, query.workId, query.host, query.sessionId));
        if (!work) return {};
        const std::string id = text(column(*work, "id"));
        const std::string host = text(column(*work, "host"));
        const std::string session = text(column(*work, "session_id"));
        auto counts = TRY(oneMap(ctx, *db,
                                 "SELECT (SELECT count(*) FROM work_observations WHERE work_id=?) AS observationCount,"
                                 "(SELECT count(*) FROM work_summaries WHERE work_id=?) AS summaryCount,"
                                 "(SELECT count(*) FROM work_environments WHERE owner_id=? AND host=? AND "
                                 "session_id=?) AS environmentCount",
                                 {id, id, owner, host, session}));
        int64_t experiences = 0;
        if (TRY(historyTableExists(ctx, *db, "work_experience_sources"))) {
            auto n = TRY(oneMap(ctx, *db,
                                "SELECT count(DISTINCT id) AS n FROM work_experience_sources WHERE owner_id=? AND "
                                "work_id=?",
                                {owner, id}));
            experiences = n ? integer(column(*n, "n")) : 0;
        }
        protocol::OrderedObject out;
        out.set("nimbraId", owner);
        out.set("workId", id);
        out.set("host", host);
        out.set("sessionId", session);
        out.set("title", cellValue(column(*work, "title")));
        out.set("observationCount", static_cast<long long>(integer(column(*counts, "observationCount"))));
        out.set("summaryCount", static_cast<long long>(integer(column(*counts, "summaryCount"))));
        out.set("environmentCount", static_cast<long long>(integer(column(*counts, "environmentCount"))));
        out.set("experienceCount", static_cast<long long>(experiences));
        preview = Value(std::move(out));
        return {};
    }));
    return preview;
}

}  // namespace nimbra::native
