// Archive reads, windows, cleanup and deletion over conversation-archive/
// private.sqlite, each through the archive's access wrapper.
#include "native/archive/archive_read.h"

#include <sqlite3.h>

#include <algorithm>

#include "localdata/redaction.h"
#include "native/archive/archive_settings.h"
#include "native/deletion/deletion_queue.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxIdUnits = 512;
constexpr std::size_t kMaxCursorUnits = 200;
// Rows a snapshot window reads at a time, so that its memory stays near the
// byte bound whatever the number of messages.
constexpr int64_t kSnapshotBatch = 16;

fault::Error invalid() {
    return fault::Error("local_archive_input_invalid", 400);
}

bool hex(std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
}

// The 36-character form, in braces, after "urn:uuid:", or 32 hex digits.
bool parsesAsUUID(std::string_view t) {
    if (t.size() == 45 && equalFold(t.substr(0, 9), "urn:uuid:"))
        t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    if (t.size() == 32) return hex(t);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    return hex(t.substr(0, 8)) && hex(t.substr(9, 4)) && hex(t.substr(14, 4)) && hex(t.substr(19, 4)) &&
           hex(t.substr(24));
}

Value cell(const Row& row, std::string_view name) {
    auto it = row.find(name);
    if (it == row.end()) return Value();
    if (const auto* i = std::get_if<int64_t>(&it->second)) return Value(static_cast<long long>(*i));
    if (const auto* s = std::get_if<std::string>(&it->second)) return Value(*s);
    return Value();
}

// The session view of an archive_sessions row carrying message_count.
Value sessionView(const Row& row) {
    protocol::OrderedObject v;
    v.set("archiveSessionId", cell(row, "id"));
    v.set("host", cell(row, "host"));
    v.set("sessionId", cell(row, "session_id"));
    v.set("createdAt", cell(row, "created_at"));
    v.set("updatedAt", cell(row, "updated_at"));
    v.set("workspaceId", cell(row, "workspace_id"));
    auto revision = row.find("revision");
    v.set("revision", static_cast<long long>(revision == row.end() ? 0 : integer(revision->second)));
    v.set("messageCount", cell(row, "message_count"));
    v.set("coverage", "captured-host-messages-only");
    v.set("localOnly", true);
    return Value(std::move(v));
}

constexpr std::string_view kSessionColumns =
    "SELECT s.*, (SELECT count(*) FROM archive_messages m WHERE m.session_id = s.id) AS message_count "
    "FROM archive_sessions s ";

// The message view of an archive_messages row: the stored body redacted again,
// its stored exclusions followed by the new ones.
Result<Value> messageView(const Row& row) {
    auto body = TRY(protocol::DecodeOrdered(text(row.at("body_json"))));
    if (!body.isAnyObject()) return failPlain("archive message body: expected a JSON object");
    protocol::OrderedObject raw;
    if (const Value* m = body.find("message")) raw.set("message", *m);
    if (const Value* p = body.find("parts")) raw.set("parts", *p);
    auto again = TRY(localdata::RedactJSON(TRY(localdata::Encode(Value(std::move(raw))))));
    protocol::Array exclusions;
    if (const Value* stored = body.find("exclusions"); stored != nullptr && stored->isArray())
        exclusions = stored->array();
    for (const auto& e : again.exclusions) exclusions.emplace_back(protocol::Raw{TRY(protocol::Encode(e))});
    protocol::OrderedObject v;
    v.set("sequence", cell(row, "sequence"));
    v.set("messageId", cell(row, "message_id"));
    v.set("capturedAt", cell(row, "captured_at"));
    v.set("exclusions", Value(std::move(exclusions)));
    const protocol::OrderedObject& redacted = again.value.ordered();
    if (const Value* m = redacted.find("message")) v.set("message", *m);
    if (const Value* p = redacted.find("parts")) v.set("parts", *p);
    return Value(std::move(v));
}

Result<std::optional<Row>> ownedSession(const Context& ctx, const Database& db, const std::string& owner,
                                        const std::string& id) {
    return oneMap(ctx, db, std::string(kSessionColumns) + "WHERE s.owner_id = ? AND s.id = ?", {owner, id});
}

Value ownerValue(const std::string& owner) {
    return owner.empty() ? Value() : Value(owner);
}

}  // namespace

Result<void> validateArchiveQuery(bool session, const ArchiveQuery& q) {
    if (protocol::TextLength(q.nimbraId) > kMaxIdUnits || q.afterSequence < 0 ||
        protocol::TextLength(q.after) > kMaxCursorUnits)
        return std::unexpected(invalid());
    if (session && !parsesAsUUID(q.archiveSessionId)) return std::unexpected(invalid());
    return {};
}

