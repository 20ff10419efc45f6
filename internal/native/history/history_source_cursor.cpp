// The host source cursors and their transcript positions on
// work-history/history.sqlite (tables host_source_cursors, host_source_positions).
#include "native/history/history_source_cursor.h"

#include "native/history/history_capture.h"
#include "native/history/history_store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kIdUnits = 512;
// The bounds of a position's members: a message id, an answer's digest
// (`said:` and 40 hex digits), the queued digests a position keeps.
constexpr std::size_t kLastUnits = 4096;
constexpr std::size_t kDigestUnits = 128;
constexpr std::size_t kQueuedLimit = 32;
constexpr int64_t kVersionMax = 65535;
// The largest offset a host adapter counts exactly (2^53 - 1).
constexpr int64_t kOffsetMax = 9007199254740991;

constexpr std::string_view kCursorTable =
    "CREATE TABLE IF NOT EXISTS host_source_cursors(owner_id TEXT NOT NULL,host TEXT NOT NULL,"
    "session_id TEXT NOT NULL,next_seq INTEGER NOT NULL,PRIMARY KEY(owner_id,host,session_id))";
// The position the last pass of a cursor kept: one per cursor, with the
// cursor number it belongs to.
constexpr std::string_view kPositionTable =
    "CREATE TABLE IF NOT EXISTS host_source_positions(owner_id TEXT NOT NULL,host TEXT NOT NULL,"
    "session_id TEXT NOT NULL,transcript_key TEXT NOT NULL,seq INTEGER NOT NULL,position_json TEXT NOT NULL,"
    "PRIMARY KEY(owner_id,host,session_id))";

std::unexpected<fault::Error> invalid() {
    return fail("local_work_input_invalid", 400);
}
std::unexpected<fault::Error> positionInvalid() {
    return fail("local_work_source_position_invalid", 400);
}

bool digest(const std::optional<std::string>& text) {
    return !text || requiredText(*text, kDigestUnits);
}

// A text the reader kept as UTF-16 units holds a lone surrogate: not text.
bool unitsIn(const Value& value) {
    if (value.isUnits()) return true;
    if (value.isArray())
        for (const auto& item : value.array())
            if (item.isUnits()) return true;
    return false;
}

// The position params decoded and checked, its key in lower case.
Result<HostSourcePosition> checkedPosition(const Value& value) {
    if (!value.isAnyObject()) return positionInvalid();
    TRY(checkPositionTexts(value));
    HostSourcePosition position;
    if (!protocol::FromValue(value, position)) return positionInvalid();
    auto key = transcriptKey(position.key);
    if (!key || position.version < 1 || position.version > kVersionMax || position.offset < 0 ||
        position.offset > kOffsetMax || (position.last && !requiredText(*position.last, kLastUnits)) ||
        !digest(position.said) || !digest(position.early) || position.queued.size() > kQueuedLimit)
        return positionInvalid();
    for (const auto& queued : position.queued)
        if (!requiredText(queued, kDigestUnits)) return positionInvalid();
    position.key = std::move(*key);
    return position;
}

Value optionalText(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

// The answer's view of a stored position: its members and the cursor number
// it belongs to; nothing when the stored text does not decode.
std::optional<Value> positionView(const Row& row) {
    auto position = protocol::Decode<HostSourcePosition>(text(row.at("position_json")));
    if (!position) return std::nullopt;
    protocol::Array queued(position->queued.begin(), position->queued.end());
    return Value(protocol::Object{
        {"seq", integer(row.at("seq"))},
        {"version", position->version},
        {"offset", position->offset},
        {"last", optionalText(position->last)},
        {"skipping", position->skipping},
        {"said", optionalText(position->said)},
        {"early", optionalText(position->early)},
        {"queued", std::move(queued)},
    });
}

Result<void> keepPosition(const Context& ctx, const Database& db, const std::string& owner,
                          const HostSourceCursorInput& in, const HostSourcePosition& position, int64_t seq) {
    TRY(db.exec(kPositionTable));
    const std::string json = TRY(protocol::Encode(position));
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO host_source_positions(owner_id,host,session_id,transcript_key,seq,position_json) "
                 "VALUES(?,?,?,?,?,?) ON CONFLICT(owner_id,host,session_id) DO UPDATE SET "
                 "transcript_key=excluded.transcript_key,seq=excluded.seq,position_json=excluded.position_json",
                 {owner, in.host, in.sessionId, position.key, seq, json}));
    return {};
}

}  // namespace

Result<void> checkPositionTexts(const Value& position) {
    if (!position.isAnyObject()) return {};
    const protocol::Object& members = position.isObject() ? position.object() : position.ordered().values();
    for (const auto& [name, member] : members)
        if (unitsIn(member)) return positionInvalid();
    return {};
}

