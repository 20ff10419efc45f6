// The private conversation archive's settings: which host sessions the person
// selected for local capture, and the optional retention.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "native/choice/choice_scope.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The archive database, relative to the data directory.
inline constexpr std::string_view kArchiveDirectory = "conversation-archive";
inline constexpr std::string_view kArchiveFile = "conversation-archive/private.sqlite";

struct ArchiveSettingsValue {
    bool enabled = false;
    std::vector<ArchiveSession> sessions;
    std::optional<int64_t> autoCleanAfterDays;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("enabled", &ArchiveSettingsValue::enabled),
        protocol::field("sessions", &ArchiveSettingsValue::sessions),
        protocol::field("autoCleanAfterDays", &ArchiveSettingsValue::autoCleanAfterDays, protocol::kNullable),
    };
};

// Checks a settings change: local_archive_input_invalid (400), or
// local_archive_session_scope_required (400) for an archive on without sessions.
Result<void> ValidateArchive(const ArchiveInput& input);

// The settings view {nimbraId (null without identity), settings, localOnly, uploadStarted}.
Result<protocol::Value> ArchiveSettings(const Context& ctx, const Store& store);

// Saves the settings after the person's choice (expected scope checked inside
// the write lock) and applies the retention; returns {nimbraId, settings,
// deletedMessages, uploadStarted, localOnly}.
Result<protocol::Value> configureArchive(const Context& ctx, const Store& store,
                                         const std::optional<ChoiceScope>& expected, const ArchiveInput& input);

// The access wrapper of every archive operation: scope check, owner, the
// database (none for a read when it does not exist yet, or without an owner,
// when owner is empty), and for a write the schema and one transaction. A
// read creates nothing and first rolls back a journal that a killed writer
// left (readSQLiteSection). A write without an owner fails with
// local_archive_identity_required (409); a requested identity that is not the
// owner fails with local_archive_identity_changed (409).
using ArchiveOperation = std::function<Result<void>(const Database* db, const std::string& owner)>;
Result<void> archiveAccess(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& expected,
                           std::string_view requestedOwner, Access access, const ArchiveOperation& op);

// The owner's settings; the defaults without a database or a row.
Result<ArchiveSettingsValue> archivePreferences(const Context& ctx, const Database* db, const std::string& owner);

// Inserts or replaces the owner's settings row.
Result<void> saveArchivePreferences(const Context& ctx, const Database& db, const std::string& owner,
                                    const ArchiveSettingsValue& settings);

// Deletes the owner's messages older than the retention; returns how many.
Result<int64_t> archiveCleanupWithin(const Context& ctx, const Database& db, const std::string& owner,
                                     const ArchiveSettingsValue& settings);

}  // namespace nimbra::native
