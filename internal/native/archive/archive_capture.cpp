// Capture of one host message into conversation-archive/private.sqlite, with
// the message time that the retention at the source reads.
#include "native/archive/archive_capture.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "localdata/redaction.h"
#include "native/archive/archive_settings.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::size_t kMaxIdUnits = 512;

bool digits(std::string_view t, std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') return false;
        out = out * 10 + (t[i] - '0');
    }
    return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
std::optional<int64_t> rfc3339(std::string_view t) {
    int year, month, day, hour, minute, second;
    if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
        !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' || !digits(t, 14, 2, minute) ||
        t[16] != ':' || !digits(t, 17, 2, second))
        return std::nullopt;
    std::size_t at = 19;
    int64_t nanos = 0;
    if (at < t.size() && t[at] == '.') {
        std::size_t start = ++at;
        int64_t scale = 100000000;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            nanos += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (at < t.size() && t[at] == 'Z') {
        ++at;
    } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
        int oh, om;
        if (!digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !digits(t, at + 4, 2, om) ||
            oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = (t[at] == '-' ? -1 : 1) * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != t.size() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok()) return std::nullopt;
    const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + second * 1000 + nanos / 1000000;
}

std::optional<int64_t> epochMillis(const protocol::Number& number) {
    char* end = nullptr;
    long double value = std::strtold(number.text.c_str(), &end);
    if (end == number.text.c_str() || !std::isfinite(value)) return std::nullopt;
    long double millis = std::trunc(value < 1e12L ? value * 1000.0L : value);
    // Beyond what 64 bits hold: as far in the past or future as they reach.
    if (millis <= -9.2e18L) return std::numeric_limits<int64_t>::min();
    if (millis >= 9.2e18L) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(millis);
}

Value selectionResult(std::string_view reason, bool preserved) {
    protocol::OrderedObject out;
    out.set("captured", false);
    out.set("reason", std::string(reason));
    if (preserved) out.set("sourcePreservedInHost", true);
    return Value(std::move(out));
}

bool selected(const ArchiveSettingsValue& settings, const ArchiveCaptureInput& in) {
    return settings.enabled && std::any_of(settings.sessions.begin(), settings.sessions.end(), [&](const auto& s) {
               return s.host == in.host && s.sessionId == in.sessionId;
           });
}

// The stored body {message, parts, exclusions} and the redaction's notes.
struct PreparedBody {
    std::string json;
    std::vector<localdata::Exclusion> exclusions;
};

Result<PreparedBody> prepareBody(const ArchiveCaptureInput& in) {
    protocol::OrderedObject raw;
    if (in.message) raw.set("message", *in.message);
    if (in.parts) raw.set("parts", *in.parts);
    auto redaction = TRY(localdata::RedactJSON(TRY(localdata::Encode(Value(std::move(raw))))));
    protocol::OrderedObject body = std::move(redaction.value.ordered());
    body.set("exclusions", Value(protocol::Raw{TRY(protocol::Encode(redaction.exclusions))}));
    return PreparedBody{TRY(localdata::Encode(Value(std::move(body)))), std::move(redaction.exclusions)};
}

}  // namespace

Result<ArchiveCaptureInput> decodeArchiveCapture(std::string_view bytes) {
    auto parsed = protocol::DecodeOrdered(bytes);
    if (!parsed) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, parsed.error()));
    ArchiveCaptureInput out;
    auto decoded = protocol::FromValue(*parsed, out, protocol::DecodeContext{.strict = true});
    if (!decoded) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, decoded.error()));
    // A member given as null is present.
    if (!out.message && parsed->find("message")) out.message = Value();
    if (!out.parts && parsed->find("parts")) out.parts = Value();
    return out;
}

std::optional<int64_t> archiveMessageTime(const Value& message) {
    const Value* found = nullptr;
    const auto take = [&](const Value* v) {
        if (found == nullptr && v != nullptr && !v->isNull()) found = v;
    };
    if (const Value* time = message.find("time"); time != nullptr && time->isAnyObject()) {
        take(time->find("updated"));
        take(time->find("created"));
    }
    take(message.find("updatedAt"));
    take(message.find("createdAt"));
    take(message.find("timestamp"));
    if (found == nullptr) return std::nullopt;
    if (found->isNumber()) return epochMillis(found->number());
    if (found->isString()) return rfc3339(found->string());
    return std::nullopt;
}

