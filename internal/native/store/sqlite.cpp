// Opening SQLite databases by plain path, SQLite failures as errors, and rows
// read as maps from column name to value.
#include "native/store/sqlite.h"

#include <sqlite3.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <sys/stat.h>

#include <filesystem>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace nimbra::native {

namespace {

constexpr std::string_view kSqlitePrefix = "sqlite error ";

// Databases that openSQLite opens at another path on this thread: a read of
// a directory that cannot be written reads a private copy instead.
thread_local std::map<std::string, std::string, std::less<>> redirects;


// SQLite's own words for the connection's last failure, under the database's
// path: a full disk or a read-only file then says which file.
fault::Error lastError(sqlite3* db) {
    if (db == nullptr) return sqliteError(SQLITE_NOMEM, "out of memory");
    auto error = sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    const char* file = sqlite3_db_filename(db, "main");
    if (file == nullptr || *file == '\0') return error;
    return fault::Error::wrap(file, std::move(error)).tagged(std::string(fault::kReasonKind));
}

// Interrupts the connection's running statement when ctx is cancelled, for as
// long as this guard lives; the connection is never touched after that.
class InterruptOnCancel {
public:
    InterruptOnCancel(const Context& ctx, sqlite3* db) : ctx_(ctx), state_(std::make_shared<State>()) {
        state_->db = db;
        id_ = ctx_.onCancel([s = state_] {
            std::lock_guard lock(s->mu);
            if (s->db != nullptr) sqlite3_interrupt(s->db);
        });
    }
    ~InterruptOnCancel() {
        ctx_.removeCallback(id_);
        std::lock_guard lock(state_->mu);
        state_->db = nullptr;
    }
    InterruptOnCancel(const InterruptOnCancel&) = delete;
    InterruptOnCancel& operator=(const InterruptOnCancel&) = delete;

private:
    struct State {
        std::mutex mu;
        sqlite3* db = nullptr;
    };
    const Context& ctx_;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
};

Result<void> bind(sqlite3* db, sqlite3_stmt* stmt, const std::vector<Cell>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        int at = static_cast<int>(i) + 1;
        int rc = std::visit(
            [&](const auto& v) -> int {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, std::monostate>) {
                    return sqlite3_bind_null(stmt, at);
                } else if constexpr (std::is_same_v<V, int64_t>) {
                    return sqlite3_bind_int64(stmt, at, v);
                } else if constexpr (std::is_same_v<V, double>) {
                    return sqlite3_bind_double(stmt, at, v);
                } else {
                    return sqlite3_bind_text64(stmt, at, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
                }
            },
            args[i]);
        if (rc != SQLITE_OK) return std::unexpected(lastError(db));
    }
    return {};
}

Cell column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER: return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        case SQLITE_FLOAT: return sqlite3_column_double(stmt, i);
        case SQLITE_NULL: return std::monostate{};
        default: {
            const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            int n = sqlite3_column_bytes(stmt, i);
            return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(n));
        }
    }
}

// The plain text form of a value: a text as it is, numbers in decimal.
std::optional<std::string> textForm(const Cell& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) {
        auto v = protocol::Value(*d);
        if (!v.isNumber()) return std::nullopt;
        return v.number().text;
    }
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return std::nullopt;
}

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

Database::Database(Database&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), statements_(std::move(o.statements_)), execs_(std::move(o.execs_)) {
    o.statements_.clear();
    o.execs_.clear();
}

Database& Database::operator=(Database&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        statements_ = std::move(o.statements_);
        o.statements_.clear();
        execs_ = std::move(o.execs_);
        o.execs_.clear();
    }
    return *this;
}

