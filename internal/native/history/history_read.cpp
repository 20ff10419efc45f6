// Reading the local work history: the work list, one work session's page and
// the work, summary and environment views every reader presents.
#include "native/history/history_read.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "native/history/history_learning.h"
#include "native/history/history_store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxTextUnits = 512;
constexpr int64_t kSummariesShown = 20;

bool decimalText(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

Value listOrEmpty(const Cell& cell) {
    auto v = decodedOrdered(cell);
    return v ? std::move(*v) : Value(protocol::Array{});
}

}  // namespace

Result<void> workLimit(WorkQuery& query, WorkPurpose purpose) {
    const int64_t fallback = purpose == WorkPurpose::List ? 20 : 100;
    const int64_t largest = purpose == WorkPurpose::List ? 100 : 200;
    if (query.limit == 0) query.limit = fallback;
    bool valid = query.limit >= 1 && query.limit <= largest && query.afterSequence >= 0;
    for (const std::string* text : {&query.nimbraId, &query.workId, &query.host, &query.sessionId})
        valid = valid && protocol::TextLength(*text) <= kMaxTextUnits;
    if (!query.after.empty()) valid = valid && decimalText(query.after);
    if (!valid) return fail("local_work_input_invalid", 400);
    return {};
}

Value summaryView(const Row& row) {
    protocol::OrderedObject v;
    v.set("revision", cellValue(column(row, "revision")));
    v.set("throughSequence", cellValue(column(row, "through_sequence")));
    v.set("title", cellValue(column(row, "title")));
    v.set("summary", cellValue(column(row, "summary")));
    v.set("outcome", cellValue(column(row, "outcome")));
    v.set("model", cellValue(column(row, "model")));
    v.set("execution", decodedOrdered(column(row, "execution_json")).value_or(Value()));
    v.set("exclusions", listOrEmpty(column(row, "exclusions_json")));
    v.set("createdAt", cellValue(column(row, "created_at")));
    v.set("sourceKind", "user-model");
    v.set("sourceObservationIds", decodedOrdered(column(row, "sources_json")).value_or(Value()));
    return Value(std::move(v));
}

Value environmentView(const Row& row) {
    protocol::OrderedObject v;
    v.set("id", cellValue(column(row, "id")));
    v.set("version", cellValue(column(row, "version")));
    v.set("observedAt", cellValue(column(row, "observed_at")));
    v.set("facts", decodedOrdered(column(row, "facts_json")).value_or(Value()));
    v.set("exclusions", listOrEmpty(column(row, "exclusions_json")));
    return Value(std::move(v));
}

Result<Value> workView(const Context& ctx, const Database& db, const Row& work) {
    const Cell& workId = column(work, "id");
    auto summary = TRY(oneMap(ctx, db,
                              "SELECT title, summary, outcome, revision, through_sequence, exclusions_json "
                              "FROM work_summaries WHERE work_id=? ORDER BY revision DESC LIMIT 1",
                              {workId}));
    auto environment = TRY(oneMap(ctx, db,
                                  "SELECT id, version, observed_at FROM work_environments WHERE owner_id=? AND "
                                  "host=? AND session_id=? ORDER BY version DESC LIMIT 1",
                                  {column(work, "owner_id"), column(work, "host"), column(work, "session_id")}));
    auto state = TRY(oneMap(ctx, db, "SELECT state, code, updated_at FROM work_summary_state WHERE work_id=?",
                            {workId}));
    const int64_t reviewed = TRY(reviewedSequenceWithin(ctx, db, text(workId)));

    const std::string summaryTitle = summary ? text(summary->at("title")) : std::string();
    const std::string sessionTitle = text(column(work, "title"));
    const int64_t through = summary ? integer(summary->at("through_sequence")) : 0;
    const int64_t lastSequence = integer(column(work, "last_sequence"));
    const bool pending = std::max(through, reviewed) < lastSequence;

    protocol::OrderedObject processing;
    if (state) {
        processing.set("state", cellValue(state->at("state")));
        processing.set("code", cellValue(state->at("code")));
        processing.set("updatedAt", cellValue(state->at("updated_at")));
    } else {
        processing.set("state", "pending");
        processing.set("code", Value());
    }
    // Nothing is left for the host's model, whatever state was stored last.
    if (!pending && *processing.find("state") == Value("pending")) {
        processing = protocol::OrderedObject();
        processing.set("state", "idle");
        processing.set("code", Value());
    }
    Value environmentVersion;
    if (environment) {
        protocol::OrderedObject e;
        e.set("id", cellValue(environment->at("id")));
        e.set("version", cellValue(environment->at("version")));
        e.set("observedAt", cellValue(environment->at("observed_at")));
        environmentVersion = Value(std::move(e));
    }

    protocol::OrderedObject v;
    v.set("workId", cellValue(workId));
    v.set("nimbraId", cellValue(column(work, "owner_id")));
    v.set("host", cellValue(column(work, "host")));
    v.set("sessionId", cellValue(column(work, "session_id")));
    v.set("title", !summaryTitle.empty() ? summaryTitle : !sessionTitle.empty() ? sessionTitle : "Recorded work");
    v.set("summary", summary ? text(summary->at("summary")) : std::string());
    v.set("outcome", summary ? text(summary->at("outcome")) : std::string("unknown"));
    v.set("summaryRevision", static_cast<long long>(summary ? integer(summary->at("revision")) : 0));
    v.set("summaryThroughSequence", static_cast<long long>(through));
    v.set("reviewedThroughSequence", static_cast<long long>(reviewed));
    v.set("lastSequence", static_cast<long long>(lastSequence));
    v.set("startedAt", cellValue(column(work, "started_at")));
    v.set("updatedAt", cellValue(column(work, "updated_at")));
    v.set("exclusions", summary ? listOrEmpty(summary->at("exclusions_json")) : Value(protocol::Array{}));
    v.set("processing", Value(std::move(processing)));
    v.set("pending", pending);
    v.set("environmentVersion", std::move(environmentVersion));
    v.set("sourceKind", summary ? "user-model" : "host-observations");
    v.set("localOnly", true);
    return Value(std::move(v));
}

