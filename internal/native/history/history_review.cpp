// Work reviews on work-history/history.sqlite: the lease and its batch, the
// apply and the release, each inside one history write.
#include "native/history/history_review.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "localdata/redaction.h"
#include "native/history/history_learning.h"
#include "native/history/history_read.h"
#include "native/history/history_store.h"
#include "identityformat/sign.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr int64_t kLeaseSeconds = 300;
constexpr int64_t kBatchObservations = 100;
constexpr std::size_t kSummaryUnitsInSearch = 1000;
constexpr std::size_t kExcerptUnitsInSearch = 300;
constexpr std::size_t kSearchTextBytes = 6000;
constexpr int64_t kExperiencesShown = 8;
constexpr std::size_t kExperienceBudgetBytes = 24000;
constexpr std::size_t kMaxExperiences = 20;
constexpr std::size_t kModelBytes = 256;
constexpr std::size_t kTitleBytes = 720;
constexpr std::size_t kSummaryBytes = 48000;

bool validReviewRequest(std::string_view nimbraId, std::string_view host, std::string_view sessionId) {
    return optionalID(nimbraId) && requiredText(host, 512) && requiredText(sessionId, 512);
}

bool modelFailureCode(std::string_view reason) {
    static const std::set<std::string, std::less<>> codes = {
        "local_work_model_rate_limit",      "local_work_model_authentication", "local_work_model_provider",
        "local_work_model_unavailable",     "local_work_model_not_found",      "local_work_model_unsupported",
        "local_work_model_invalid_request", "local_work_model_content_filter", "local_work_model_overloaded",
        "local_work_model_output_invalid",  "local_work_model_interrupted",    "local_work_model_failed",
    };
    return codes.contains(reason);
}

bool summaryOutcome(std::string_view outcome) {
    static const std::set<std::string, std::less<>> outcomes = {"unknown", "reported-success", "reported-failure",
                                                                "partial", "cancelled"};
    return outcomes.contains(outcome);
}

Value statusOnly(std::string_view status) {
    protocol::OrderedObject o;
    o.set("status", std::string(status));
    return Value(std::move(o));
}

Result<std::optional<Row>> latestSummary(const Context& ctx, const Database& db, const std::string& workId) {
    return oneMap(ctx, db, "SELECT * FROM work_summaries WHERE work_id=? ORDER BY revision DESC LIMIT 1", {workId});
}

// The text the library is searched with: the previous summary, then the
// excerpts of the batch, until it reaches its size.
std::string reviewSearchText(const std::optional<Row>& latest, const std::vector<Row>& observations) {
    std::string out;
    if (latest)
        out = truncateJS(text(latest->at("title")) + " " + text(latest->at("summary")), kSummaryUnitsInSearch) + " ";
    for (const auto& row : observations) {
        auto content = decoded(column(row, "content_json"));
        const std::string* excerpt = content ? content->findString("excerpt") : nullptr;
        out += truncateJS(excerpt ? *excerpt : std::string(), kExcerptUnitsInSearch) + " ";
        if (out.size() >= kSearchTextBytes) break;
    }
    return out;
}

// Full entries while they fit the budget; the others as short entries that
// name the experience only and cannot be revised by this review.
Result<protocol::Array> budgetedExperiences(protocol::Array found,
                                            std::vector<std::pair<std::string, int64_t>>& shown) {
    protocol::Array out;
    std::size_t used = 0;
    for (auto& view : found) {
        const std::size_t size = TRY(protocol::Encode(view)).size();
        if (used + size > kExperienceBudgetBytes) {
            protocol::OrderedObject entry;
            for (std::string_view key : {"id", "revision", "title", "sourceWorkIds"})
                entry.set(std::string(key), *view.find(key));
            entry.set("complete", false);
            out.emplace_back(std::move(entry));
            continue;
        }
        used += size;
        shown.emplace_back(*view.findString("id"), integer(*view.find("revision")));
        view.ordered().set("complete", true);
        out.push_back(std::move(view));
    }
    return out;
}

