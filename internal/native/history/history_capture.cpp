// Capture writes of the work history: BeginWorkCapture, ObserveWorkEnvironment,
// ObserveWork and RecordWorkNote on work-history/history.sqlite.
#include "native/history/history_capture.h"

#include <algorithm>
#include <set>

#include "identityformat/sign.h"
#include "native/history/history_title.h"
#include "native/values/record_values.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kIdUnits = 512;
constexpr std::size_t kTitleUnits = 180;
constexpr std::size_t kExcerptUnits = 4000;
constexpr std::size_t kLocatorUnits = 2048;
constexpr std::size_t kDetailsBytes = 16384;
constexpr std::size_t kEnvironmentTextUnits = 256;
constexpr std::size_t kToolNameUnits = 160;
constexpr std::size_t kMaxTools = 256;

std::unexpected<fault::Error> invalid() { return fail("local_work_input_invalid", 400); }

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

Cell nullable(const std::string& text) { return text.empty() ? Cell() : Cell(text); }

// Two observations are the same when kind, source, content, details and the
// host's time are; a missing content or time equals only a missing one.
bool sameObservation(const Row& row, const std::string& kind, const std::string& sourceJSON,
                     const Cell& contentJSON, const std::string& detailsJSON, const Cell& occurredAt) {
    return text(row.at("kind")) == kind && text(row.at("source_json")) == sourceJSON &&
           row.at("content_json") == contentJSON && text(row.at("details_json")) == detailsJSON &&
           row.at("occurred_at") == occurredAt;
}

// Whether the observation is the host's own title of the session.
bool sessionTitleEvent(const WorkObservationInput& in) {
    const Value* event = in.details ? in.details->find("event") : nullptr;
    return !in.title.empty() && in.kind == "session" && in.source.kind == "host-event" && event != nullptr &&
           event->isString() && event->string() == "session-title";
}

// What the person asked: a prompt the host reported.
bool promptObservation(const WorkObservationInput& in) {
    return in.kind == "message" && in.source.kind == "user-statement";
}

// The title an observation may give its work: the host's own session title,
// what the person asked (a prompt's title, else its redacted text cut on a word
// boundary), or the title of a note or artifact. A tool's report and the
// host's other events never name a work: their titles are a tool's name or
// "Turn ended".
std::string workTitleOf(const WorkObservationInput& in) {
    if (sessionTitleEvent(in)) return in.title;
    if (in.kind == "tool" || in.kind == "session") return "";
    if (promptObservation(in) && in.title.empty() && in.content) return promptTitle(in.content->excerpt, kTitleUnits);
    return in.title;
}

// Whether the work's stored title is one that a tool report or a turn end gave
// it before those stopped naming works, and the host never titled the session:
// such a work takes its title from the next prompt. Such a title came from the
// first titled observation, so only the work's first observations are looked
// at, and a prompt in a long work costs no scan of it.
Result<bool> borrowedTitle(const Context& ctx, const Database& db, const std::string& workId,
                           const std::string& title) {
    constexpr std::string_view kFirstObservations = "64";
    auto borrowed = TRY(oneMap(ctx, db,
                               "SELECT 1 AS found FROM (SELECT kind, source_json, details_json FROM work_observations "
                               "WHERE work_id=?1 ORDER BY sequence LIMIT " + std::string(kFirstObservations) + ") WHERE "
                               "(kind='tool' AND json_extract(details_json,'$.tool')=?2) OR "
                               "(kind='session' AND ?2='Turn ended' AND json_extract(source_json,'$.kind')='host-event') "
                               "LIMIT 1",
                               {workId, title}));
    if (!borrowed) return false;
    auto titled = TRY(oneMap(ctx, db,
                             "SELECT 1 AS found FROM work_observations WHERE work_id=? AND kind='session' AND "
                             "json_extract(details_json,'$.event')='session-title' LIMIT 1",
                             {workId}));
    return !titled.has_value();
}

// The observation as it is stored, computed before the transaction.
struct PreparedObservation {
    WorkObservationInput input;  // redacted
    std::vector<localdata::Exclusion> exclusions;
    std::string sourceJSON;
    Cell contentJSON;
    std::string detailsJSON;
    std::optional<std::string> environmentJSON;
};

