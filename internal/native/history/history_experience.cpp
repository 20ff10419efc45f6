// The private experience library: search terms, the ranked search, the
// revision-checked upsert and the reads of one experience.
#include "native/history/history_experience.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <set>

#include "localdata/redaction.h"
#include "native/history/history_learning.h"
#include "native/history/history_store.h"
#include "identityformat/sign.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxTerms = 32;
constexpr std::size_t kMaxConditionTerms = 8;
constexpr std::size_t kTitleBytes = 720;
constexpr std::size_t kConditionsBytes = 16000;
constexpr std::size_t kMethodBytes = 32000;
constexpr std::size_t kLimitationsBytes = 16000;
constexpr std::size_t kOutcomeBytes = 1000;
constexpr std::size_t kBasisBytes = 4000;
constexpr std::size_t kQueryUnits = 2000;
constexpr int64_t kDefaultLimit = 10;
constexpr int64_t kMaxLimit = 50;

constexpr std::string_view kSearchSelect =
    "SELECT e.* FROM work_experience_search JOIN work_experience e ON e.id=work_experience_search.id AND "
    "e.owner_id=work_experience_search.owner_id WHERE e.owner_id=?";
constexpr std::string_view kShortClause =
    "(work_experience_search.title LIKE ? OR work_experience_search.conditions LIKE ? OR "
    "work_experience_search.method LIKE ? OR work_experience_search.limitations LIKE ?)";

// The text under the full Unicode lower-case mapping of the root locale.
std::u16string lowerCase(std::string_view text) {
    std::u16string source = protocol::toUtf16(text);
    std::u16string out(source.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = u_strToLower(out.data(), static_cast<int32_t>(out.size()), source.data(),
                                 static_cast<int32_t>(source.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n), u'\0');
            continue;
        }
        if (U_FAILURE(status)) return source;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return source;
}

bool wordCharacter(UChar32 c) {
    return u_isalpha(c) || u_isdigit(c);
}