void Database::close() {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
    for (auto& [sql, list] : execs_)
        for (sqlite3_stmt* stmt : list) sqlite3_finalize(stmt);
    execs_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The statement for one run of query on db: the connection's kept one when
// it has it (or room for it) and it is not running, else one of its own.
// Reset with its bindings cleared when the run ends, whichever way.
class KeptStatement {
public:
    KeptStatement(const Database& db, std::string_view query) {
        auto found = db.statements_.find(query);
        if (found != db.statements_.end() && sqlite3_stmt_busy(found->second) == 0) {
            stmt_ = found->second;
            kept_ = true;
            return;
        }
        rc_ = sqlite3_prepare_v3(db.db_, query.data(), static_cast<int>(query.size()), SQLITE_PREPARE_PERSISTENT,
                                 &stmt_, nullptr);
        if (rc_ != SQLITE_OK || stmt_ == nullptr) return;
        if (found == db.statements_.end() && db.statements_.size() < Database::kKeptStatements) {
            db.statements_.emplace(std::string(query), stmt_);
            kept_ = true;
        }
    }
    ~KeptStatement() {
        if (stmt_ == nullptr) return;
        if (!kept_) {
            sqlite3_finalize(stmt_);
            return;
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    KeptStatement(const KeptStatement&) = delete;
    KeptStatement& operator=(const KeptStatement&) = delete;

    int prepared() const { return rc_; }
    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_ = SQLITE_OK;
    bool kept_ = false;
};

Result<void> Database::exec(std::string_view sql) const {
    // The short texts run again and again (BEGIN, COMMIT, ROLLBACK) are
    // prepared once and kept with the connection; longer ones, such as a
    // schema, run once through sqlite3_exec.
    if (auto kept = execs_.find(sql); kept != execs_.end()) {
        for (sqlite3_stmt* stmt : kept->second) {
            int rc = SQLITE_ROW;
            while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
            if (rc != SQLITE_DONE) {
                auto error = lastError(db_);
                sqlite3_reset(stmt);
                return std::unexpected(std::move(error));
            }
            sqlite3_reset(stmt);
        }
        return {};
    }
    std::string text(sql);
    if (sql.size() > kKeptExecLength || execs_.size() >= kKeptStatements) {
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return std::unexpected(lastError(db_));
        return {};
    }
    // Each statement is prepared once the ones before it ran: a later one
    // may name a table an earlier one creates.
    std::vector<sqlite3_stmt*> statements;
    const auto failed = [&] {
        auto error = lastError(db_);
        for (sqlite3_stmt* done : statements) sqlite3_finalize(done);
        return std::unexpected(std::move(error));
    };
    const char* at = text.c_str();
    while (*at != '\0') {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        if (sqlite3_prepare_v3(db_, at, -1, SQLITE_PREPARE_PERSISTENT, &stmt, &tail) != SQLITE_OK) return failed();
        at = tail;
        if (stmt == nullptr) continue;  // white space or a comment
        statements.push_back(stmt);
        int rc = SQLITE_ROW;
        while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE) return failed();
        sqlite3_reset(stmt);
    }
    execs_.emplace(std::move(text), std::move(statements));
    return {};
}

// All connections of the process together: past this much SQLite memory the
// page caches give way, so the many kept connections of a busy service never
// each hold a cache of their own in full.
constexpr sqlite3_int64 kSoftHeapLimit = 8 << 20;

Result<Database> openSQLite(const std::string& requested, Access access) {
    static std::once_flag limited;
    std::call_once(limited, [] { sqlite3_soft_heap_limit64(kSoftHeapLimit); });
    auto redirected = access == Access::Read ? redirects.find(requested) : redirects.end();
    const std::string& path = redirected != redirects.end() ? redirected->second : requested;
    // No SQLITE_OPEN_URI, and an absolute path never begins with "file:", so
    // the name is always the file's own path, whatever characters it holds.
    int flags = (access == Access::Write ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX;
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Database out(db);
    if (rc != SQLITE_OK) {
        auto error = db == nullptr ? lastError(db)
                                   : sqliteError(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
        return std::unexpected(
            fault::Error::wrap("open " + path, std::move(error)).tagged(std::string(fault::kReasonKind)));
    }
    // SQLite quietly falls back to read-only when the file cannot be opened
    // for writing. Such a handle takes no write lock (BEGIN EXCLUSIVE then
    // excludes no one), so a write must never go on with it.
    if (access == Access::Write && sqlite3_db_readonly(db, "main") == 1) {
        return std::unexpected(
            fault::Error::wrap("open " + path,
                               sqliteError(SQLITE_READONLY, "the database file is not writable; refusing to "
                                                            "write through a read-only handle"))
                .tagged(std::string(fault::kReasonKind)));
    }
    return out;
}

namespace {

// The idle kept connections of the process, least recently used first.
class KeptConnections {
public:
    struct Idle {
        std::string key;
        Database db;
        struct stat file {};
    };

    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_uid == b.st_uid && a.st_mode == b.st_mode;
    }

    // The newest idle connection under key to the file path names now;
    // older ones to another file are closed (outside the lock).
    std::optional<Idle> take(const std::string& key, const struct stat& file) {
        std::list<Idle> stale;
        std::optional<Idle> found;
        std::lock_guard lock(mu_);
        auto match = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->key != key) {
                ++it;
            } else if (sameFile(it->file, file)) {
                match = it++;
            } else {
                auto next = std::next(it);
                stale.splice(stale.end(), idle_, it);
                it = next;
            }
        }
        if (match != idle_.end()) {
            found = std::move(*match);
            idle_.erase(match);
        }
        return found;
    }

    void give(Idle idle) {
        std::list<Idle> evicted;
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(idle));
        if (idle_.size() > KeptDatabase::kKeptIdle) evicted.splice(evicted.end(), idle_, idle_.begin());
    }

private:
    std::mutex mu_;
    std::list<Idle> idle_;
};

KeptConnections& keptConnections() {
    static auto* kept = new KeptConnections();  // sections may end while the process exits
    return *kept;
}

}  // namespace