Result<PreparedObservation> prepareObservation(const WorkObservationInput& original, const WorkIngressReplay* replay) {
    PreparedObservation p{.input = original};
    TRY(normalizeWorkObservation(p.input));
    auto redaction = TRY(localdata::Redact(p.input));
    p.exclusions = std::move(redaction.exclusions);
    if (replay) p.exclusions = mergeExclusions(std::move(p.exclusions), replay->exclusions);
    WorkObservationInput redacted;
    TRY(protocol::FromValue(redaction.value, redacted, protocol::DecodeContext{.strict = false}));
    p.input = std::move(redacted);
    auto& in = p.input;
    in.title = truncateJS(in.title, kTitleUnits);
    if (in.content) {
        in.content->excerpt = truncateJS(in.content->excerpt, kExcerptUnits);
        bool contentExcluded = std::any_of(p.exclusions.begin(), p.exclusions.end(), [](const auto& e) {
            return e.path.rfind("$.content", 0) == 0;
        });
        if (contentExcluded && in.content->retained == "full") in.content->retained = "excerpt";
    }
    auto details = TRY(localdata::Parse(TRY(localdata::Encode(in.details.value_or(Value(protocol::OrderedObject{}))))));
    p.detailsJSON = jsJSON(details);
    if (p.detailsJSON.size() > kDetailsBytes) return fail("local_work_observation_too_large", 400);
    in.details = std::move(details);
    p.sourceJSON = jsJSON(in.source);
    if (in.content) p.contentJSON = jsJSON(*in.content);
    if (in.environment) p.environmentJSON = jsJSON(*in.environment);
    return p;
}

Result<Row> observationRow(const Context& ctx, const Database& db, int64_t sequence, int64_t latestRevision) {
    auto row = TRY(oneMap(ctx, db, "SELECT * FROM work_observations WHERE sequence=?", {sequence}));
    if (!row) return failPlain("work history: the stored observation is gone");
    row->insert_or_assign("latest_revision", latestRevision);
    return std::move(*row);
}

Value observeResult(const std::string& workId, const std::string& owner, bool duplicate, std::optional<bool> late,
                    Value observation) {
    protocol::OrderedObject out;
    out.set("workId", workId);
    out.set("nimbraId", owner);
    out.set("duplicate", duplicate);
    if (late) out.set("late", *late);
    out.set("observation", std::move(observation));
    return Value(std::move(out));
}

