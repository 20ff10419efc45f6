// WorkPending and WorkExport: read sections over work-history/history.sqlite.
#include "native/history/history_pending.h"

#include <algorithm>
#include <set>

#include "native/history/history_learning.h"
#include "native/history/history_store.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kObservationsWithLatest =
    "SELECT o.*,(SELECT MAX(n.revision) FROM work_observations n WHERE n.work_id=o.work_id AND "
    "n.source_id=o.source_id) AS latest_revision FROM work_observations o WHERE o.work_id=?";

// The session of query.workId, or local_work_unavailable (409).
Result<Row> pendingWork(const Context& ctx, const Database* db, const std::string& owner, const WorkQuery& query) {
    auto work = TRY(findWork(ctx, db, owner, query.workId, "", ""));
    if (!work) return fail("local_work_unavailable", 409);
    return std::move(*work);
}

Result<void> checkQuery(WorkQuery& query) {
    TRY(workLimit(query, WorkPurpose::Get));
    if (query.workId.empty()) return fail("local_work_input_invalid", 400);
    return {};
}

Value previousSummary(const std::optional<Row>& latest) {
    if (!latest) return Value();
    protocol::OrderedObject v;
    v.set("title", cellValue(column(*latest, "title")));
    v.set("summary", cellValue(column(*latest, "summary")));
    v.set("outcome", cellValue(column(*latest, "outcome")));
    auto exclusions = decodedOrdered(column(*latest, "exclusions_json"));
    v.set("exclusions", exclusions && exclusions->isArray() ? *exclusions : Value(protocol::Array{}));
    return Value(std::move(v));
}

}  // namespace

Result<Value> WorkPending(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(checkQuery(query));
    Value page;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        const Row work = TRY(pendingWork(ctx, db, owner, query));
        const Cell workId = work.at("id");
        auto latest = TRY(
            oneMap(ctx, *db, "SELECT * FROM work_summaries WHERE work_id=? ORDER BY revision DESC LIMIT 1", {workId}));
        const int64_t summaryThrough = latest ? integer(latest->at("through_sequence")) : 0;
        const int64_t reviewed = TRY(reviewedSequenceWithin(ctx, *db, text(workId)));
        const int64_t after = std::max(summaryThrough, reviewed);
        const int64_t expectedRevision = latest ? integer(latest->at("revision")) : 0;

        auto rows = TRY(rowsMaps(ctx, *db,
                                 std::string(kObservationsWithLatest) + " AND o.sequence>? ORDER BY o.sequence LIMIT ?",
                                 {workId, after, query.limit + 1}));
        const bool hasMore = static_cast<int64_t>(rows.size()) > query.limit;
        if (hasMore) rows.resize(static_cast<std::size_t>(query.limit));
        int64_t through = after;
        protocol::Array observations;
        protocol::Array environments;
        std::set<std::string, std::less<>> seen;
        for (const auto& row : rows) {
            observations.push_back(observationView(row));
            through = integer(row.at("sequence"));
            const std::string environmentId = text(column(row, "environment_id"));
            if (environmentId.empty() || !seen.insert(environmentId).second) continue;
            auto environment = TRY(
                oneMap(ctx, *db, "SELECT * FROM work_environments WHERE owner_id=? AND id=?", {owner, environmentId}));
            if (environment) environments.push_back(environmentView(*environment));
        }

        auto state = TRY(oneMap(
            ctx, *db, "SELECT state,code,updated_at AS updatedAt FROM work_summary_state WHERE work_id=?", {workId}));
        protocol::OrderedObject processing;
        const bool storedPending = !state || text(state->at("state")) == "pending";
        if (rows.empty() && storedPending) {
            processing.set("state", "idle");
            processing.set("code", Value());
        } else if (state) {
            processing.set("state", cellValue(state->at("state")));
            processing.set("code", cellValue(state->at("code")));
            processing.set("updatedAt", cellValue(state->at("updatedAt")));
        } else {
            processing.set("state", "pending");
            processing.set("code", Value());
        }

        Value summaryInput;
        if (!rows.empty()) {
            protocol::OrderedObject next;
            next.set("nimbraId", owner);
            next.set("workId", cellValue(workId));
            next.set("expectedRevision", static_cast<long long>(expectedRevision));
            next.set("throughSequence", static_cast<long long>(through));
            summaryInput = Value(std::move(next));
        }

        protocol::OrderedObject out;
        out.set("nimbraId", owner);
        out.set("workId", cellValue(workId));
        out.set("expectedRevision", static_cast<long long>(expectedRevision));
        out.set("afterSequence", static_cast<long long>(after));
        out.set("summaryThroughSequence", static_cast<long long>(summaryThrough));
        out.set("reviewedThroughSequence", static_cast<long long>(reviewed));
        out.set("throughSequence", static_cast<long long>(through));
        out.set("summaryInput", std::move(summaryInput));
        out.set("observations", Value(std::move(observations)));
        out.set("environments", Value(std::move(environments)));
        out.set("hasMore", hasMore);
        out.set("processing", Value(std::move(processing)));
        out.set("previousSummary", previousSummary(latest));
        page = Value(std::move(out));
        return {};
    }));
    return page;
}

Result<Value> WorkExport(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(checkQuery(query));
    Value document;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        const Row work = TRY(pendingWork(ctx, db, owner, query));
        const Cell workId = work.at("id");
        protocol::Array observations;
        for (const auto& row :
             TRY(rowsMaps(ctx, *db, std::string(kObservationsWithLatest) + " ORDER BY o.sequence", {workId})))
            observations.push_back(observationView(row));
        protocol::Array summaries;
        for (const auto& row :
             TRY(rowsMaps(ctx, *db, "SELECT * FROM work_summaries WHERE work_id=? ORDER BY revision", {workId})))
            summaries.push_back(summaryView(row));
        protocol::Array environments;
        for (const auto& row : TRY(rowsMaps(ctx, *db,
                                            "SELECT * FROM work_environments WHERE owner_id=? AND host=? AND "
                                            "session_id=? ORDER BY version",
                                            {owner, work.at("host"), work.at("session_id")})))
            environments.push_back(environmentView(row));

        protocol::OrderedObject out;
        out.set("format", std::string(kWorkExportFormat));
        out.set("exportedAt", localNow());
        out.set("work", TRY(workView(ctx, *db, work)));
        out.set("observations", Value(std::move(observations)));
        out.set("summaries", Value(std::move(summaries)));
        out.set("environments", Value(std::move(environments)));
        out.set("materialScope", "retained-observations-and-summaries");
        out.set("completeConversation", false);
        out.set("localOnly", true);
        document = Value(std::move(out));
        return {};
    }));
    return document;
}

}  // namespace nimbra::native