bool han(UChar32 c) {
    UErrorCode status = U_ZERO_ERROR;
    return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

// The FTS5 query of the indexed terms: each a quoted string, joined by OR.
std::string matchExpression(const std::vector<std::string>& terms) {
    std::string out;
    for (const auto& term : terms) {
        if (!out.empty()) out += " OR ";
        out += '"';
        for (char c : term) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out;
}

Result<Value> sourceWorkIds(const Context& ctx, const Database& db, const Cell& id, const Cell& owner,
                            const Cell& revision) {
    auto rows = TRY(rowsMaps(ctx, db,
                             "SELECT work_id FROM work_experience_sources WHERE id=? AND owner_id=? AND revision=? "
                             "ORDER BY work_id",
                             {id, owner, revision}));
    protocol::Array out;
    for (const auto& row : rows) out.emplace_back(text(row.at("work_id")));
    return Value(std::move(out));
}

bool validInput(const WorkExperienceInput& in) {
    auto within = [](const std::string& s, std::size_t lo, std::size_t hi) { return s.size() >= lo && s.size() <= hi; };
    return optionalID(in.id) && within(in.title, 1, kTitleBytes) && within(in.conditions, 1, kConditionsBytes) &&
           within(in.method, 1, kMethodBytes) && in.limitations.size() <= kLimitationsBytes &&
           in.outcome.size() <= kOutcomeBytes && (!in.basis || in.basis->size() <= kBasisBytes);
}

}  // namespace

ExperienceTerms experienceTerms(std::string_view text) {
    ExperienceTerms out;
    const std::u16string lower = lowerCase(text);
    std::vector<UChar32> points;
    for (int32_t i = 0, n = static_cast<int32_t>(lower.size()); i < n;) {
        UChar32 c;
        U16_NEXT(lower.data(), i, n, c);
        points.push_back(c);
    }
    std::set<std::string, std::less<>> seen;
    auto keep = [&](std::size_t from, std::size_t to) {
        std::string term;
        for (std::size_t k = from; k < to; ++k) protocol::appendUtf8(term, static_cast<char32_t>(points[k]));
        if (!seen.insert(term).second) return;
        (to - from >= 3 ? out.indexed : out.shortTerms).push_back(std::move(term));
    };
    auto full = [&] { return seen.size() >= kMaxTerms; };
    for (std::size_t i = 0; i < points.size() && !full();) {
        if (!wordCharacter(points[i])) {
            ++i;
            continue;
        }
        const bool first = han(points[i]);
        std::size_t end = i;
        while (end < points.size() && wordCharacter(points[end]) && han(points[end]) == first) ++end;
        if (first && end - i >= 3) {
            for (std::size_t k = i; k + 3 <= end && !full(); ++k) keep(k, k + 3);
        } else {
            keep(i, end);
        }
        i = end;
    }
    return out;
}

Value experienceView(const Row& row, bool full) {
    protocol::OrderedObject v;
    v.set("id", cellValue(column(row, "id")));
    v.set("revision", cellValue(column(row, "revision")));
    v.set("title", cellValue(column(row, "title")));
    v.set("conditions", cellValue(column(row, "conditions")));
    if (full) v.set("method", cellValue(column(row, "method")));
    v.set("limitations", cellValue(column(row, "limitations")));
    v.set("outcome", cellValue(column(row, "outcome")));
    v.set("basis", text(column(row, "basis")));
    v.set("sourceWorkId", cellValue(column(row, "source_work_id")));
    v.set("throughSequence", cellValue(column(row, "through_sequence")));
    v.set("updatedAt", cellValue(column(row, "updated_at")));
    return Value(std::move(v));
}

Result<Value> experienceViewWithin(const Context& ctx, const Database& db, const Row& row, bool full) {
    Value view = experienceView(row, full);
    view.ordered().set("sourceWorkIds", TRY(sourceWorkIds(ctx, db, column(row, "id"), column(row, "owner_id"),
                                                          column(row, "revision"))));
    return view;
}

Result<Value> upsertExperienceWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const std::string& sourceWorkId, int64_t throughSequence,
                                     const WorkExperienceInput& in) {
    if (!validInput(in)) return fail("local_work_input_invalid", 400);
    if (in.id.empty() != !in.expectedRevision) return fail("local_work_input_invalid", 400);
    std::string id = in.id;
    int64_t revision = 1;
    std::string basis = in.basis.value_or("");
    if (in.id.empty()) {
        id = TRY(identityformat::RandomUUID());
    } else {
        auto stored = TRY(oneMap(ctx, db,
                                 "SELECT revision, basis, title, conditions, method, limitations, outcome FROM "
                                 "work_experience WHERE id=? AND owner_id=? AND id NOT IN (SELECT id FROM "
                                 "work_experience_retired WHERE owner_id=?)",
                                 {id, owner, owner}));
        if (!stored || integer(stored->at("revision")) != *in.expectedRevision)
            return fail("local_experience_revision_conflict", 409);
        revision = *in.expectedRevision + 1;
        if (!in.basis) {
            // Changed content does not inherit the claims made for the old one.
            const bool unchanged =
                text(stored->at("title")) == in.title && text(stored->at("conditions")) == in.conditions &&
                text(stored->at("method")) == in.method && text(stored->at("limitations")) == in.limitations &&
                text(stored->at("outcome")) == in.outcome;
            basis = unchanged ? text(stored->at("basis")) : std::string();
        }
    }
    const std::string now = localNow();
    protocol::OrderedObject value;
    value.set("id", id);
    value.set("revision", static_cast<long long>(revision));
    value.set("title", in.title);
    value.set("conditions", in.conditions);
    value.set("method", in.method);
    value.set("limitations", in.limitations);
    value.set("outcome", in.outcome);
    value.set("basis", basis);
    value.set("sourceWorkId", sourceWorkId);
    value.set("throughSequence", static_cast<long long>(throughSequence));
    value.set("updatedAt", now);

    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_experience (id, owner_id, revision, title, conditions, method, limitations, "
                 "outcome, basis, source_work_id, through_sequence, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?) "
                 "ON CONFLICT(id) DO UPDATE SET revision=excluded.revision, title=excluded.title, "
                 "conditions=excluded.conditions, method=excluded.method, limitations=excluded.limitations, "
                 "outcome=excluded.outcome, basis=excluded.basis, source_work_id=excluded.source_work_id, "
                 "through_sequence=excluded.through_sequence, updated_at=excluded.updated_at",
                 {id, owner, revision, in.title, in.conditions, in.method, in.limitations, in.outcome, basis,
                  sourceWorkId, throughSequence, now}));
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_experience_revision (id, revision, owner_id, source_work_id, through_sequence, "
                 "value_json, created_at) VALUES (?,?,?,?,?,?,?)",
                 {id, revision, owner, sourceWorkId, throughSequence, jsJSON(Value(value)), now}));
    if (revision > 1)
        TRY(rowsMaps(ctx, db,
                     "INSERT OR IGNORE INTO work_experience_sources (id, revision, owner_id, work_id) SELECT id, ?, "
                     "owner_id, work_id FROM work_experience_sources WHERE id=? AND owner_id=? AND revision=?",
                     {revision, id, owner, revision - 1}));
    TRY(rowsMaps(ctx, db,
                 "INSERT OR IGNORE INTO work_experience_sources (id, revision, owner_id, work_id) VALUES (?,?,?,?)",
                 {id, revision, owner, sourceWorkId}));
    TRY(rowsMaps(ctx, db, "DELETE FROM work_experience_search WHERE id=? AND owner_id=?", {id, owner}));
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_experience_search (id, owner_id, title, conditions, method, limitations) "
                 "VALUES (?,?,?,?,?,?)",
                 {id, owner, in.title, in.conditions, in.method, in.limitations}));
    value.set("sourceWorkIds", TRY(sourceWorkIds(ctx, db, id, owner, revision)));
    return Value(std::move(value));
}