Result<Value> observeWithin(const Context& ctx, const Database& db, const std::string& owner,
                            const PreparedObservation& p, const WorkIngressReplay* replay) {
    const auto& in = p.input;
    const std::string now = localNow();
    if (replay) {
        auto queued = TRY(oneMap(ctx, db, "SELECT 1 AS found FROM host_observation_ingress WHERE owner_id=? AND delivery_id=?",
                                 {owner, replay->deliveryId}));
        if (!queued) return fail("local_work_ingress_cancelled", 409);
    }
    const std::string candidateTitle = workTitleOf(in);
    auto work = TRY(findWork(ctx, &db, owner, "", in.host, in.sessionId));
    if (!work) {
        TRY(rowsMaps(ctx, db,
                     "INSERT INTO work_sessions (id, owner_id, host, session_id, started_at, updated_at, title) "
                     "VALUES (?,?,?,?,?,?,?)",
                     {TRY(identityformat::RandomUUID()), owner, in.host, in.sessionId, now, now, candidateTitle}));
        work = TRY(findWork(ctx, &db, owner, "", in.host, in.sessionId));
        if (!work) return failPlain("work history: the new work session is gone");
    }
    const std::string workId = text(work->at("id"));

    Cell environmentId;
    if (p.environmentJSON) {
        auto env = TRY(environmentWithin(ctx, db, owner, in.host, in.sessionId, *p.environmentJSON, ""));
        environmentId = Cell(*env.findString("id"));
    } else {
        auto newest = TRY(oneMap(ctx, db,
                                 "SELECT id FROM work_environments WHERE owner_id=? AND host=? AND session_id=? "
                                 "ORDER BY version DESC LIMIT 1",
                                 {owner, in.host, in.sessionId}));
        if (newest) environmentId = newest->at("id");
    }

    const Cell occurredAt = nullable(in.occurredAt);
    auto latest = TRY(oneMap(ctx, db,
                             "SELECT * FROM work_observations WHERE work_id=? AND source_id=? "
                             "ORDER BY revision DESC LIMIT 1",
                             {workId, in.sourceId}));
    if (latest && sameObservation(*latest, in.kind, p.sourceJSON, p.contentJSON, p.detailsJSON, occurredAt)) {
        auto merged = mergeExclusions(workExclusions(*latest), p.exclusions);
        std::string mergedJSON = jsJSON(merged);
        if (mergedJSON != text(latest->at("exclusions_json"))) {
            TRY(rowsMaps(ctx, db, "UPDATE work_observations SET exclusions_json=? WHERE sequence=?",
                         {mergedJSON, latest->at("sequence")}));
            latest->insert_or_assign("exclusions_json", mergedJSON);
        }
        latest->insert_or_assign("latest_revision", latest->at("revision"));
        return observeResult(workId, owner, true, std::nullopt, observationView(*latest));
    }

    const int64_t latestRevision = latest ? integer(latest->at("revision")) : -1;
    const int64_t target = in.revision ? *in.revision : latestRevision + 1;
    auto existing = TRY(oneMap(ctx, db, "SELECT * FROM work_observations WHERE work_id=? AND source_id=? AND revision=?",
                               {workId, in.sourceId, target}));
    if (existing) {
        if (!sameObservation(*existing, in.kind, p.sourceJSON, p.contentJSON, p.detailsJSON, occurredAt))
            return fail("local_work_source_revision_conflict", 409);
        existing->insert_or_assign("latest_revision", latestRevision);
        return observeResult(workId, owner, true, std::nullopt, observationView(*existing));
    }

    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_observations (id, work_id, source_id, revision, kind, occurred_at, observed_at, "
                 "source_json, content_json, details_json, environment_id, exclusions_json) "
                 "VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                 {TRY(identityformat::RandomUUID()), workId, in.sourceId, target, in.kind, occurredAt, now, p.sourceJSON,
                  p.contentJSON, p.detailsJSON, environmentId, jsJSON(p.exclusions)}));
    auto inserted = TRY(oneMap(ctx, db, "SELECT last_insert_rowid() AS sequence"));
    const int64_t sequence = integer(inserted->at("sequence"));
    Row row = TRY(observationRow(ctx, db, sequence, std::max(target, latestRevision)));

    const bool titleRule = sessionTitleEvent(in) && (!latest || target >= latestRevision);
    const std::string storedTitle = text(work->at("title"));
    std::string title = storedTitle;
    if (titleRule || (storedTitle.empty() && !candidateTitle.empty()))
        title = candidateTitle;
    else if (!storedTitle.empty() && !candidateTitle.empty() && promptObservation(in) &&
             TRY(borrowedTitle(ctx, db, workId, storedTitle)))
        title = candidateTitle;
    TRY(rowsMaps(ctx, db, "UPDATE work_sessions SET updated_at=?, last_sequence=?, title=? WHERE id=?",
                 {now, sequence, title, workId}));
    TRY(rowsMaps(ctx, db, "UPDATE work_capture_scopes SET observed_at=? WHERE host=? AND session_id=? AND owner_id=?",
                 {now, in.host, in.sessionId, owner}));
    const bool late = latest && target < latestRevision;
    return observeResult(workId, owner, false, late, observationView(row));
}

}  // namespace

Result<WorkObservationInput> decodeWorkObservation(std::string_view bytes) {
    auto parsed = protocol::DecodeOrdered(bytes);
    if (!parsed) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, parsed.error()));
    WorkObservationInput out;
    auto decoded = protocol::FromValue(*parsed, out, protocol::DecodeContext{.strict = true});
    if (!decoded) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, decoded.error()));
    return out;
}

Result<void> normalizeWorkObservation(WorkObservationInput& in) {
    if (!in.details) in.details = Value(protocol::OrderedObject{});
    if (in.content && in.content->retained.empty()) in.content->retained = "none";
    bool valid = optionalID(in.nimbraId) && requiredText(in.host, kIdUnits) && requiredText(in.sessionId, kIdUnits) &&
                 requiredText(in.sourceId, kIdUnits) && (!in.revision || *in.revision >= 0) &&
                 oneOf(in.kind, {"message", "tool", "session", "artifact", "claim", "gap"}) &&
                 validWorkTime(in.occurredAt) && protocol::TextLength(in.title) <= kTitleUnits &&
                 in.details->isAnyObject() && (!in.environment || in.environment->isAnyObject());
    const auto& s = in.source;
    valid = valid &&
            oneOf(s.kind, {"host-event", "user-statement", "model-report", "tool-report", "external-material"}) &&
            optionalID(s.messageId) && optionalID(s.partId) && optionalID(s.eventId) &&
            protocol::TextLength(s.locator) <= kLocatorUnits;
    if (in.content) {
        const auto& c = *in.content;
        valid = valid && protocol::TextLength(c.excerpt) <= kExcerptUnits &&
                (!c.originalLength || *c.originalLength >= 0) && oneOf(c.retained, {"none", "excerpt", "full"});
    }
    if (!valid) return invalid();
    return {};
}

