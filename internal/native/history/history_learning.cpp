// The learning tables of the work history: creation, the learning part of a
// work's deletion and the reviewed-through sequence.
#include "native/history/history_learning.h"

namespace nimbra::native {

namespace {

// The column order of the search table fixes the ranking weights.
constexpr std::string_view kLearningSchema =
    "CREATE TABLE IF NOT EXISTS work_review_cursor (work_id TEXT PRIMARY KEY, "
    "through_sequence INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS work_review_lease (work_id TEXT PRIMARY KEY, review_id TEXT NOT NULL, "
    "owner_id TEXT NOT NULL, after_sequence INTEGER NOT NULL, through_sequence INTEGER NOT NULL, "
    "expected_revision INTEGER NOT NULL, expires_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS work_review_experience (review_id TEXT NOT NULL, owner_id TEXT NOT NULL, "
    "experience_id TEXT NOT NULL, revision INTEGER NOT NULL, PRIMARY KEY(review_id,experience_id));"
    "CREATE TABLE IF NOT EXISTS work_experience (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, "
    "revision INTEGER NOT NULL, title TEXT NOT NULL, conditions TEXT NOT NULL, method TEXT NOT NULL, "
    "limitations TEXT NOT NULL, outcome TEXT NOT NULL, basis TEXT NOT NULL DEFAULT '', "
    "source_work_id TEXT NOT NULL, through_sequence INTEGER NOT NULL, updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS work_experience_revision (id TEXT NOT NULL, revision INTEGER NOT NULL, "
    "owner_id TEXT NOT NULL, source_work_id TEXT NOT NULL, through_sequence INTEGER NOT NULL, "
    "value_json TEXT NOT NULL, created_at TEXT NOT NULL, PRIMARY KEY(id,revision));"
    "CREATE VIRTUAL TABLE IF NOT EXISTS work_experience_search USING fts5(id UNINDEXED, owner_id UNINDEXED, "
    "title, conditions, method, limitations, tokenize='trigram');"
    "CREATE TABLE IF NOT EXISTS work_experience_sources (id TEXT NOT NULL, revision INTEGER NOT NULL, "
    "owner_id TEXT NOT NULL, work_id TEXT NOT NULL, PRIMARY KEY(id,revision,work_id));"
    "CREATE TABLE IF NOT EXISTS work_experience_retired (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL);";

}  // namespace

Result<bool> historyTableExists(const Context& ctx, const Database& db, const std::string& name) {
    auto row = TRY(oneMap(ctx, db, "SELECT name FROM sqlite_schema WHERE name=?", {name}));
    return row.has_value();
}

Result<void> ensureWorkLearning(const Context& ctx, const Database& db) {
    TRY(db.exec(kLearningSchema));
    auto basis = TRY(oneMap(ctx, db, "SELECT name FROM pragma_table_info('work_experience') WHERE name='basis'"));
    if (!basis) TRY(db.exec("ALTER TABLE work_experience ADD COLUMN basis TEXT NOT NULL DEFAULT ''"));
    return {};
}

Result<void> deleteWorkLearningWithin(const Context& ctx, const Database& db, const std::string& owner,
                                      const std::string& workId) {
    if (!TRY(historyTableExists(ctx, db, "work_experience_sources"))) return {};
    TRY(ensureWorkLearning(ctx, db));
    TRY(rowsMaps(ctx, db,
                 "INSERT OR IGNORE INTO work_experience_retired (id, owner_id) SELECT e.id, e.owner_id "
                 "FROM work_experience e WHERE e.owner_id=? AND EXISTS (SELECT 1 FROM work_experience_sources s "
                 "WHERE s.id=e.id AND s.revision=e.revision AND s.work_id=?)",
                 {owner, workId}));
    TRY(rowsMaps(ctx, db,
                 "DELETE FROM work_experience_search WHERE id IN (SELECT id FROM work_experience_retired "
                 "WHERE owner_id=?)",
                 {owner}));
    TRY(rowsMaps(ctx, db,
                 "UPDATE work_experience SET title='', conditions='', method='', limitations='', outcome='', "
                 "basis='', source_work_id='', through_sequence=0 WHERE owner_id=? AND id IN "
                 "(SELECT id FROM work_experience_retired WHERE owner_id=?)",
                 {owner, owner}));
    TRY(rowsMaps(ctx, db,
                 "DELETE FROM work_experience_revision WHERE owner_id=? AND EXISTS (SELECT 1 FROM "
                 "work_experience_sources s WHERE s.id=work_experience_revision.id AND "
                 "s.revision=work_experience_revision.revision AND s.work_id=?)",
                 {owner, workId}));
    TRY(rowsMaps(ctx, db,
                 "DELETE FROM work_experience_sources WHERE owner_id=? AND NOT EXISTS (SELECT 1 FROM "
                 "work_experience_revision r WHERE r.id=work_experience_sources.id AND "
                 "r.revision=work_experience_sources.revision AND r.owner_id=work_experience_sources.owner_id)",
                 {owner}));
    TRY(rowsMaps(ctx, db,
                 "DELETE FROM work_review_experience WHERE review_id IN (SELECT review_id FROM work_review_lease "
                 "WHERE work_id=?)",
                 {workId}));
    TRY(rowsMaps(ctx, db, "DELETE FROM work_review_cursor WHERE work_id=?", {workId}));
    TRY(rowsMaps(ctx, db, "DELETE FROM work_review_lease WHERE work_id=?", {workId}));
    return {};
}

Result<int64_t> reviewedSequenceWithin(const Context& ctx, const Database& db, const std::string& workId) {
    if (!TRY(historyTableExists(ctx, db, "work_review_cursor"))) return int64_t{0};
    auto row = TRY(oneMap(ctx, db, "SELECT through_sequence FROM work_review_cursor WHERE work_id=?", {workId}));
    return row ? integer(row->at("through_sequence")) : int64_t{0};
}

}  // namespace nimbra::native