Result<Value> CaptureArchiveMessage(const Context& ctx, const Store& store, const ArchiveCaptureInput& in) {
    const auto id = [](std::string_view t) { return !t.empty() && protocol::TextLength(t) <= kMaxIdUnits; };
    if (!id(in.host) || !id(in.sessionId) || !id(in.messageId)) return fail("local_archive_capture_invalid", 400);
    if (protocol::TextLength(in.workspaceId) > kMaxIdUnits) return fail("local_archive_workspace_invalid", 400);

    std::string owner;
    ArchiveSettingsValue settings;
    TRY(archiveAccess(ctx, store, std::nullopt, in.nimbraId, Access::Read,
                      [&](const Database* db, const std::string& found) -> Result<void> {
                          owner = found;
                          settings = TRY(archivePreferences(ctx, db, found));
                          return {};
                      }));
    if (owner.empty() || !selected(settings, in)) return selectionResult("not-selected", false);

    if (settings.autoCleanAfterDays && in.message) {
        if (!in.message->isNull() && !in.message->isAnyObject())
            return failPlain("archive message: expected a JSON object");
        auto time = archiveMessageTime(*in.message);
        const int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        if (time && *time < now - *settings.autoCleanAfterDays * 86400000)
            return selectionResult("outside-selected-retention", true);
    }

    // The expensive part, outside any lock.
    PreparedBody body = TRY(prepareBody(in));
    if (body.json.size() > kMaxArchiveBodyBytes) return selectionResult("message-too-large", true);

    Value answer;
    TRY(archiveAccess(
        ctx, store, std::nullopt, owner, Access::Write,
        [&](const Database* db, const std::string& current) -> Result<void> {
            auto now = TRY(archivePreferences(ctx, db, current));
            if (!selected(now, in)) {
                answer = selectionResult("not-selected", false);
                return {};
            }
            TRY(archiveCleanupWithin(ctx, *db, current, now));
            auto session = TRY(oneMap(ctx, *db,
                                      "SELECT id, workspace_id FROM archive_sessions WHERE owner_id=? AND host=? AND "
                                      "session_id=?",
                                      {current, in.host, in.sessionId}));
            if (!session) return fail("local_archive_session_unavailable", 404);
            const std::string sessionId = text(session->at("id"));
            auto stored =
                TRY(oneMap(ctx, *db, "SELECT body_json FROM archive_messages WHERE session_id=? AND message_id=?",
                           {sessionId, in.messageId}));
            if (stored && text(stored->at("body_json")) == body.json &&
                (in.workspaceId.empty() || text(session->at("workspace_id")) == in.workspaceId)) {
                protocol::OrderedObject out;
                out.set("captured", true);
                out.set("duplicate", true);
                out.set("archiveSessionId", sessionId);
                answer = Value(std::move(out));
                return {};
            }
            const std::string at = localNow();
            // Replaced in place, so that only a new message id takes a sequence.
            TRY(rowsMaps(ctx, *db,
                         "UPDATE archive_messages SET captured_at = ?, body_json = ? WHERE session_id = ? AND "
                         "message_id = ?",
                         {at, body.json, sessionId, in.messageId}));
            if (sqlite3_changes(db->handle()) == 0)
                TRY(rowsMaps(ctx, *db,
                             "INSERT INTO archive_messages (session_id, message_id, captured_at, body_json) VALUES "
                             "(?, ?, ?, ?)",
                             {sessionId, in.messageId, at, body.json}));
            TRY(rowsMaps(ctx, *db,
                         "UPDATE archive_sessions SET updated_at = ?, workspace_id = coalesce(?, workspace_id), "
                         "revision = revision + 1 WHERE id = ?",
                         {at, in.workspaceId.empty() ? Cell() : Cell(in.workspaceId), sessionId}));
            protocol::OrderedObject out;
            out.set("captured", true);
            out.set("archiveSessionId", sessionId);
            out.set("sourceKind", "host-original-with-exclusions");
            out.set("exclusions", Value(protocol::Raw{TRY(protocol::Encode(body.exclusions))}));
            out.set("localOnly", true);
            answer = Value(std::move(out));
            return {};
        }));
    return answer;
}

}  // namespace nimbra::native