Result<void> checkWorkObservation(const WorkObservationInput& input) {
    TRY(prepareObservation(input, nullptr));
    return {};
}

Value normalizeEnvironment(const Value& redacted) {
    protocol::OrderedObject out;
    if (!redacted.isAnyObject()) return Value(std::move(out));
    for (std::string_view key : {"host", "hostVersion", "platform", "architecture", "runtime", "runtimeVersion",
                                 "configuredModel", "selectedModel", "actualModel"}) {
        const Value* v = redacted.find(key);
        if (v && v->isString() && !v->string().empty())
            out.set(std::string(key), truncateJS(v->string(), kEnvironmentTextUnits));
    }
    const Value* tools = redacted.find("tools");
    if (tools && tools->isArray()) {
        std::set<std::u16string> names;
        for (const auto& item : tools->array())
            if (item.isString()) names.insert(protocol::toUtf16(truncateJS(item.string(), kToolNameUnits)));
        protocol::Array kept;
        for (const auto& name : names) {
            if (kept.size() == kMaxTools) break;
            kept.emplace_back(protocol::fromUtf16(name));
        }
        out.set("tools", Value(std::move(kept)));
    }
    return Value(std::move(out));
}

Result<Value> environmentWithin(const Context& ctx, const Database& db, const std::string& owner,
                                const std::string& host, const std::string& sessionId, std::string_view facts,
                                const std::string& observedAt) {
    auto redaction = TRY(localdata::RedactJSON(facts));
    Value normalized = normalizeEnvironment(redaction.value);
    const std::string factsJSON = jsJSON(normalized);
    auto newest = TRY(oneMap(ctx, db,
                             "SELECT * FROM work_environments WHERE owner_id=? AND host=? AND session_id=? "
                             "ORDER BY version DESC LIMIT 1",
                             {owner, host, sessionId}));
    protocol::OrderedObject out;
    if (newest && text(newest->at("facts_json")) == factsJSON) {
        auto merged = mergeExclusions(workExclusions(*newest), redaction.exclusions);
        std::string mergedJSON = jsJSON(merged);
        if (mergedJSON != text(newest->at("exclusions_json")))
            TRY(rowsMaps(ctx, db, "UPDATE work_environments SET exclusions_json=? WHERE id=?",
                         {mergedJSON, newest->at("id")}));
        out.set("id", text(newest->at("id")));
        out.set("version", static_cast<long long>(integer(newest->at("version"))));
        out.set("observedAt", text(newest->at("observed_at")));
        out.set("facts", std::move(normalized));
        out.set("exclusions", exclusionsView(merged));
        out.set("changed", false);
        return Value(std::move(out));
    }
    const std::string id = TRY(identityformat::RandomUUID());
    const int64_t version = newest ? integer(newest->at("version")) + 1 : 1;
    const std::string at = observedAt.empty() ? localNow() : observedAt;
    TRY(rowsMaps(ctx, db,
                 "INSERT INTO work_environments (id, owner_id, host, session_id, version, observed_at, facts_json, "
                 "exclusions_json) VALUES (?,?,?,?,?,?,?,?)",
                 {id, owner, host, sessionId, version, at, factsJSON, jsJSON(redaction.exclusions)}));
    out.set("id", id);
    out.set("version", static_cast<long long>(version));
    out.set("observedAt", at);
    out.set("facts", std::move(normalized));
    out.set("exclusions", exclusionsView(redaction.exclusions));
    out.set("changed", true);
    return Value(std::move(out));
}