Result<protocol::Array> searchExperienceWithin(const Context& ctx, const Database& db, const std::string& owner,
                                               std::string_view query, std::string_view conditions, int64_t limit,
                                               bool full) {
    const ExperienceTerms terms = experienceTerms(query);
    if (terms.indexed.empty() && terms.shortTerms.empty()) return protocol::Array{};
    std::string sql(kSearchSelect);
    std::vector<Cell> args{owner};
    if (!terms.indexed.empty()) {
        // The terms travel as one bound argument, never as SQL text.
        sql += " AND work_experience_search MATCH ?";
        args.emplace_back(matchExpression(terms.indexed));
    } else {
        sql += " AND (";
        for (std::size_t i = 0; i < terms.shortTerms.size(); ++i) {
            if (i > 0) sql += " OR ";
            sql += kShortClause;
            for (int k = 0; k < 4; ++k) args.emplace_back("%" + terms.shortTerms[i] + "%");
        }
        sql += ")";
    }
    sql += " ORDER BY ";
    const ExperienceTerms wanted = experienceTerms(conditions);
    std::vector<std::string> ranking = wanted.indexed;
    ranking.insert(ranking.end(), wanted.shortTerms.begin(), wanted.shortTerms.end());
    if (ranking.size() > kMaxConditionTerms) ranking.resize(kMaxConditionTerms);
    if (!ranking.empty()) {
        sql += "(";
        for (std::size_t i = 0; i < ranking.size(); ++i) {
            if (i > 0) sql += " + ";
            sql += "CASE WHEN instr(lower(e.conditions), ?) > 0 THEN 1 ELSE 0 END";
            args.emplace_back(ranking[i]);
        }
        sql += ") DESC,";
    }
    if (!terms.indexed.empty()) sql += "bm25(work_experience_search,0,0,6,4,2,1),";
    sql += "e.updated_at DESC LIMIT ?";
    args.emplace_back(limit);

    protocol::Array found;
    std::set<std::string, std::less<>> ids;
    for (const auto& row : TRY(rowsMaps(ctx, db, sql, args))) {
        ids.insert(text(column(row, "id")));
        found.push_back(TRY(experienceViewWithin(ctx, db, row, full)));
    }
    if (!terms.indexed.empty() && !terms.shortTerms.empty() && static_cast<int64_t>(found.size()) < limit) {
        std::string shortQuery;
        for (const auto& term : terms.shortTerms) shortQuery += (shortQuery.empty() ? "" : " ") + term;
        for (auto& view : TRY(searchExperienceWithin(ctx, db, owner, shortQuery, conditions, limit, full))) {
            if (static_cast<int64_t>(found.size()) >= limit) break;
            if (!ids.insert(*view.findString("id")).second) continue;
            found.push_back(std::move(view));
        }
    }
    return found;
}

Result<Value> UpsertWorkExperience(const Context& ctx, const Store& store, WorkExperienceInput input) {
    if (!requiredText(input.workId, 512) || !optionalID(input.nimbraId)) return fail("local_work_input_invalid", 400);
    auto redaction = TRY(localdata::Redact(input));
    WorkExperienceInput redacted;
    if (!protocol::FromValue(redaction.value, redacted, protocol::DecodeContext{.strict = false}))
        return fail("local_work_input_invalid", 400);
    Value answer;
    TRY(historyWrite(ctx, store, std::nullopt, redacted.nimbraId,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         TRY(ensureWorkLearning(ctx, db));
                         auto work = TRY(findWork(ctx, &db, owner, redacted.workId, "", ""));
                         if (!work || integer(work->at("last_sequence")) == 0)
                             return fail("local_work_unavailable", 404);
                         answer = TRY(upsertExperienceWithin(ctx, db, owner, text(work->at("id")),
                                                             integer(work->at("last_sequence")), redacted));
                         return {};
                     }));
    return answer;
}

