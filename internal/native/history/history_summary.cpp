// SubmitWorkSummary and SetWorkSummaryState on work-history/history.sqlite.
#include "native/history/history_summary.h"

#include <algorithm>
#include <set>

#include "localdata/redaction.h"
#include "native/history/history_store.h"
#include "native/values/record_values.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kIdUnits = 512;
constexpr std::size_t kTitleUnits = 180;
constexpr std::size_t kSummaryUnits = 12000;
constexpr std::size_t kModelUnits = 256;
constexpr std::size_t kMaxSources = 500;

bool validSummary(const WorkSummaryInput& in) {
    bool valid = optionalID(in.nimbraId) && requiredText(in.workId, kIdUnits) && in.expectedRevision >= 0 &&
                 in.throughSequence >= 0 && in.sourceObservationIds.size() <= kMaxSources &&
                 requiredText(in.title, kTitleUnits) && requiredText(in.summary, kSummaryUnits) &&
                 protocol::TextLength(in.model) <= kModelUnits;
    static const std::set<std::string, std::less<>> outcomes = {"unknown", "reported-success", "reported-failure",
                                                                "partial", "cancelled"};
    valid = valid && outcomes.contains(in.outcome);
    for (const auto& id : in.sourceObservationIds) valid = valid && requiredText(id, kIdUnits);
    if (in.execution)
        valid = valid && requiredText(in.execution->host, kIdUnits) &&
                requiredText(in.execution->sessionId, kIdUnits) && optionalID(in.execution->messageId);
    return valid;
}

bool validStateCode(const std::string& code) {
    if (code.empty() || code.size() > 120) return false;
    return std::all_of(code.begin(), code.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The stored sources: the newly covered observations in sequence order, then
// the named earlier ones not yet among them.
Result<std::vector<std::string>> summarySources(const Context& ctx, const Database& db, const std::string& workId,
                                                int64_t previous, const WorkSummaryInput& in) {
    auto covered = TRY(rowsMaps(ctx, db,
                                "SELECT id FROM work_observations WHERE work_id=? AND sequence>? AND sequence<=? "
                                "ORDER BY sequence",
                                {workId, previous, in.throughSequence}));
    if (covered.empty()) return fail("local_work_summary_sources_invalid", 400);
    std::vector<std::string> sources;
    std::set<std::string> seen;
    for (const auto& row : covered) {
        sources.push_back(text(row.at("id")));
        seen.insert(sources.back());
    }
    for (const auto& id : in.sourceObservationIds) {
        if (seen.contains(id)) continue;
        auto named = TRY(oneMap(ctx, db, "SELECT sequence FROM work_observations WHERE id=? AND work_id=?",
                                {id, workId}));
        if (!named || integer(named->at("sequence")) > in.throughSequence)
            return fail("local_work_summary_sources_invalid", 400);
        sources.push_back(id);
        seen.insert(id);
    }
    return sources;
}

}  // namespace

Result<Value> SubmitWorkSummary(const Context& ctx, const Store& store, const WorkSummaryInput& input) {
    WorkSummaryInput in = input;
    if (in.outcome.empty()) in.outcome = "unknown";
    if (!validSummary(in)) return fail("local_work_input_invalid", 400);
    auto redaction = TRY(localdata::Redact(in));
    WorkSummaryInput redacted;
    TRY(protocol::FromValue(redaction.value, redacted, protocol::DecodeContext{.strict = false}));
    in = std::move(redacted);
    in.title = truncateJS(in.title, kTitleUnits);
    in.summary = truncateJS(in.summary, kSummaryUnits);

    Value result;
    TRY(historyWrite(ctx, store, std::nullopt, in.nimbraId,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         auto work = TRY(findWork(ctx, &db, owner, in.workId, "", ""));
                         if (!work) return fail("local_work_unavailable", 404);
                         const std::string workId = text(work->at("id"));
                         const int64_t lastSequence = integer(work->at("last_sequence"));
                         auto newest = TRY(oneMap(ctx, db,
                                                  "SELECT revision, through_sequence FROM work_summaries "
                                                  "WHERE work_id=? ORDER BY revision DESC LIMIT 1",
                                                  {workId}));
                         const int64_t revision = newest ? integer(newest->at("revision")) : 0;
                         if (revision != in.expectedRevision) return fail("local_work_summary_revision_conflict", 409);
                         const int64_t previous = newest ? integer(newest->at("through_sequence")) : 0;
                         if (in.throughSequence <= previous || in.throughSequence > lastSequence)
                             return fail("local_work_summary_coverage_invalid", 400);
                         auto sources = TRY(summarySources(ctx, db, workId, previous, in));
                         const std::string now = localNow();
                         TRY(rowsMaps(ctx, db,
                                      "INSERT INTO work_summaries (work_id, revision, through_sequence, created_at, "
                                      "title, summary, outcome, model, sources_json, execution_json, "
                                      "exclusions_json) VALUES (?,?,?,?,?,?,?,?,?,?,?)",
                                      {workId, in.expectedRevision + 1, in.throughSequence, now, in.title, in.summary,
                                       in.outcome, in.model.empty() ? Cell() : Cell(in.model), jsJSON(sources),
                                       in.execution ? Cell(jsJSON(*in.execution)) : Cell(),
                                       jsJSON(redaction.exclusions)}));
                         const char* state = in.throughSequence < lastSequence ? "pending" : "idle";
                         TRY(rowsMaps(ctx, db,
                                      "INSERT OR REPLACE INTO work_summary_state (work_id, state, code, updated_at) "
                                      "VALUES (?,?,NULL,?)",
                                      {workId, std::string(state), now}));
                         protocol::OrderedObject out;
                         out.set("workId", workId);
                         out.set("nimbraId", owner);
                         out.set("revision", static_cast<long long>(in.expectedRevision + 1));
                         out.set("throughSequence", static_cast<long long>(in.throughSequence));
                         out.set("createdAt", now);
                         out.set("sourceKind", "user-model");
                         out.set("outcome", in.outcome);
                         out.set("exclusions", exclusionsView(redaction.exclusions));
                         out.set("localOnly", true);
                         result = Value(std::move(out));
                         return {};
                     }));
    return result;
}

Result<void> SetWorkSummaryState(const Context& ctx, const Store& store, const WorkSummaryStateInput& in) {
    static const std::set<std::string, std::less<>> states = {"running", "pending", "failed", "model-unavailable"};
    if (!states.contains(in.state) || (in.code && !validStateCode(*in.code)))
        return fail("local_work_summary_state_invalid", 400);
    return historyWrite(ctx, store, std::nullopt, in.nimbraId,
                        [&](const Database& db, const std::string& owner) -> Result<void> {
                            auto work = TRY(findWork(ctx, &db, owner, in.workId, "", ""));
                            if (!work) return fail("local_work_unavailable", 404);
                            TRY(rowsMaps(ctx, db,
                                         "INSERT OR REPLACE INTO work_summary_state (work_id, state, code, "
                                         "updated_at) VALUES (?,?,?,?)",
                                         {work->at("id"), in.state, in.code ? Cell(*in.code) : Cell(), localNow()}));
                            return {};
                        });
}

}  // namespace nimbra::native
