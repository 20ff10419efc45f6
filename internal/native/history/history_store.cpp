// The work-history database: schema, write transaction, read access, the
// session lookup, the observation view and the record helpers.
#include "native/history/history_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "native/store/native_record.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// The work tables in their fixed order, the source index right after the
// observations. The three further indexes serve the newest-first session
// list, the observation pages and the count of gaps (a partial index over the
// gap observations alone); they change no behaviour, and a file written by an
// earlier release gains the last one at its next write.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS work_capture_scopes (host TEXT NOT NULL, session_id TEXT NOT NULL, "
    "owner_id TEXT NOT NULL, started_at TEXT NOT NULL, observed_at TEXT NOT NULL, PRIMARY KEY(host,session_id));"
    "CREATE TABLE IF NOT EXISTS work_sessions (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, host TEXT NOT NULL, "
    "session_id TEXT NOT NULL, started_at TEXT NOT NULL, updated_at TEXT NOT NULL, title TEXT NOT NULL DEFAULT '', "
    "last_sequence INTEGER NOT NULL DEFAULT 0, UNIQUE(owner_id,host,session_id));"
    "CREATE TABLE IF NOT EXISTS work_environments (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, host TEXT NOT NULL, "
    "session_id TEXT NOT NULL, version INTEGER NOT NULL, observed_at TEXT NOT NULL, facts_json TEXT NOT NULL, "
    "exclusions_json TEXT NOT NULL DEFAULT '[]', UNIQUE(owner_id,host,session_id,version));"
    "CREATE TABLE IF NOT EXISTS work_observations (sequence INTEGER PRIMARY KEY AUTOINCREMENT, "
    "id TEXT NOT NULL UNIQUE, work_id TEXT NOT NULL, source_id TEXT NOT NULL, revision INTEGER NOT NULL, "
    "kind TEXT NOT NULL, occurred_at TEXT, observed_at TEXT NOT NULL, source_json TEXT NOT NULL, content_json TEXT, "
    "details_json TEXT NOT NULL, environment_id TEXT, exclusions_json TEXT NOT NULL DEFAULT '[]', "
    "UNIQUE(work_id,source_id,revision));"
    "CREATE INDEX IF NOT EXISTS work_observation_sources ON work_observations(work_id,source_id,revision);"
    "CREATE TABLE IF NOT EXISTS work_summaries (work_id TEXT NOT NULL, revision INTEGER NOT NULL, "
    "through_sequence INTEGER NOT NULL, created_at TEXT NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, "
    "outcome TEXT NOT NULL, model TEXT, sources_json TEXT NOT NULL, execution_json TEXT, "
    "exclusions_json TEXT NOT NULL DEFAULT '[]', PRIMARY KEY(work_id,revision));"
    "CREATE TABLE IF NOT EXISTS work_summary_state (work_id TEXT PRIMARY KEY, state TEXT NOT NULL, code TEXT, "
    "updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS work_sessions_recent ON work_sessions(owner_id,last_sequence);"
    "CREATE INDEX IF NOT EXISTS work_observations_in_work ON work_observations(work_id,sequence);"
    "CREATE INDEX IF NOT EXISTS work_observations_gaps ON work_observations(kind,work_id,source_id,observed_at) "
    "WHERE kind='gap';";

// Files written before redaction notes were kept gain the column.
Result<void> upgradeColumns(const Context& ctx, const Database& db) {
    for (std::string_view table : {"work_environments", "work_observations", "work_summaries"}) {
        auto columns = TRY(rowsMaps(ctx, db, "PRAGMA table_info(" + std::string(table) + ")"));
        bool found = false;
        for (const auto& column : columns) found = found || text(column.at("name")) == "exclusions_json";
        if (!found)
            TRY(db.exec("ALTER TABLE " + std::string(table) +
                        " ADD COLUMN exclusions_json TEXT NOT NULL DEFAULT '[]'"));
    }
    return {};
}

fault::Error osError(std::string_view what, const std::string& path) {
    return fault::Error::system(what, path, errno);
}

// Creates the file with mode 0600 when missing and sets that mode again.
Result<void> prepareHistoryFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(osError("open", path));
    int rc = ::fchmod(fd, 0600);
    auto error = rc != 0 ? std::optional(osError("chmod", path)) : std::nullopt;
    ::close(fd);
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace

Value cellValue(const Cell& cell) {
    if (const auto* i = std::get_if<int64_t>(&cell)) return Value(static_cast<long long>(*i));
    if (const auto* d = std::get_if<double>(&cell)) return Value(*d);
    if (const auto* s = std::get_if<std::string>(&cell)) return Value(*s);
    return Value();
}

const Cell& column(const Row& row, std::string_view name) {
    static const Cell none;
    auto it = row.find(name);
    return it == row.end() ? none : it->second;
}

namespace {

// How long a write waits for history.sqlite while another connection holds
// it (a reader or writer outside the data directory's lock: a backup, a
// shell): well within the 5 seconds a hook waits for an answer, so that it
// gets one, a failure it keeps for later, rather than none.
constexpr auto kHistoryBusyWait = std::chrono::seconds(3);

// SQLite's busy wait on db while it lives: tries until kHistoryBusyWait has
// passed or ctx ends, pausing 1 ms at first, doubling up to 25 ms.
class BusyWait {
public:
    BusyWait(const Context& ctx, const Database& db)
        : ctx_(ctx), db_(db), deadline_(std::chrono::steady_clock::now() + kHistoryBusyWait) {
        sqlite3_busy_handler(db_.handle(), &BusyWait::retry, this);
    }
    ~BusyWait() { sqlite3_busy_handler(db_.handle(), nullptr, nullptr); }
    BusyWait(const BusyWait&) = delete;
    BusyWait& operator=(const BusyWait&) = delete;

private:
    static int retry(void* self, int count) {
        auto* wait = static_cast<BusyWait*>(self);
        if (wait->ctx_.cancelled() || std::chrono::steady_clock::now() >= wait->deadline_) return 0;
        const auto pause = std::chrono::milliseconds(std::min(25, 1 << std::min(count, 5)));
        return wait->ctx_.waitFor(pause) ? 0 : 1;
    }

    const Context& ctx_;
    const Database& db_;
    std::chrono::steady_clock::time_point deadline_;
};

}  // namespace

Result<void> historyWrite(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& scope,
                          std::string_view requestedOwner, const HistoryOperation& op) {
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        const std::string owner = TRY(ownerWithin(store, directory, requestedOwner));
        if (owner.empty()) return fail("local_work_identity_required", 409);
        TRY(makeDirectories(joinPath(directory, kHistoryDirectory)));
        const std::string path = joinPath(directory, kHistoryFile);
        TRY(prepareHistoryFile(path));
        auto kept = TRY(keptSQLite(path, Access::Write, [&](const Database& fresh) -> Result<void> {
            // The schema and its upgrade in one transaction: one lock of the
            // file rather than one per statement (a new connection runs this
            // while the section holds the directory, and a command such as
            // ingress opens a new one every time), and a file gets all of
            // it or none.
            TRY(fresh.exec("BEGIN"));
            auto made = fresh.exec(kSchema);
            if (made) made = upgradeColumns(ctx, fresh);
            if (made) made = fresh.exec("COMMIT");
            if (!made) (void)fresh.exec("ROLLBACK");
            return made;
        }));
        const Database& db = *kept;
        const BusyWait waiting(ctx, db);
        TRY(db.exec("BEGIN IMMEDIATE"));
        // A writer killed before its journal had a header leaves a journal
        // that is not hot: SQLite neither replays nor removes it, and a
        // transaction that writes nothing never opens it, so it would stay.
        // Under the reserved lock no other connection can be writing one and
        // this one writes its own only from its first change on, so whatever
        // is there now is that leftover.
        if (::unlink((path + "-journal").c_str()) != 0 && errno != ENOENT) {
            auto error = osError("remove", path + "-journal");
            (void)db.exec("ROLLBACK");
            return std::unexpected(std::move(error));
        }
        auto result = op(db, owner);
        if (result) result = db.exec("COMMIT");
        if (!result) (void)db.exec("ROLLBACK");
        return result;
    });
}

Result<void> history(const Context& ctx, const Store& store, std::string_view requestedOwner, const HistoryRead& op) {
    return readSQLiteSection(ctx, store, kHistoryFile, [&](const std::string& directory) -> Result<void> {
        const std::string owner = TRY(ownerWithin(store, directory, requestedOwner));
        const std::string path = joinPath(directory, kHistoryFile);
        if (owner.empty() || !TRY(exists(path))) return op(nullptr, owner);
        auto db = TRY(keptSQLite(path, Access::Read));
        return op(db.get(), owner);
    });
}