namespace {

// The most matches a search reads past: a cursor past them is no cursor the
// search gave.
constexpr int64_t kMaxSearchOffset = 10000;

// A search's cursor: how many of its best matches come before the next page,
// and a digest of the query and conditions it was given for, so that it goes
// on only the search it came from.
std::string searchCursor(const WorkExperienceQuery& query, int64_t offset) {
    std::string scope = query.query;
    scope += '\n';
    scope += query.conditions;
    return std::to_string(offset) + "." + identityformat::Digest(scope).substr(0, 12);
}

// The offset a cursor names; nullopt for one the search did not give.
std::optional<int64_t> searchOffset(const WorkExperienceQuery& query) {
    if (query.after.empty()) return 0;
    std::size_t dot = query.after.find('.');
    if (dot == std::string::npos || dot == 0 || dot > 5) return std::nullopt;
    int64_t offset = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        char c = query.after[i];
        if (c < '0' || c > '9' || (i == 0 && c == '0')) return std::nullopt;
        offset = offset * 10 + (c - '0');
    }
    if (offset > kMaxSearchOffset || query.after != searchCursor(query, offset)) return std::nullopt;
    return offset;
}

}  // namespace

Result<Value> SearchWorkExperience(const Context& ctx, const Store& store, const WorkExperienceQuery& query) {
    if (!optionalID(query.nimbraId) || protocol::TrimSpace(query.query).empty() ||
        protocol::TextLength(query.query) > kQueryUnits || protocol::TextLength(query.conditions) > kQueryUnits ||
        query.limit < 0 || query.limit > kMaxLimit)
        return fail("local_work_input_invalid", 400);
    const auto offset = searchOffset(query);
    if (!offset) return fail("local_experience_cursor_invalid", 400);
    const int64_t limit = query.limit == 0 ? kDefaultLimit : query.limit;
    protocol::OrderedObject answer;
    answer.set("items", Value(protocol::Array{}));
    answer.set("nextAfter", Value());
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        if (db == nullptr || owner.empty()) return {};
        if (!TRY(historyTableExists(ctx, *db, "work_experience_search"))) return {};
        // One match past the page says whether more follow.
        protocol::Array found =
            TRY(searchExperienceWithin(ctx, *db, owner, query.query, query.conditions, *offset + limit + 1, false));
        protocol::Array page;
        for (std::size_t i = static_cast<std::size_t>(*offset);
             i < found.size() && page.size() < static_cast<std::size_t>(limit); ++i)
            page.push_back(std::move(found[i]));
        const bool more = found.size() > static_cast<std::size_t>(*offset + limit);
        answer.set("items", Value(std::move(page)));
        answer.set("nextAfter", more ? Value(searchCursor(query, *offset + limit)) : Value());
        answer.set("nimbraId", owner);
        return {};
    }));
    return Value(std::move(answer));
}

Result<Value> GetWorkExperience(const Context& ctx, const Store& store, const WorkExperienceQuery& query) {
    if (!optionalID(query.nimbraId) || !requiredText(query.id, 512)) return fail("local_work_input_invalid", 400);
    Value answer;
    TRY(history(ctx, store, query.nimbraId, [&](const Database* db, const std::string& owner) -> Result<void> {
        if (db == nullptr) return fail("local_experience_unavailable", 404);
        if (!TRY(historyTableExists(ctx, *db, "work_experience"))) return fail("local_experience_unavailable", 404);
        auto row = TRY(oneMap(ctx, *db, "SELECT * FROM work_experience WHERE owner_id=? AND id=?", {owner, query.id}));
        if (!row) return fail("local_experience_unavailable", 404);
        auto retired = TRY(
            oneMap(ctx, *db, "SELECT id FROM work_experience_retired WHERE owner_id=? AND id=?", {owner, query.id}));
        if (!retired) {
            answer = TRY(experienceViewWithin(ctx, *db, *row, true));
            return {};
        }
        protocol::Array versions;
        for (const auto& version : TRY(rowsMaps(ctx, *db,
                                                "SELECT revision, value_json FROM work_experience_revision WHERE "
                                                "id=? AND owner_id=? ORDER BY revision DESC",
                                                {query.id, owner}))) {
            Value value = decodedOrdered(version.at("value_json")).value_or(Value(protocol::OrderedObject{}));
            if (!value.isOrdered()) value = Value(protocol::OrderedObject{});
            value.ordered().set("sourceWorkIds", TRY(sourceWorkIds(ctx, *db, query.id, owner, version.at("revision"))));
            versions.push_back(std::move(value));
        }
        protocol::OrderedObject out;
        out.set("id", query.id);
        out.set("state", "retired");
        out.set("versions", Value(std::move(versions)));
        answer = Value(std::move(out));
        return {};
    }));
    return answer;
}

}  // namespace nimbra::native