Result<Value> ArchiveList(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    TRY(validateArchiveQuery(false, query));
    const int64_t limit = query.limit == 0 ? 30 : query.limit;
    if (limit < 1 || limit > 100) return std::unexpected(invalid());
    protocol::OrderedObject page;
    TRY(archiveAccess(ctx, store, std::nullopt, query.nimbraId, Access::Read,
                      [&](const Database* db, const std::string& owner) -> Result<void> {
                          page.set("nimbraId", ownerValue(owner));
                          protocol::Array items;
                          Value nextAfter;
                          if (db != nullptr) {
                              std::string sql = std::string(kSessionColumns) + "WHERE s.owner_id = ? ";
                              std::vector<Cell> args{owner};
                              if (!query.after.empty()) {
                                  const std::size_t bar = query.after.find('|');
                                  if (bar == std::string::npos) return fail("local_archive_cursor_invalid", 400);
                                  const std::string time = query.after.substr(0, bar);
                                  std::string rest = query.after.substr(bar + 1);
                                  const std::string id = rest.substr(0, rest.find('|'));
                                  if (time.empty() || id.empty()) return fail("local_archive_cursor_invalid", 400);
                                  sql += "AND (s.updated_at < ? OR (s.updated_at = ? AND s.id > ?)) ";
                                  args.insert(args.end(), {time, time, id});
                              }
                              sql += "ORDER BY s.updated_at DESC, s.id ASC LIMIT ?";
                              args.emplace_back(limit + 1);
                              auto rows = TRY(rowsMaps(ctx, *db, sql, args));
                              const bool more = static_cast<int64_t>(rows.size()) > limit;
                              if (more) rows.resize(static_cast<std::size_t>(limit));
                              for (const auto& row : rows) items.push_back(sessionView(row));
                              if (more)
                                  nextAfter = text(rows.back().at("updated_at")) + "|" + text(rows.back().at("id"));
                          }
                          page.set("items", Value(std::move(items)));
                          page.set("nextAfter", std::move(nextAfter));
                          page.set("localOnly", true);
                          return {};
                      }));
    return Value(std::move(page));
}

Result<Value> archiveMaterial(const Context& ctx, const Store& store, const ArchiveQuery& query, bool snapshot) {
    TRY(validateArchiveQuery(true, query));
    const int64_t limit = query.limit == 0 ? 20 : query.limit;
    if (limit < 1 || limit > 100) return std::unexpected(invalid());
    protocol::OrderedObject window;
    TRY(archiveAccess(
        ctx, store, std::nullopt, query.nimbraId, Access::Read,
        [&](const Database* db, const std::string& owner) -> Result<void> {
            std::optional<Row> session;
            if (db != nullptr) session = TRY(ownedSession(ctx, *db, owner, query.archiveSessionId));
            if (!session) return fail("local_archive_session_unavailable", 404);
            constexpr std::string_view select =
                "SELECT sequence, message_id, captured_at, body_json FROM archive_messages WHERE session_id = ? AND "
                "sequence > ? ORDER BY sequence LIMIT ?";
            protocol::Array messages;
            bool more = false;
            int64_t last = query.afterSequence;
            if (!snapshot) {
                auto rows = TRY(rowsMaps(ctx, *db, select, {query.archiveSessionId, query.afterSequence, limit + 1}));
                more = static_cast<int64_t>(rows.size()) > limit;
                if (more) rows.resize(static_cast<std::size_t>(limit));
                for (const auto& row : rows) {
                    messages.push_back(TRY(messageView(row)));
                    last = integer(row.at("sequence"));
                }
            } else {
                std::size_t total = 0;
                for (bool done = false; !done;) {
                    auto rows = TRY(rowsMaps(ctx, *db, select, {query.archiveSessionId, last, kSnapshotBatch}));
                    done = static_cast<int64_t>(rows.size()) < kSnapshotBatch;
                    for (const auto& row : rows) {
                        Value view = TRY(messageView(row));
                        total += TRY(localdata::Encode(view)).size();
                        if (total > kArchiveSnapshotBytes && !messages.empty()) {
                            more = true;
                            done = true;
                            break;
                        }
                        messages.push_back(std::move(view));
                        last = integer(row.at("sequence"));
                    }
                }
            }
            window.set("nimbraId", owner);
            window.set("session", sessionView(*session));
            window.set("messages", Value(std::move(messages)));
            window.set("nextAfter", more ? Value(static_cast<long long>(last)) : Value());
            window.set("completeConversation", false);
            window.set("coverage", std::string(snapshot ? kArchiveSnapshotCoverage : kArchiveExportCoverage));
            window.set("localOnly", true);
            if (snapshot) {
                protocol::OrderedObject coverage;
                coverage.set("afterSequence", static_cast<long long>(query.afterSequence));
                coverage.set("throughSequence", static_cast<long long>(last));
                coverage.set("sourceMessages", cell(*session, "message_count"));
                coverage.set("hasEarlier", query.afterSequence > 0);
                coverage.set("hasLater", more);
                window.set("selectedCoverage", Value(std::move(coverage)));
            }
            return {};
        }));
    return Value(std::move(window));
}

