// The data directory's SQLite databases: opening a file without URI
// interpretation, telling a busy failure apart, and reading rows as maps.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nimbra::native {

// One connection to one database file; closed when destroyed. The
// statements rowsMaps runs, and exec's short texts, are prepared once per
// connection and kept (at most kKeptStatements of each), reset after each use
// so that none holds a lock.
class Database {
public:
    Database() = default;
    Database(Database&& o) noexcept;
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { close(); }

    sqlite3* handle() const { return db_; }
    // Runs one or more statements, discarding any rows.
    Result<void> exec(std::string_view sql) const;
    void close();

    static constexpr std::size_t kKeptStatements = 64;

private:
    friend Result<Database> openSQLite(const std::string& path, Access access);
    friend class KeptStatement;
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
    static constexpr std::size_t kKeptExecLength = 128;
    // Prepared statements by their text; no two threads use one connection at once.
    mutable std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
    // exec's short texts, each as its statements in order.
    mutable std::map<std::string, std::vector<sqlite3_stmt*>, std::less<>> execs_;
};

// Opens the database file at path read-write (Write) or read-only (Read);
// the file is never created, so a caller that needs a new database creates
// the empty file first. The path is taken literally ("%", "?" and "#" in a
// directory name name themselves). Sets no pragma and no busy time-out. A
// write on a file that can only be opened read-only fails (SQLITE_READONLY)
// instead of going on with a handle that can neither write nor lock.
Result<Database> openSQLite(const std::string& path, Access access);

// A connection that outlives the section it served: openSQLite's, or one an
// earlier section of this process left, when path still names the same file
// (device, inode, owner and mode unchanged; a removed, replaced or re-moded
// file gets a new connection). It goes back to the kept ones when destroyed
// outside any transaction, and is closed otherwise. At most kKeptIdle idle
// connections stay open in the process, the least recently used closed
// first. Only ever used under the store's lock of the data directory, one
// section at a time: an idle connection holds no lock, so the locks on disk
// are those of a fresh connection per section, and SQLite's sharing of one
// file's descriptors within the process keeps a close from dropping another
// connection's lock.
class KeptDatabase {
public:
    KeptDatabase(KeptDatabase&&) noexcept = default;
    KeptDatabase& operator=(KeptDatabase&&) noexcept;
    KeptDatabase(const KeptDatabase&) = delete;
    KeptDatabase& operator=(const KeptDatabase&) = delete;
    ~KeptDatabase();

    const Database& operator*() const { return db_; }
    const Database* operator->() const { return &db_; }
    const Database* get() const { return &db_; }
    // Whether the connection was opened for this use (setUp ran on it).
    bool fresh() const { return fresh_; }

    static constexpr std::size_t kKeptIdle = 48;

private:
    friend Result<KeptDatabase> keptSQLite(const std::string& path, Access access,
                                           const std::function<Result<void>(const Database&)>& setUp,
                                           const struct stat* seen);
    KeptDatabase() = default;
    void giveBack();

    Database db_;
    std::string key_;  // empty: not to be kept
    struct stat file_ {};
    bool fresh_ = true;
};

// Opens like openSQLite, or takes a kept connection to the same file; setUp
// (pragmas, the schema) runs once on each new connection, which is not kept
// when it fails. Reads that this thread sends to a private copy always open
// the copy anew. seen: what the caller's stat of path found just before, so
// that the file is not examined twice.
Result<KeptDatabase> keptSQLite(const std::string& path, Access access,
                                const std::function<Result<void>(const Database&)>& setUp = nullptr,
                                const struct stat* seen = nullptr);

// A read section over the SQLite database at <directory>/relative: op runs
// under the shared lock of With and opens the file read-only itself. A writer
// killed inside its transaction leaves a hot journal that no read-only
// connection may roll back, so every such open fails with
// SQLITE_READONLY_ROLLBACK until the next write. On that failure the section
// takes the exclusive lock, opens the file read-write once (SQLite rolls the
// journal back), closes it and runs op again under the shared lock. Every
// reader of a database of the data directory goes through here.
Result<void> readSQLiteSection(const Context& ctx, const Store& store, std::string_view relative,
                               const Operation& op);

// A failure of SQLite, carrying its extended result code.
fault::Error sqliteError(int resultCode, std::string_view message);
// The extended result code of the first SQLite failure in the chain, else 0.
int sqliteResultCode(const fault::Error& error);
// True for a SQLite failure whose primary code is SQLITE_BUSY or SQLITE_LOCKED.
bool busy(const fault::Error& error);

// One column value as the database gives it: NULL, an integer, a real or a
// text (blobs are read as text).
using Cell = std::variant<std::monostate, int64_t, double, std::string>;
// A result row: column name to value.
using Row = std::map<std::string, Cell, std::less<>>;

// Runs the first statement of query with args bound in order and returns
// every row. A non-NULL value of a column whose name ends in "_json" that is
// not valid JSON fails the whole read with native_record_invalid (409). SQL
// errors are returned as they are; cancelling ctx interrupts the query.
Result<std::vector<Row>> rowsMaps(const Context& ctx, const Database& db, std::string_view query,
                                  const std::vector<Cell>& args = {});
// The first row of rowsMaps, or nothing when there is none.
Result<std::optional<Row>> oneMap(const Context& ctx, const Database& db, std::string_view query,
                                  const std::vector<Cell>& args = {});

// The JSON value a column holds (its text form parsed, numbers kept as
// decimal text); nothing for NULL, for JSON null and for text that is not
// one JSON value.
std::optional<protocol::Value> decoded(const Cell& value);
// A column's integer: the integer itself, else 0.
int64_t integer(const Cell& value);
// A JSON number's integer: its base-10 parse (clamped to the 64-bit range);
// 0 for a fraction or exponent form and for anything but a number.
int64_t integer(const protocol::Value& value);
// A column's text, else the empty text.
std::string text(const Cell& value);

}  // namespace nimbra::native