Result<void> writeSummaryState(const Context& ctx, const Database& db, const std::string& workId,
                               std::string_view state, const Cell& code) {
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_summary_state (work_id, state, code, updated_at) VALUES (?,?,?,?) "
                 "ON CONFLICT(work_id) DO UPDATE SET state=excluded.state, code=excluded.code, "
                 "updated_at=excluded.updated_at",
                 {workId, std::string(state), code, localNow()}));
    return {};
}

}  // namespace

int64_t reviewUnixNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Result<Value> PrepareWorkReview(const Context& ctx, const Store& store, const WorkReviewRequest& request,
                                const ReviewClock& now) {
    if (!validReviewRequest(request.nimbraId, request.host, request.sessionId))
        return fail("local_work_input_invalid", 400);
    Value answer;
    TRY(historyWrite(
        ctx, store, std::nullopt, request.nimbraId, [&](const Database& db, const std::string& owner) -> Result<void> {
            TRY(ensureWorkLearning(ctx, db));
            auto work = TRY(findWork(ctx, &db, owner, "", request.host, request.sessionId));
            if (!work) {
                answer = statusOnly("empty");
                return {};
            }
            const std::string workId = text(work->at("id"));
            const int64_t clock = now();
            auto lease =
                TRY(oneMap(ctx, db, "SELECT review_id, expires_at FROM work_review_lease WHERE work_id=?", {workId}));
            if (lease && integer(lease->at("expires_at")) > clock) {
                answer = statusOnly("busy");
                return {};
            }
            auto latest = TRY(latestSummary(ctx, db, workId));
            const int64_t summaryThrough = latest ? integer(latest->at("through_sequence")) : 0;
            const int64_t after = std::max(TRY(reviewedSequenceWithin(ctx, db, workId)), summaryThrough);
            auto rows = TRY(rowsMaps(ctx, db,
                                     "SELECT o.*, (SELECT max(n.revision) FROM work_observations n WHERE "
                                     "n.work_id=o.work_id AND n.source_id=o.source_id) AS latest_revision "
                                     "FROM work_observations o WHERE o.work_id=? AND o.sequence>? "
                                     "ORDER BY o.sequence LIMIT ?",
                                     {workId, after, kBatchObservations}));
            if (rows.empty()) {
                answer = statusOnly("empty");
                return {};
            }
            const int64_t through = integer(rows.back().at("sequence"));
            const int64_t expectedRevision = latest ? integer(latest->at("revision")) : 0;
            const int64_t target = integer(work->at("last_sequence"));

            std::vector<std::pair<std::string, int64_t>> shown;
            auto experiences =
                TRY(budgetedExperiences(TRY(searchExperienceWithin(ctx, db, owner, reviewSearchText(latest, rows), "",
                                                                   kExperiencesShown, true)),
                                        shown));
            const std::string reviewId = TRY(identityformat::RandomUUID());
            if (lease)
                TRY(rowsMaps(ctx, db, "DELETE FROM work_review_experience WHERE review_id=? AND owner_id=?",
                             {lease->at("review_id"), owner}));
            TRY(rowsMaps(ctx, db,
                         "INSERT OR REPLACE INTO work_review_lease (work_id, review_id, owner_id, after_sequence, "
                         "through_sequence, expected_revision, expires_at) VALUES (?,?,?,?,?,?,?)",
                         {workId, reviewId, owner, after, through, expectedRevision, clock + kLeaseSeconds}));
            for (const auto& [id, revision] : shown)
                TRY(rowsMaps(ctx, db,
                             "INSERT INTO work_review_experience (review_id, owner_id, experience_id, revision) "
                             "VALUES (?,?,?,?)",
                             {reviewId, owner, id, revision}));

            protocol::Array observations;
            for (const auto& row : rows) observations.push_back(observationView(row));
            protocol::OrderedObject batch;
            batch.set("status", "ready");
            batch.set("reviewId", reviewId);
            batch.set("nimbraId", owner);
            batch.set("workId", workId);
            batch.set("afterSequence", static_cast<long long>(after));
            batch.set("throughSequence", static_cast<long long>(through));
            batch.set("targetSequence", static_cast<long long>(target));
            batch.set("hasMore", through < target);
            batch.set("expectedRevision", static_cast<long long>(expectedRevision));
            batch.set("observations", Value(std::move(observations)));
            batch.set("previousSummary", latest ? summaryView(*latest) : Value());
            batch.set("existingExperiences", Value(std::move(experiences)));
            answer = Value(std::move(batch));
            return {};
        }));
    return answer;
}