KeptDatabase& KeptDatabase::operator=(KeptDatabase&& o) noexcept {
    if (this != &o) {
        giveBack();
        db_ = std::move(o.db_);
        key_ = std::exchange(o.key_, std::string());
        file_ = o.file_;
        fresh_ = o.fresh_;
    }
    return *this;
}

KeptDatabase::~KeptDatabase() { giveBack(); }

void KeptDatabase::giveBack() {
    if (key_.empty() || db_.handle() == nullptr || sqlite3_get_autocommit(db_.handle()) == 0) return;
    keptConnections().give(KeptConnections::Idle{.key = std::exchange(key_, std::string()), .db = std::move(db_), .file = file_});
}

Result<KeptDatabase> keptSQLite(const std::string& path, Access access,
                                const std::function<Result<void>(const Database&)>& setUp, const struct stat* seen) {
    KeptDatabase out;
    if (access == Access::Read && redirects.find(path) != redirects.end()) {
        out.db_ = TRY(openSQLite(path, access));
        if (setUp) TRY(setUp(out.db_));
        return out;
    }
    std::string key = (access == Access::Write ? "w:" : "r:") + path;
    struct stat file {};
    bool known = seen != nullptr;
    if (known)
        file = *seen;
    else
        known = ::stat(path.c_str(), &file) == 0;
    if (known) {
        if (auto idle = keptConnections().take(key, file)) {
            out.db_ = std::move(idle->db);
            out.key_ = std::move(key);
            out.file_ = file;
            out.fresh_ = false;
            return out;
        }
    }
    out.db_ = TRY(openSQLite(path, access));
    if (setUp) TRY(setUp(out.db_));
    // Kept only when it is known to hold the file path named before and after
    // the open, not one a concurrent reset left.
    struct stat opened {};
    if (known && ::stat(path.c_str(), &opened) == 0 && KeptConnections::sameFile(opened, file)) {
        out.key_ = std::move(key);
        out.file_ = file;
    }
    return out;
}

fault::Error sqliteError(int resultCode, std::string_view message) {
    std::string text(kSqlitePrefix);
    text += std::to_string(resultCode);
    text += ": ";
    text += message;
    return fault::Error::plain(std::move(text));
}

int sqliteResultCode(const fault::Error& error) {
    for (const fault::Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->coded()) continue;
        std::string_view m = e->message();
        if (m.substr(0, kSqlitePrefix.size()) != kSqlitePrefix) continue;
        m.remove_prefix(kSqlitePrefix.size());
        int code = 0;
        auto [p, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
        if (ec == std::errc() && p != m.data() && p < m.data() + m.size() && *p == ':') return code;
    }
    return 0;
}

