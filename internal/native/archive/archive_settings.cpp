// Archive settings in conversation-archive/private.sqlite: the access wrapper,
// validation, saving and the retention sweep.
#include "native/archive/archive_settings.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "identityformat/sign.h"
#include "native/values/record_values.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

struct SettingsView {
    std::optional<std::string> nimbraId;
    ArchiveSettingsValue settings;
    bool localOnly = true;
    bool uploadStarted = false;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &SettingsView::nimbraId, protocol::kNullable),
        protocol::field("settings", &SettingsView::settings),
        protocol::field("localOnly", &SettingsView::localOnly),
        protocol::field("uploadStarted", &SettingsView::uploadStarted),
    };
};

struct ConfigureView {
    std::string nimbraId;
    ArchiveSettingsValue settings;
    int64_t deletedMessages = 0;
    bool uploadStarted = false;
    bool localOnly = true;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &ConfigureView::nimbraId),
        protocol::field("settings", &ConfigureView::settings),
        protocol::field("deletedMessages", &ConfigureView::deletedMessages),
        protocol::field("uploadStarted", &ConfigureView::uploadStarted),
        protocol::field("localOnly", &ConfigureView::localOnly),
    };
};

// A view record as a value that keeps its member order.
template <class T>
Result<Value> viewValue(const T& view) {
    return Value(protocol::Raw{TRY(protocol::Encode(view))});
}

constexpr std::size_t kMaxTextUnits = 512;
constexpr std::size_t kMaxSessions = 500;

// The three tables in their fixed order. The indexes serve the retention
// sweep, the message windows and the newest-first list; they change no result.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS archive_preferences (owner_id TEXT PRIMARY KEY, settings_json TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS archive_sessions (id TEXT PRIMARY KEY, owner_id TEXT NOT NULL, host TEXT NOT NULL, "
    "session_id TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, workspace_id TEXT, "
    "revision INTEGER NOT NULL DEFAULT 0, UNIQUE(owner_id, host, session_id));"
    "CREATE TABLE IF NOT EXISTS archive_messages (sequence INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT "
    "NULL, message_id TEXT NOT NULL, captured_at TEXT NOT NULL, body_json TEXT NOT NULL, UNIQUE(session_id, "
    "message_id));"
    "CREATE INDEX IF NOT EXISTS archive_messages_captured ON archive_messages(captured_at);"
    "CREATE INDEX IF NOT EXISTS archive_messages_window ON archive_messages(session_id, sequence);"
    "CREATE INDEX IF NOT EXISTS archive_sessions_recent ON archive_sessions(owner_id, updated_at DESC, id);";

// Creates the database file with mode 0600 when missing and keeps that mode.
Result<void> prepareArchiveFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fault::Error::system("create", path, errno));
    const int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
    ::close(fd);
    if (err != 0) return std::unexpected(fault::Error::system("chmod", path, err));
    return {};
}

Result<void> addMissingColumns(const Context& ctx, const Database& db) {
    auto columns = TRY(rowsMaps(ctx, db, "PRAGMA table_info(archive_sessions)"));
    bool revision = false, workspace = false;
    for (const auto& row : columns) {
        auto name = text(row.at("name"));
        revision = revision || name == "revision";
        workspace = workspace || name == "workspace_id";
    }
    if (!revision) TRY(db.exec("ALTER TABLE archive_sessions ADD COLUMN revision INTEGER NOT NULL DEFAULT 0"));
    if (!workspace) TRY(db.exec("ALTER TABLE archive_sessions ADD COLUMN workspace_id TEXT"));
    return {};
}

fault::Error archiveOwnerError(fault::Error e) {
    if (e.code() == "local_work_identity_changed") return fault::Error("local_archive_identity_changed", 409);
    if (e.code() == "local_work_identity_recovery_required")
        return fault::Error("local_archive_identity_recovery_required", 409);
    return e;
}

}  // namespace

Result<void> ValidateArchive(const ArchiveInput& input) {
    const auto invalid = [] { return fail("local_archive_input_invalid", 400); };
    if (!input.enabled || !input.sessions || input.sessions->size() > kMaxSessions) return invalid();
    if (input.nimbraId && protocol::TextLength(*input.nimbraId) > kMaxTextUnits) return invalid();
    if (input.autoCleanAfterDays && (*input.autoCleanAfterDays < 1 || *input.autoCleanAfterDays > 36500))
        return invalid();
    for (const auto& s : *input.sessions) {
        if (s.host.empty() || s.sessionId.empty() || protocol::TextLength(s.host) > kMaxTextUnits ||
            protocol::TextLength(s.sessionId) > kMaxTextUnits)
            return invalid();
    }
    if (*input.enabled && input.sessions->empty()) return fail("local_archive_session_scope_required", 400);
    return {};
}