Result<std::optional<Row>> findWork(const Context& ctx, const Database* db, const std::string& owner,
                                    std::string_view workId, std::string_view host, std::string_view sessionId) {
    if (db == nullptr) return std::optional<Row>();
    if (!workId.empty())
        return oneMap(ctx, *db, "SELECT * FROM work_sessions WHERE owner_id=? AND id=?", {owner, std::string(workId)});
    return oneMap(ctx, *db, "SELECT * FROM work_sessions WHERE owner_id=? AND host=? AND session_id=?",
                  {owner, std::string(host), std::string(sessionId)});
}

Value observationView(const Row& row) {
    protocol::OrderedObject v;
    const int64_t revision = integer(column(row, "revision"));
    const Cell& latest = column(row, "latest_revision");
    const bool hasLatest = !std::holds_alternative<std::monostate>(latest);
    v.set("id", cellValue(column(row, "id")));
    v.set("sequence", cellValue(column(row, "sequence")));
    v.set("sourceId", cellValue(column(row, "source_id")));
    v.set("revision", cellValue(column(row, "revision")));
    v.set("kind", cellValue(column(row, "kind")));
    v.set("latestRevision", hasLatest ? cellValue(latest) : Value());
    v.set("superseded", hasLatest && revision < integer(latest));
    v.set("occurredAt", cellValue(column(row, "occurred_at")));
    v.set("observedAt", cellValue(column(row, "observed_at")));
    v.set("source", decodedOrdered(column(row, "source_json")).value_or(Value()));
    v.set("content", decodedOrdered(column(row, "content_json")).value_or(Value()));
    v.set("details", decodedOrdered(column(row, "details_json")).value_or(Value()));
    auto exclusions = decodedOrdered(column(row, "exclusions_json"));
    v.set("exclusions", exclusions && exclusions->isArray() ? *exclusions : Value(protocol::Array{}));
    v.set("environmentId", cellValue(column(row, "environment_id")));
    v.set("environmentMeaning", "observed-at-collection");
    v.set("localOnly", true);
    return Value(std::move(v));
}


bool optionalID(std::string_view text) { return protocol::TextLength(text) <= 512; }

bool requiredText(std::string_view text, std::size_t max) {
    return !text.empty() && protocol::TextLength(text) <= max;
}

std::string truncateJS(std::string_view text, std::size_t n) {
    if (protocol::TextLength(text) <= n) return std::string(text);
    std::u16string units = protocol::toUtf16(text);
    units.resize(n);
    // fromUtf16 turns the half of a cut pair into U+FFFD.
    return protocol::fromUtf16(units);
}

bool objectJSON(std::string_view bytes) {
    if (bytes.empty()) return false;
    auto value = localdata::Parse(bytes);
    return value && value->isAnyObject();
}

std::vector<localdata::Exclusion> workExclusions(const Row& row) {
    std::vector<localdata::Exclusion> out;
    const auto* stored = std::get_if<std::string>(&column(row, "exclusions_json"));
    if (stored == nullptr) return out;
    auto parsed = protocol::Parse(*stored);
    if (!parsed || !protocol::FromValue(*parsed, out, protocol::DecodeContext{.strict = false})) return {};
    return out;
}

std::vector<localdata::Exclusion> mergeExclusions(std::vector<localdata::Exclusion> first,
                                                  const std::vector<localdata::Exclusion>& second) {
    std::set<std::pair<std::string, std::string>> seen;
    std::vector<localdata::Exclusion> out;
    auto add = [&](const std::vector<localdata::Exclusion>& list) {
        for (const auto& e : list)
            if (seen.emplace(e.path, e.kind).second) out.push_back(e);
    };
    add(first);
    add(second);
    return out;
}

Value exclusionsView(const std::vector<localdata::Exclusion>& list) {
    protocol::Array out;
    for (const auto& e : list) {
        protocol::OrderedObject o;
        o.set("path", e.path);
        o.set("kind", e.kind);
        out.emplace_back(std::move(o));
    }
    return Value(std::move(out));
}

std::optional<Value> decodedOrdered(const Cell& value) {
    const auto* stored = std::get_if<std::string>(&value);
    if (stored == nullptr) return std::nullopt;
    auto parsed = protocol::DecodeOrdered(*stored);
    if (!parsed || parsed->isNull()) return std::nullopt;
    return std::move(*parsed);
}

}  // namespace nimbra::native