bool busy(const fault::Error& error) {
    int primary = sqliteResultCode(error) & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

namespace {

// Sends opens of path on this thread to copy while it lives.
class Redirect {
public:
    Redirect(std::string path, const std::string& copy) : path_(std::move(path)) { redirects[path_] = copy; }
    ~Redirect() { redirects.erase(path_); }
    Redirect(const Redirect&) = delete;
    Redirect& operator=(const Redirect&) = delete;

private:
    std::string path_;
};

// A private directory of this process, removed with what it holds.
class PrivateCopyDirectory {
public:
    static Result<PrivateCopyDirectory> make() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = (tmp != nullptr && *tmp == '/' ? std::string(tmp) : std::string("/tmp")) +
                              "/.nimbra-read-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(fault::Error::system("mkdtemp", pattern, errno));
        return PrivateCopyDirectory(std::move(pattern));
    }
    PrivateCopyDirectory(PrivateCopyDirectory&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}
    PrivateCopyDirectory(const PrivateCopyDirectory&) = delete;
    ~PrivateCopyDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    explicit PrivateCopyDirectory(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

Result<void> copyFile(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!std::filesystem::copy_file(from, to, ec))
        return std::unexpected(fault::Error::system("copy " + from + " to", to, ec ? ec.value() : EIO));
    return {};
}

// The database at path, its hot journal rolled back, in a private copy: what
// every reader would see once a writer had rolled it back in place.
Result<void> readRolledBackCopy(const Context& ctx, const std::string& path, const std::function<Result<void>()>& op) {
    auto directory = TRY(PrivateCopyDirectory::make());
    const std::string copy = joinPath(directory.path(), "copy.sqlite");
    TRY(copyFile(path, copy));
    if (TRY(exists(path + "-journal"))) TRY(copyFile(path + "-journal", copy + "-journal"));
    {
        auto db = TRY(openSQLite(copy, Access::Write));
        TRY(rowsMaps(ctx, db, "SELECT count(*) FROM sqlite_schema"));
    }
    Redirect redirect(path, copy);
    return op();
}

}  // namespace

Result<void> readSQLiteSection(const Context& ctx, const Store& store, std::string_view relative,
                               const Operation& op) {
    auto first = store.With(ctx, Access::Read, op);
    if (first || sqliteResultCode(first.error()) != SQLITE_READONLY_ROLLBACK) return first;
    auto rolledBack = store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        const std::string path = joinPath(directory, relative);
        if (!TRY(exists(path))) return {};
        auto db = TRY(openSQLite(path, Access::Write));
        // The first read of a read-write connection rolls a hot journal back.
        TRY(rowsMaps(ctx, db, "SELECT count(*) FROM sqlite_schema"));
        return {};
    });
    if (rolledBack) return store.With(ctx, Access::Read, op);
    if (busy(rolledBack.error()) || rolledBack.error().is("local_storage_busy") || ctx.cancelled() ||
        rolledBack.error().is("native_data_directory_not_private"))
        return rolledBack;
    // The directory cannot be written (a read-only mount, a directory without
    // write permission): the journal stays, and the reads go to a rolled-back
    // private copy, taken under the shared lock so that no writer moves on meanwhile.
    return store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        const std::string path = joinPath(directory, relative);
        if (!TRY(exists(path)) || !TRY(exists(path + "-journal"))) return op(directory);
        return readRolledBackCopy(ctx, path, [&] { return op(directory); });
    });
}

Result<std::vector<Row>> rowsMaps(const Context& ctx, const Database& db, std::string_view query,
                                  const std::vector<Cell>& args) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    sqlite3* h = db.handle();
    InterruptOnCancel interrupt(ctx, h);
    KeptStatement st(db, query);
    if (st.prepared() != SQLITE_OK) return std::unexpected(lastError(h));
    if (st.get() == nullptr) return std::vector<Row>();  // only white space or comments
    TRY(bind(h, st.get(), args));
    // Read once the first row is there: a kept statement that SQLite prepares
    // again for a changed schema may have other columns by then.
    int columns = -1;
    std::vector<std::string> names;
    std::vector<Row> rows;
    for (;;) {
        int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) {
            if (rc == SQLITE_INTERRUPT && ctx.cancelled()) return std::unexpected(contextError());
            return std::unexpected(lastError(h));
        }
        if (columns < 0) {
            columns = sqlite3_column_count(st.get());
            for (int i = 0; i < columns; ++i) {
                const char* name = sqlite3_column_name(st.get(), i);
                names.emplace_back(name == nullptr ? "" : name);
            }
        }
        Row row;
        for (int i = 0; i < columns; ++i) {
            Cell value = column(st.get(), i);
            if (endsWith(names[i], "_json") && !std::holds_alternative<std::monostate>(value)) {
                auto form = textForm(value);
                if (!form || !protocol::Valid(*form)) return fail("native_record_invalid", 409);
            }
            row.insert_or_assign(names[i], std::move(value));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<std::optional<Row>> oneMap(const Context& ctx, const Database& db, std::string_view query,
                                  const std::vector<Cell>& args) {
    auto rows = TRY(rowsMaps(ctx, db, query, args));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

std::optional<protocol::Value> decoded(const Cell& value) {
    auto form = textForm(value);
    if (!form) return std::nullopt;
    auto parsed = protocol::Parse(*form);
    if (!parsed || parsed->isNull()) return std::nullopt;
    return std::move(*parsed);
}

int64_t integer(const Cell& value) {
    if (const auto* i = std::get_if<int64_t>(&value)) return *i;
    return 0;
}

int64_t integer(const protocol::Value& value) {
    if (!value.isNumber()) return 0;
    const std::string& t = value.number().text;
    if (t.find_first_of(".eE") != std::string::npos) return 0;
    int64_t out = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc::result_out_of_range)
        return !t.empty() && t[0] == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    if (ec != std::errc() || p != t.data() + t.size()) return 0;
    return out;
}

std::string text(const Cell& value) {
    if (const auto* s = std::get_if<std::string>(&value)) return *s;
    return {};
}

}  // namespace nimbra::native
