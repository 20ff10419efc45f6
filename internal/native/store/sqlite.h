// The data directory's SQLite databases: opening a file without URI
// interpretation, telling a busy failure apart, and reading rows as maps.
#pragma once

#include <cstdint>
#include <map>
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

namespace nimbra::native {

// One connection to one database file; closed when destroyed.
class Database {
public:
    Database() = default;
    Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    Database& operator=(Database&& o) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    ~Database() { close(); }

    sqlite3* handle() const { return db_; }
    // Runs one or more statements, discarding any rows.
    Result<void> exec(std::string_view sql) const;
    void close();

private:
    friend Result<Database> openSQLite(const std::string& path, Access access);
    explicit Database(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

// Opens the database file at path read-write (Write) or read-only (Read);
// the file is never created, so a caller that needs a new database creates
// the empty file first. The path is taken literally ("%", "?" and "#" in a
// directory name name themselves). Sets no pragma and no busy time-out. A
// write on a file that can only be opened read-only fails (SQLITE_READONLY)
// instead of going on with a handle that can neither write nor lock.
Result<Database> openSQLite(const std::string& path, Access access);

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
