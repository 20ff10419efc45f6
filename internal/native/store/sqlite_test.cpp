// SQLite helpers: opening by literal path, busy failures, rows as maps and
// the column value conversions.
#include "native/store/sqlite.h"

#include <sqlite3.h>

#include <thread>

#include <gtest/gtest.h>

#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

Database freshDatabase(const std::string& path) {
    test::writeFile(path, "");
    auto db = openSQLite(path, Access::Write);
    EXPECT_TRUE(db) << db.error().text();
    return std::move(*db);
}

TEST(OpenSQLite, OpensTheLiteralPathAndNeverCreates) {
    TempDir tmp;
    const std::string dir = tmp / "a%3Fb?mode=memory&vfs=none#x";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/db.sqlite";
    EXPECT_FALSE(openSQLite(path, Access::Write));
    EXPECT_FALSE(std::filesystem::exists(path));

    auto db = freshDatabase(path);
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER, payload_json TEXT); INSERT INTO t VALUES (1, '{\"a\":1}')"));
    db.close();
    EXPECT_GT(std::filesystem::file_size(path), 0u);

    auto ro = openSQLite(path, Access::Read);
    ASSERT_TRUE(ro);
    auto row = oneMap(Context::background(), *ro, "SELECT id, payload_json FROM t");
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(integer((**row).at("id")), 1);
    auto write = ro->exec("INSERT INTO t VALUES (2, NULL)");
    ASSERT_FALSE(write);
    EXPECT_EQ(sqliteResultCode(write.error()) & 0xff, SQLITE_READONLY);
}

TEST(Busy, LooksAtThePrimaryCodeOfSQLiteFailures) {
    EXPECT_TRUE(busy(sqliteError(SQLITE_BUSY, "database is locked")));
    EXPECT_TRUE(busy(sqliteError(SQLITE_BUSY_SNAPSHOT, "x")));  // 5 | (2 << 8)
    EXPECT_TRUE(busy(sqliteError(SQLITE_LOCKED_SHAREDCACHE, "x")));
    EXPECT_TRUE(busy(fault::Error::wrap("open /x", sqliteError(SQLITE_BUSY, "x"))));
    EXPECT_FALSE(busy(sqliteError(SQLITE_CANTOPEN, "unable to open")));
    EXPECT_FALSE(busy(sqliteError(SQLITE_IOERR_LOCK, "x")));  // 10 | (15 << 8): not 5 or 6 below
    EXPECT_FALSE(busy(fault::Error::plain("open /x: Resource temporarily unavailable")));
    EXPECT_FALSE(busy(fault::Error("local_storage_busy", 409)));
}

TEST(RowsMaps, ReadsRowsAsMapsAndRefusesInvalidJSONColumns) {
    TempDir tmp;
    auto db = freshDatabase(tmp / "t.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER, name TEXT, score REAL, raw BLOB, payload_json TEXT)"));
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (7, 'seven', 1.5, x'6869', '[1,2]'), (8, NULL, NULL, NULL, NULL)"));
    auto ctx = Context::background();
    auto rows = rowsMaps(ctx, db, "SELECT * FROM t WHERE id >= ? ORDER BY id", {int64_t{7}});
    ASSERT_TRUE(rows) << rows.error().text();
    ASSERT_EQ(rows->size(), 2u);
    const Row& first = (*rows)[0];
    EXPECT_EQ(integer(first.at("id")), 7);
    EXPECT_EQ(text(first.at("name")), "seven");
    EXPECT_EQ(std::get<double>(first.at("score")), 1.5);
    EXPECT_EQ(text(first.at("raw")), "hi");  // bytes become text
    auto payload = decoded(first.at("payload_json"));
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->array().size(), 2u);
    EXPECT_EQ(payload->array()[1].number().text, "2");
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*rows)[1].at("payload_json")));  // NULL passes

    auto none = oneMap(ctx, db, "SELECT * FROM t WHERE id = ?", {int64_t{99}});
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (9, 'x', 0, NULL, '{')"));
    auto bad = rowsMaps(ctx, db, "SELECT id, payload_json FROM t");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "native_record_invalid");
    EXPECT_EQ(bad.error().status(), 409);
    // The same text under another column name is not checked.
    EXPECT_TRUE(rowsMaps(ctx, db, "SELECT payload_json AS payload FROM t"));

    auto syntax = rowsMaps(ctx, db, "SELEC 1");
    ASSERT_FALSE(syntax);
    EXPECT_EQ(syntax.error().code(), "internal_error");
}