Result<Value> ReleaseWorkReview(const Context& ctx, const Store& store, const WorkReviewRequest& request) {
    if (!validReviewRequest(request.nimbraId, request.host, request.sessionId) ||
        !requiredText(request.reviewId, 512) || (!request.reason.empty() && !modelFailureCode(request.reason)))
        return fail("local_work_input_invalid", 400);
    bool released = false;
    TRY(historyWrite(
        ctx, store, std::nullopt, request.nimbraId, [&](const Database& db, const std::string& owner) -> Result<void> {
            TRY(ensureWorkLearning(ctx, db));
            auto work = TRY(findWork(ctx, &db, owner, "", request.host, request.sessionId));
            if (!work) return fail("local_work_review_conflict", 409);
            const std::string workId = text(work->at("id"));
            TRY(rowsMaps(ctx, db,
                         "DELETE FROM work_review_experience WHERE review_id=? AND owner_id=? AND review_id IN "
                         "(SELECT review_id FROM work_review_lease WHERE work_id=? AND owner_id=?)",
                         {request.reviewId, owner, workId, owner}));
            TRY(rowsMaps(ctx, db, "DELETE FROM work_review_lease WHERE work_id=? AND owner_id=? AND review_id=?",
                         {workId, owner, request.reviewId}));
            released = sqlite3_changes(db.handle()) == 1;
            if (released && !request.reason.empty()) TRY(writeSummaryState(ctx, db, workId, "pending", request.reason));
            return {};
        }));
    protocol::OrderedObject out;
    out.set("released", released);
    return Value(std::move(out));
}