Result<Value> WorkList(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(workLimit(query, WorkPurpose::List));
    protocol::OrderedObject page;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        page.set("nimbraId", owner.empty() ? Value() : Value(owner));
        protocol::Array items;
        Value nextAfter;
        if (db != nullptr) {
            std::string sql = "SELECT * FROM work_sessions WHERE owner_id=?";
            std::vector<Cell> args{owner};
            if (!query.host.empty()) {
                sql += " AND host=?";
                args.emplace_back(query.host);
            }
            if (!query.after.empty()) {
                // A position beyond every stored sequence reads as "from the newest".
                int64_t after = 0;
                auto [p, ec] = std::from_chars(query.after.data(), query.after.data() + query.after.size(), after);
                if (ec != std::errc() || p != query.after.data() + query.after.size())
                    after = std::numeric_limits<int64_t>::max();
                sql += " AND last_sequence<?";
                args.emplace_back(after);
            }
            sql += " ORDER BY last_sequence DESC LIMIT ?";
            args.emplace_back(query.limit + 1);
            auto rows = TRY(rowsMaps(ctx, *db, sql, args));
            if (static_cast<int64_t>(rows.size()) > query.limit) {
                rows.resize(static_cast<std::size_t>(query.limit));
                nextAfter = Value(std::to_string(integer(rows.back().at("last_sequence"))));
            }
            for (const auto& row : rows) items.push_back(TRY(workView(ctx, *db, row)));
        }
        page.set("items", Value(std::move(items)));
        page.set("nextAfter", std::move(nextAfter));
        return {};
    }));
    return Value(std::move(page));
}

Result<Value> WorkGet(const Context& ctx, const Store& store, WorkQuery query) {
    TRY(workLimit(query, WorkPurpose::Get));
    if (query.workId.empty() && (query.host.empty() || query.sessionId.empty()))
        return fail("local_work_input_invalid", 400);
    Value result;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        auto work = TRY(findWork(ctx, db, owner, query.workId, query.host, query.sessionId));
        if (!work) return {};
        const Cell workId = work->at("id");
        protocol::OrderedObject page;
        page.set("work", TRY(workView(ctx, *db, *work)));

        auto rows = TRY(rowsMaps(ctx, *db,
                                 "SELECT o.*, (SELECT max(l.revision) FROM work_observations l WHERE "
                                 "l.work_id=o.work_id AND l.source_id=o.source_id) AS latest_revision "
                                 "FROM work_observations o WHERE o.work_id=? AND o.sequence>? "
                                 "ORDER BY o.sequence LIMIT ?",
                                 {workId, query.afterSequence, query.limit + 1}));
        Value nextAfter;
        if (static_cast<int64_t>(rows.size()) > query.limit) {
            rows.resize(static_cast<std::size_t>(query.limit));
            nextAfter = Value(static_cast<long long>(integer(rows.back().at("sequence"))));
        }
        protocol::Array observations;
        for (const auto& row : rows) observations.push_back(observationView(row));

        auto summaryRows = TRY(rowsMaps(ctx, *db,
                                        "SELECT * FROM work_summaries WHERE work_id=? ORDER BY revision DESC LIMIT ?",
                                        {workId, kSummariesShown}));
        protocol::Array summaries;
        for (const auto& row : summaryRows) summaries.push_back(summaryView(row));

        Value summaryInput;
        if (!rows.empty()) {
            const int64_t last = integer(rows.back().at("sequence"));
            const int64_t through = summaryRows.empty() ? 0 : integer(summaryRows.front().at("through_sequence"));
            const int64_t covered = std::max(through, TRY(reviewedSequenceWithin(ctx, *db, text(workId))));
            if (covered >= query.afterSequence && covered < last) {
                protocol::OrderedObject next;
                next.set("nimbraId", owner);
                next.set("workId", cellValue(workId));
                next.set("expectedRevision",
                         static_cast<long long>(summaryRows.empty() ? 0 : integer(summaryRows.front().at("revision"))));
                next.set("throughSequence", static_cast<long long>(last));
                summaryInput = Value(std::move(next));
            }
        }

        auto environmentRows = TRY(rowsMaps(ctx, *db,
                                            "SELECT * FROM work_environments WHERE owner_id=? AND host=? AND "
                                            "session_id=? ORDER BY version",
                                            {owner, work->at("host"), work->at("session_id")}));
        protocol::Array environments;
        for (const auto& row : environmentRows) environments.push_back(environmentView(row));

        page.set("observations", Value(std::move(observations)));
        page.set("nextAfter", std::move(nextAfter));
        page.set("summaryInput", std::move(summaryInput));
        page.set("summaries", Value(std::move(summaries)));
        page.set("environments", Value(std::move(environments)));
        result = Value(std::move(page));
        return {};
    }));
    return result;
}

}  // namespace nimbra::native
