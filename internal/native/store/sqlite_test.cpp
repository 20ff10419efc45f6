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