std::optional<std::string> transcriptKey(std::string_view key) {
    if (key.size() != 64) return std::nullopt;
    std::string out;
    for (char c : key) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            out.push_back(c);
        else if (c >= 'A' && c <= 'F')
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            return std::nullopt;
    }
    return out;
}

Result<Value> hostSourceCursor(const Context& ctx, const Store& store, const HostSourceCursorInput& in,
                               SourceCursorStep step) {
    if ((in.nimbraId && !requiredText(*in.nimbraId, kIdUnits)) || !requiredText(in.host, kIdUnits) ||
        !requiredText(in.sessionId, kIdUnits) || in.seq < 0)
        return invalid();
    // A key is asked with a read, a position given with a write.
    std::optional<std::string> key;
    if (in.key) {
        key = transcriptKey(*in.key);
        if (!key || step != SourceCursorStep::Read) return invalid();
    }
    std::optional<HostSourcePosition> position;
    if (in.position) {
        if (step == SourceCursorStep::Read) return positionInvalid();
        position = TRY(checkedPosition(*in.position));
    } else if (step == SourceCursorStep::Keep) {
        return positionInvalid();
    }
    // Decoded as history.observe decodes its params: the details' members in
    // their order, an unpaired surrogate replaced.
    std::vector<WorkObservationInput> observations;
    if (in.observations) {
        if (step == SourceCursorStep::Read || !in.observations->isArray() ||
            in.observations->array().size() > kMaxCursorObservations)
            return invalid();
        for (const Value& each : in.observations->array()) {
            auto observation = TRY(decodeWorkObservation(TRY(protocol::Encode(each))));
            if (observation.host != in.host || observation.sessionId != in.sessionId ||
                (!observation.nimbraId.empty() && observation.nimbraId != in.nimbraId.value_or(observation.nimbraId)))
                return invalid();
            observations.push_back(std::move(observation));
        }
    }
    int64_t next = 0;
    std::optional<Value> kept;
    std::string resolved;
    TRY(historyWrite(
        ctx, store, std::nullopt, in.nimbraId.value_or(""), [&](const Database& db, const std::string& owner) -> Result<void> {
            resolved = owner;
            kept.reset();  // a transaction may run twice
            TRY(db.exec(kCursorTable));
            auto row = TRY(oneMap(ctx, db,
                                  "SELECT next_seq FROM host_source_cursors WHERE owner_id=? AND host=? AND session_id=?",
                                  {owner, in.host, in.sessionId}));
            if (!row) {
                if (step != SourceCursorStep::Read) return fail("local_work_source_cursor_missing", 409);
                TRY(rowsMaps(ctx, db, "INSERT INTO host_source_cursors(owner_id,host,session_id,next_seq) VALUES(?,?,?,?)",
                             {owner, in.host, in.sessionId, in.seq}));
                next = in.seq;
                return {};
            }
            const int64_t stored = integer(row->at("next_seq"));
            switch (step) {
            case SourceCursorStep::Read: {
                next = stored;
                if (!key) return {};
                TRY(db.exec(kPositionTable));
                auto found = TRY(oneMap(ctx, db,
                                        "SELECT seq,position_json FROM host_source_positions WHERE owner_id=? AND "
                                        "host=? AND session_id=? AND transcript_key=?",
                                        {owner, in.host, in.sessionId, *key}));
                if (found) kept = positionView(*found);
                return {};
            }
            case SourceCursorStep::Advance:
                if (stored != in.seq || stored == INT64_MAX) return fail("local_work_source_cursor_conflict", 409);
                TRY(rowsMaps(ctx, db,
                             "UPDATE host_source_cursors SET next_seq=? WHERE owner_id=? AND host=? AND session_id=?",
                             {stored + 1, owner, in.host, in.sessionId}));
                next = stored + 1;
                break;
            case SourceCursorStep::Keep:
                if (stored != in.seq) return fail("local_work_source_cursor_conflict", 409);
                next = stored;
                break;
            }
            for (const auto& observation : observations) {
                if (!observation.nimbraId.empty() && observation.nimbraId != owner)
                    return fail("local_work_identity_changed", 409);
                TRY(observeWorkWithin(ctx, db, owner, observation, nullptr));
            }
            if (position) TRY(keepPosition(ctx, db, owner, in, *position, next));
            return {};
        }));
    protocol::Object answer{{"nextSeq", next}};
    if (!in.nimbraId) answer.emplace("nimbraId", resolved);
    if (kept) answer.emplace("position", std::move(*kept));
    return Value(std::move(answer));
}

}  // namespace nimbra::native