TEST(RowsMaps, CancellingTheContextInterruptsAQuery) {
    TempDir tmp;
    auto db = freshDatabase(tmp / "t.sqlite");
    auto ctx = Context::background();
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = rowsMaps(ctx, db,
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n");
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "context canceled");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    // The connection is usable afterwards.
    EXPECT_TRUE(rowsMaps(Context::background(), db, "SELECT 1"));
}

// Whether a plain connection of this process can take the exclusive lock
// now: a kept connection that still held a lock or a transaction would stop it.
bool exclusiveFree(const std::string& path) {
    auto probe = openSQLite(path, Access::Write);
    if (!probe || !probe->exec("PRAGMA busy_timeout=0") || !probe->exec("BEGIN EXCLUSIVE")) return false;
    return static_cast<bool>(probe->exec("ROLLBACK"));
}

TEST(KeptSQLite, ReusesAConnectionOnlyForTheSameFileAndLeavesNoLock) {
    TempDir tmp;
    const std::string path = tmp / "kept.sqlite";
    freshDatabase(path).exec("CREATE TABLE t (id INTEGER); INSERT INTO t VALUES (1), (2)").value();
    const auto ctx = Context::background();
    const auto ids = [&](const KeptDatabase& db) {
        auto rows = rowsMaps(ctx, *db, "SELECT * FROM t ORDER BY id");
        return rows ? rows->size() : 0u;
    };
    int setUps = 0;
    const auto setUp = [&](const Database&) -> Result<void> {
        ++setUps;
        return {};
    };
    {
        auto first = keptSQLite(path, Access::Read, setUp);
        ASSERT_TRUE(first) << first.error().text();
        EXPECT_TRUE(first->fresh());
        EXPECT_EQ(ids(*first), 2u);
    }
    EXPECT_TRUE(exclusiveFree(path));
    {
        auto again = keptSQLite(path, Access::Read, setUp);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->fresh());
        EXPECT_EQ(setUps, 1);
        // Another connection changes the schema: the kept statement is
        // prepared again and reads the new column.
        auto other = openSQLite(path, Access::Write);
        ASSERT_TRUE(other->exec("ALTER TABLE t ADD COLUMN extra TEXT; INSERT INTO t VALUES (3, 'x')"));
        auto rows = rowsMaps(ctx, **again, "SELECT * FROM t ORDER BY id");
        ASSERT_TRUE(rows) << rows.error().text();
        ASSERT_EQ(rows->size(), 3u);
        EXPECT_EQ(text(rows->back().at("extra")), "x");
    }
    EXPECT_TRUE(exclusiveFree(path));

    // A changed mode, and a file put in the place of the old one, each get a
    // connection of their own.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    for (const bool fresh : {true, false}) {
        auto remoded = keptSQLite(path, Access::Read);
        ASSERT_TRUE(remoded);
        EXPECT_EQ(remoded->fresh(), fresh);
    }
    const std::string replacement = tmp / "replacement.sqlite";
    freshDatabase(replacement).exec("CREATE TABLE t (id INTEGER)").value();
    std::filesystem::rename(replacement, path);
    auto replaced = keptSQLite(path, Access::Read);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->fresh());
    EXPECT_EQ(ids(*replaced), 0u);
}