Result<Value> ApplyWorkReview(const Context& ctx, const Store& store, const WorkReviewApply& input,
                              const ReviewClock& now) {
    if (!validReviewRequest(input.nimbraId, input.host, input.sessionId) || !requiredText(input.reviewId, 512) ||
        input.experiences.size() > kMaxExperiences || input.model.size() > kModelBytes)
        return fail("local_work_input_invalid", 400);
    // Credential-like texts anywhere in the request are gone before anything is stored.
    auto redaction = TRY(localdata::Redact(input));
    WorkReviewApply request;
    if (!protocol::FromValue(redaction.value, request, protocol::DecodeContext{.strict = false}))
        return fail("local_work_input_invalid", 400);

    Value answer;
    TRY(historyWrite(
        ctx, store, std::nullopt, request.nimbraId, [&](const Database& db, const std::string& owner) -> Result<void> {
            TRY(ensureWorkLearning(ctx, db));
            auto work = TRY(findWork(ctx, &db, owner, "", request.host, request.sessionId));
            if (!work) return fail("local_work_review_conflict", 409);
            const std::string workId = text(work->at("id"));
            auto lease =
                TRY(oneMap(ctx, db, "SELECT * FROM work_review_lease WHERE work_id=? AND owner_id=? AND review_id=?",
                           {workId, owner, request.reviewId}));
            if (!lease || integer(lease->at("expires_at")) <= now()) return fail("local_work_review_conflict", 409);
            const int64_t after = integer(lease->at("after_sequence"));
            const int64_t through = integer(lease->at("through_sequence"));
            if (after < TRY(reviewedSequenceWithin(ctx, db, workId))) return fail("local_work_review_conflict", 409);
            auto latest = TRY(latestSummary(ctx, db, workId));
            const int64_t latestRevision = latest ? integer(latest->at("revision")) : 0;
            if (latestRevision != integer(lease->at("expected_revision")))
                return fail("local_work_review_conflict", 409);
            auto covered =
                TRY(rowsMaps(ctx, db,
                             "SELECT id FROM work_observations WHERE work_id=? AND sequence>? AND sequence<=? "
                             "ORDER BY sequence",
                             {workId, after, through}));
            if (covered.empty()) return fail("local_work_review_conflict", 409);

            if (request.summary) {
                WorkReviewSummary& summary = *request.summary;
                if (summary.title.empty() || summary.title.size() > kTitleBytes || summary.summary.empty() ||
                    summary.summary.size() > kSummaryBytes)
                    return fail("local_work_input_invalid", 400);
                if (summary.outcome.empty()) summary.outcome = "unknown";
                const int64_t latestThrough = latest ? integer(latest->at("through_sequence")) : 0;
                if (!summaryOutcome(summary.outcome) || latestThrough >= through)
                    return fail("local_work_review_conflict", 409);
                // Observations of earlier reviews applied without a summary count as sources too.
                auto sources = TRY(rowsMaps(ctx, db,
                                            "SELECT id FROM work_observations WHERE work_id=? AND sequence>? AND "
                                            "sequence<=? ORDER BY sequence",
                                            {workId, latestThrough, through}));
                std::vector<std::string> ids;
                for (const auto& row : sources) ids.push_back(text(row.at("id")));
                protocol::OrderedObject execution;
                execution.set("host", request.host);
                execution.set("sessionId", request.sessionId);
                TRY(rowsMaps(ctx, db,
                             "INSERT INTO work_summaries (work_id, revision, through_sequence, created_at, title, "
                             "summary, outcome, model, sources_json, execution_json, exclusions_json) "
                             "VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                             {workId, latestRevision + 1, through, localNow(), summary.title, summary.summary,
                              summary.outcome, request.model.empty() ? Cell() : Cell(request.model), jsJSON(ids),
                              jsJSON(Value(std::move(execution))), jsJSON(redaction.exclusions)}));
                const bool pending = through < integer(work->at("last_sequence"));
                TRY(writeSummaryState(ctx, db, workId, pending ? "pending" : "idle", Cell()));
            }

            for (const auto& experience : request.experiences) {
                if (!experience.id.empty()) {
                    // Only what this batch showed in full, at the revision shown, can be revised.
                    auto shown = TRY(oneMap(ctx, db,
                                            "SELECT revision FROM work_review_experience WHERE review_id=? AND "
                                            "owner_id=? AND experience_id=?",
                                            {request.reviewId, owner, experience.id}));
                    if (!experience.expectedRevision || !shown ||
                        integer(shown->at("revision")) != *experience.expectedRevision)
                        return fail("local_work_review_conflict", 409);
                }
                TRY(upsertExperienceWithin(ctx, db, owner, workId, through, experience));
            }

            TRY(rowsMaps(ctx, db,
                         "INSERT INTO work_review_cursor (work_id, through_sequence) VALUES (?,?) "
                         "ON CONFLICT(work_id) DO UPDATE SET through_sequence=excluded.through_sequence",
                         {workId, through}));
            TRY(rowsMaps(ctx, db, "DELETE FROM work_review_experience WHERE review_id=? AND owner_id=?",
                         {request.reviewId, owner}));
            TRY(rowsMaps(ctx, db, "DELETE FROM work_review_lease WHERE work_id=? AND review_id=?",
                         {workId, request.reviewId}));

            protocol::OrderedObject out;
            out.set("state", "applied");
            out.set("workId", workId);
            out.set("throughSequence", static_cast<long long>(through));
            out.set("experienceCount", static_cast<long long>(request.experiences.size()));
            out.set("summarySaved", request.summary.has_value());
            answer = Value(std::move(out));
            return {};
        }));
    return answer;
}

}  // namespace nimbra::native