Result<Value> BeginWorkCapture(const Context& ctx, const Store& store, const WorkCaptureInput& in) {
    if (!optionalID(in.nimbraId) || !requiredText(in.host, kIdUnits) || !requiredText(in.sessionId, kIdUnits) ||
        !validWorkTime(in.observedAt))
        return invalid();
    Value result;
    TRY(historyWrite(ctx, store, std::nullopt, in.nimbraId,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         const std::string now = localNow();
                         auto scope = TRY(oneMap(ctx, db,
                                                 "SELECT * FROM work_capture_scopes WHERE host=? AND session_id=?",
                                                 {in.host, in.sessionId}));
                         const bool resumed = scope && text(scope->at("owner_id")) == owner;
                         const std::string startedAt =
                             resumed ? text(scope->at("started_at")) : in.observedAt.empty() ? now : in.observedAt;
                         TRY(rowsMaps(ctx, db,
                                      "INSERT INTO work_capture_scopes (host, session_id, owner_id, started_at, "
                                      "observed_at) VALUES (?,?,?,?,?) ON CONFLICT(host, session_id) DO UPDATE SET "
                                      "owner_id=excluded.owner_id, started_at=excluded.started_at, "
                                      "observed_at=excluded.observed_at",
                                      {in.host, in.sessionId, owner, startedAt, now}));
                         TRY(rowsMaps(ctx, db,
                                      "UPDATE work_summary_state SET state='pending', code='host_model_interrupted', "
                                      "updated_at=? WHERE state='running' AND work_id IN (SELECT id FROM "
                                      "work_sessions WHERE owner_id=? AND host=? AND session_id=?)",
                                      {now, owner, in.host, in.sessionId}));
                         protocol::OrderedObject out;
                         out.set("nimbraId", owner);
                         out.set("host", in.host);
                         out.set("sessionId", in.sessionId);
                         out.set("startedAt", startedAt);
                         out.set("resumed", resumed);
                         result = Value(std::move(out));
                         return {};
                     }));
    return result;
}

Result<Value> ObserveWorkEnvironment(const Context& ctx, const Store& store, const WorkEnvironmentInput& in) {
    const std::string facts = in.facts ? jsJSON(*in.facts) : std::string();
    if (!optionalID(in.nimbraId) || !requiredText(in.host, kIdUnits) || !requiredText(in.sessionId, kIdUnits) ||
        !objectJSON(facts) || !validWorkTime(in.observedAt))
        return invalid();
    Value result;
    TRY(historyWrite(ctx, store, std::nullopt, in.nimbraId,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         result = TRY(environmentWithin(ctx, db, owner, in.host, in.sessionId, facts, in.observedAt));
                         result.ordered().set("nimbraId", owner);
                         return {};
                     }));
    return result;
}

Result<Value> ObserveWork(const Context& ctx, const Store& store, const WorkObservationInput& input,
                          const WorkIngressReplay* replay) {
    const PreparedObservation prepared = TRY(prepareObservation(input, replay));
    Value result;
    TRY(historyWrite(ctx, store, std::nullopt, prepared.input.nimbraId,
                     [&](const Database& db, const std::string& owner) -> Result<void> {
                         result = TRY(observeWithin(ctx, db, owner, prepared, replay));
                         return {};
                     }));
    return result;
}

Result<Value> observeWorkWithin(const Context& ctx, const Database& db, const std::string& owner,
                                const WorkObservationInput& input, const WorkIngressReplay* replay) {
    const PreparedObservation prepared = TRY(prepareObservation(input, replay));
    return observeWithin(ctx, db, owner, prepared, replay);
}

Result<Value> RecordWorkNote(const Context& ctx, const Store& store, const WorkNoteInput& in) {
    const std::string sourceKind = in.sourceKind.empty() ? "model-report" : in.sourceKind;
    if (!optionalID(in.nimbraId) || !requiredText(in.host, kIdUnits) || !requiredText(in.sessionId, kIdUnits) ||
        !optionalID(in.sourceId) || protocol::TextLength(in.title) > kTitleUnits ||
        !requiredText(in.text, kExcerptUnits) || !oneOf(sourceKind, {"user-statement", "model-report"}))
        return invalid();
    protocol::OrderedObject details;
    details.set("statementOnly", true);
    WorkObservationInput observation{
        .nimbraId = in.nimbraId,
        .host = in.host,
        .sessionId = in.sessionId,
        .sourceId = in.sourceId.empty() ? TRY(identityformat::RandomUUID()) : in.sourceId,
        .kind = "claim",
        .title = in.title,
        .source = WorkSource{.kind = sourceKind},
        .content = WorkContent{.excerpt = in.text,
                               .originalLength = static_cast<int64_t>(protocol::TextLength(in.text)),
                               .retained = "full",
                               .availableFromHost = false},
        .details = Value(std::move(details)),
    };
    return ObserveWork(ctx, store, observation);
}

}  // namespace nimbra::native