TEST(KeptSQLite, AConnectionLeftInATransactionIsClosedAndTheIdleOnesAreBounded) {
    TempDir tmp;
    const std::string path = tmp / "kept.sqlite";
    freshDatabase(path).exec("CREATE TABLE t (id INTEGER)").value();
    {
        auto db = keptSQLite(path, Access::Write);
        ASSERT_TRUE(db);
        ASSERT_TRUE((*db)->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
    }  // never committed: closed, so its change is gone and its lock released
    EXPECT_TRUE(exclusiveFree(path));
    auto db = keptSQLite(path, Access::Write);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->fresh());
    EXPECT_EQ(rowsMaps(Context::background(), **db, "SELECT id FROM t")->size(), 0u);

    const auto openFiles = [] {
        return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    };
    const auto before = openFiles();
    for (int i = 0; i < 200; ++i) {
        const std::string other = tmp / ("other-" + std::to_string(i) + ".sqlite");
        freshDatabase(other).exec("CREATE TABLE t (id INTEGER)").value();
        auto kept = keptSQLite(other, Access::Read);
        ASSERT_TRUE(kept);
        ASSERT_TRUE(rowsMaps(Context::background(), **kept, "SELECT id FROM t"));
    }
    EXPECT_LE(openFiles() - before, static_cast<long>(KeptDatabase::kKeptIdle));
}

TEST(DatabaseExec, KeepsShortTextsThatRunAgainAndReportsTheirFailures) {
    TempDir tmp;
    auto db = freshDatabase(tmp / "t.sqlite");
    ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(db.exec("BEGIN; INSERT INTO t DEFAULT VALUES; COMMIT"));
    }
    EXPECT_EQ(rowsMaps(Context::background(), db, "SELECT id FROM t")->size(), 3u);
    auto other = openSQLite(tmp / "t.sqlite", Access::Write);
    ASSERT_TRUE(other->exec("PRAGMA busy_timeout=0; BEGIN EXCLUSIVE"));
    ASSERT_TRUE(db.exec("PRAGMA busy_timeout=0"));
    auto busyNow = db.exec("BEGIN; INSERT INTO t DEFAULT VALUES; COMMIT");
    ASSERT_FALSE(busyNow);
    EXPECT_TRUE(busy(busyNow.error())) << busyNow.error().text();
    ASSERT_TRUE(db.exec("ROLLBACK"));
    ASSERT_TRUE(other->exec("ROLLBACK"));
    EXPECT_TRUE(db.exec("BEGIN; INSERT INTO t DEFAULT VALUES; COMMIT"));
    EXPECT_FALSE(db.exec("SELECT * FROM missing"));
    EXPECT_EQ(rowsMaps(Context::background(), db, "SELECT id FROM t")->size(), 4u);
}

TEST(ColumnValues, ConvertAsTheirReadersExpect) {
    EXPECT_EQ(integer(Cell{int64_t{-3}}), -3);
    EXPECT_EQ(integer(Cell{}), 0);
    EXPECT_EQ(integer(Cell{2.0}), 0);
    EXPECT_EQ(integer(Cell{std::string("42")}), 0);

    struct NumberCase {
        const char* text;
        int64_t want;
    };
    for (auto c : {NumberCase{"42", 42}, NumberCase{"-7", -7}, NumberCase{"1.5", 0}, NumberCase{"1e3", 0},
                   NumberCase{"99999999999999999999", INT64_MAX}, NumberCase{"-99999999999999999999", INT64_MIN}}) {
        EXPECT_EQ(integer(protocol::Value(protocol::Number{c.text})), c.want) << c.text;
    }
    EXPECT_EQ(integer(protocol::Value(true)), 0);
    EXPECT_EQ(integer(protocol::Value("42")), 0);
    EXPECT_EQ(integer(protocol::Value()), 0);

    EXPECT_EQ(text(Cell{int64_t{1}}), "");
    EXPECT_EQ(text(Cell{std::string("t")}), "t");

    EXPECT_FALSE(decoded(Cell{}));
    EXPECT_FALSE(decoded(Cell{std::string("null")}));
    EXPECT_FALSE(decoded(Cell{std::string("{")}));
    EXPECT_EQ(decoded(Cell{int64_t{12}})->number().text, "12");
    EXPECT_EQ(decoded(Cell{std::string("{\"n\":1.50}")})->find("n")->number().text, "1.50");
}

}  // namespace
}  // namespace nimbra::native