Result<Value> archiveFind(const Context& ctx, const Store& store, const ArchiveQuery& query, bool byHost) {
    if (byHost) {
        const auto id = [](std::string_view t) { return !t.empty() && protocol::TextLength(t) <= kMaxIdUnits; };
        if (!id(query.host) || !id(query.sessionId)) return std::unexpected(invalid());
    } else {
        TRY(validateArchiveQuery(true, query));
    }
    Value found;
    TRY(archiveAccess(ctx, store, std::nullopt, query.nimbraId, Access::Read,
                      [&](const Database* db, const std::string& owner) -> Result<void> {
                          if (db == nullptr) return {};
                          std::optional<Row> row;
                          if (byHost)
                              row = TRY(oneMap(ctx, *db,
                                               std::string(kSessionColumns) +
                                                   "WHERE s.owner_id = ? AND s.host = ? AND s.session_id = ?",
                                               {owner, query.host, query.sessionId}));
                          else
                              row = TRY(ownedSession(ctx, *db, owner, query.archiveSessionId));
                          if (row) found = sessionView(*row);
                          return {};
                      }));
    return found;
}

Result<Value> ArchiveCleanup(const Context& ctx, const Store& store, const ArchiveQuery& query) {
    TRY(validateArchiveQuery(false, query));
    std::string owner;
    ArchiveSettingsValue settings;
    TRY(archiveAccess(ctx, store, std::nullopt, query.nimbraId, Access::Read,
                      [&](const Database* db, const std::string& found) -> Result<void> {
                          owner = found;
                          settings = TRY(archivePreferences(ctx, db, found));
                          return {};
                      }));
    int64_t deleted = 0;
    if (!owner.empty() && settings.autoCleanAfterDays)
        TRY(archiveAccess(ctx, store, std::nullopt, owner, Access::Write,
                          [&](const Database* db, const std::string& current) -> Result<void> {
                              deleted = TRY(
                                  archiveCleanupWithin(ctx, *db, current, TRY(archivePreferences(ctx, db, current))));
                              return {};
                          }));
    protocol::OrderedObject out;
    out.set("nimbraId", ownerValue(owner));
    out.set("deletedMessages", static_cast<long long>(deleted));
    out.set("localOnly", true);
    return Value(std::move(out));
}

Result<Value> archiveDelete(const Context& ctx, const Store& store, const std::optional<ChoiceScope>& expected,
                            const ArchiveQuery& query) {
    TRY(validateArchiveQuery(true, query));
    protocol::OrderedObject out;
    TRY(archiveAccess(ctx, store, expected, query.nimbraId, Access::Write,
                      [&](const Database* db, const std::string& owner) -> Result<void> {
                          auto session = TRY(ownedSession(ctx, *db, owner, query.archiveSessionId));
                          if (!session) return fail("local_archive_session_unavailable", 404);
                          const std::string id = text(session->at("id"));
                          TRY(rowsMaps(ctx, *db, "DELETE FROM archive_messages WHERE session_id = ?", {id}));
                          const int64_t deleted = sqlite3_changes(db->handle());
                          TRY(rowsMaps(ctx, *db, "DELETE FROM archive_sessions WHERE id = ?", {id}));
                          auto settings = TRY(archivePreferences(ctx, db, owner));
                          const std::string host = text(session->at("host")),
                                            hostSession = text(session->at("session_id"));
                          std::erase_if(settings.sessions, [&](const ArchiveSession& s) {
                              return s.host == host && s.sessionId == hostSession;
                          });
                          if (settings.sessions.empty()) settings.enabled = false;
                          TRY(saveArchivePreferences(ctx, *db, owner, settings));
                          TRY(cancelDeletedSourceQueueWithin(ctx, store, owner, id, true));
                          out.set("nimbraId", owner);
                          out.set("archiveSessionId", id);
                          out.set("deletedMessages", static_cast<long long>(deleted));
                          out.set("hostOriginalsChanged", false);
                          out.set("cloudReplicasChanged", false);
                          out.set("localOnly", true);
                          return {};
                      }));
    return Value(std::move(out));
}

}  // namespace nimbra::native