Result<void> archiveAccess(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& expected,
                           std::string_view requestedOwner, Access access, const ArchiveOperation& op) {
    // Scope and owner, then the operation on the open database (or none).
    const auto section = [&](const std::string& directory,
                             const std::function<Result<void>(const std::string& owner)>& run) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        auto owner = ownerWithin(store, directory, requestedOwner);
        if (!owner) return std::unexpected(archiveOwnerError(std::move(owner).error()));
        if (owner->empty()) {
            if (access == Access::Write) return fail("local_archive_identity_required", 409);
            return op(nullptr, "");
        }
        return run(*owner);
    };
    if (access == Access::Read)
        return readSQLiteSection(ctx, store, kArchiveFile, [&](const std::string& directory) -> Result<void> {
            return section(directory, [&](const std::string& owner) -> Result<void> {
                const std::string path = joinPath(directory, kArchiveFile);
                if (!TRY(exists(path))) return op(nullptr, owner);
                auto db = TRY(openSQLite(path, Access::Read));
                return op(&db, owner);
            });
        });
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        return section(directory, [&](const std::string& owner) -> Result<void> {
            const std::string path = joinPath(directory, kArchiveFile);
            TRY(makeDirectories(joinPath(directory, kArchiveDirectory)));
            TRY(prepareArchiveFile(path));
            auto db = TRY(openSQLite(path, Access::Write));
            TRY(db.exec(kSchema));
            TRY(addMissingColumns(ctx, db));
            TRY(db.exec("BEGIN IMMEDIATE"));
            auto result = op(&db, owner);
            if (result) result = db.exec("COMMIT");
            (void)db.exec("ROLLBACK");  // a no-op after a commit; undoes a failed operation
            return result;
        });
    });
}

Result<ArchiveSettingsValue> archivePreferences(const Context& ctx, const Database* db, const std::string& owner) {
    ArchiveSettingsValue settings;
    if (!db) return settings;
    auto row = TRY(oneMap(ctx, *db, "SELECT settings_json FROM archive_preferences WHERE owner_id = ?", {owner}));
    if (!row) return settings;
    TRY(protocol::Decode(text(row->at("settings_json")), settings));
    return settings;
}

Result<void> saveArchivePreferences(const Context& ctx, const Database& db, const std::string& owner,
                                    const ArchiveSettingsValue& settings) {
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO archive_preferences (owner_id, settings_json) VALUES (?, ?) "
                 "ON CONFLICT(owner_id) DO UPDATE SET settings_json = excluded.settings_json",
                 {owner, TRY(protocol::Encode(settings))}));
    return {};
}

Result<int64_t> archiveCleanupWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const ArchiveSettingsValue& settings) {
    if (!settings.autoCleanAfterDays) return int64_t{0};
    auto cutoff =
        formatLocalTime(std::chrono::system_clock::now() - std::chrono::hours(24) * *settings.autoCleanAfterDays);
    TRY(rowsMaps(ctx, db,
                 // The unary + keeps the planner on the captured_at index: the
                 // sweep then reads only the old rows, not every owned one.
                 "DELETE FROM archive_messages WHERE captured_at < ? AND +session_id IN "
                 "(SELECT id FROM archive_sessions WHERE owner_id = ?)",
                 {cutoff, owner}));
    return static_cast<int64_t>(sqlite3_changes(db.handle()));
}

Result<Value> ArchiveSettings(const Context& ctx, const Store& store) {
    Value view;
    TRY(archiveAccess(ctx, store, std::nullopt, "", Access::Read,
                      [&](const Database* db, const std::string& owner) -> Result<void> {
                          SettingsView v{.settings = TRY(archivePreferences(ctx, db, owner))};
                          if (!owner.empty()) v.nimbraId = owner;
                          view = TRY(viewValue(v));
                          return {};
                      }));
    return view;
}

Result<Value> configureArchive(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& expected,
                               const ArchiveInput& input) {
    TRY(ValidateArchive(input));
    Value view;
    TRY(archiveAccess(
        ctx, store, expected, input.nimbraId.value_or(""), Access::Write,
        [&](const Database* db, const std::string& owner) -> Result<void> {
            ArchiveSettingsValue settings{.enabled = *input.enabled, .autoCleanAfterDays = input.autoCleanAfterDays};
            for (const auto& s : *input.sessions) {
                bool repeated = std::any_of(settings.sessions.begin(), settings.sessions.end(), [&](const auto& k) {
                    return k.host == s.host && k.sessionId == s.sessionId;
                });
                if (!repeated) settings.sessions.push_back(s);
            }
            TRY(saveArchivePreferences(ctx, *db, owner, settings));
            const std::string now = localNow();
            for (const auto& s : settings.sessions)
                TRY(rowsMaps(ctx, *db,
                             "INSERT OR IGNORE INTO archive_sessions (id, owner_id, host, session_id, created_at, "
                             "updated_at) VALUES (?, ?, ?, ?, ?, ?)",
                             {TRY(identityformat::RandomUUID()), owner, s.host, s.sessionId, now, now}));
            int64_t deleted = TRY(archiveCleanupWithin(ctx, *db, owner, settings));
            view = TRY(viewValue(ConfigureView{.nimbraId = owner, .settings = settings, .deletedMessages = deleted}));
            return {};
        }));
    return view;
}

}  // namespace nimbra::native
