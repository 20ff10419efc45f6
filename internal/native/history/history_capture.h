// The capture writes of the work history: capture scopes, environment
// versions, observations and notes, each redacted before it is stored and
// written through historyWrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "localdata/redaction.h"
#include "native/history/history_store.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Where an observation comes from. Stored as source_json in member order.
struct WorkSource {
    std::string kind;  // host-event, user-statement, model-report, tool-report or external-material
    std::string messageId;
    std::string partId;
    std::string eventId;
    std::string locator;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("kind", &WorkSource::kind),
        protocol::field("messageId", &WorkSource::messageId, protocol::kOmitEmpty),
        protocol::field("partId", &WorkSource::partId, protocol::kOmitEmpty),
        protocol::field("eventId", &WorkSource::eventId, protocol::kOmitEmpty),
        protocol::field("locator", &WorkSource::locator, protocol::kOmitEmpty),
    };
};

// What of the observed thing is kept. Stored as content_json in member order.
struct WorkContent {
    std::string excerpt;
    std::optional<int64_t> originalLength;
    std::string retained;  // none, excerpt or full; empty means none
    bool availableFromHost = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("excerpt", &WorkContent::excerpt),
        protocol::field("originalLength", &WorkContent::originalLength),
        protocol::field("retained", &WorkContent::retained),
        protocol::field("availableFromHost", &WorkContent::availableFromHost),
    };
};

// One observation a host, the ingress queue or a note reports.
struct WorkObservationInput {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string sourceId;
    std::optional<int64_t> revision;
    std::string kind;  // message, tool, session, artifact, claim or gap
    std::string occurredAt;
    std::string title;
    WorkSource source;
    std::optional<WorkContent> content;
    std::optional<protocol::Value> details;      // an object; keeps the member order it was read with
    std::optional<protocol::Value> environment;  // environment facts seen with the observation

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkObservationInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkObservationInput::host),
        protocol::field("sessionId", &WorkObservationInput::sessionId),
        protocol::field("sourceId", &WorkObservationInput::sourceId),
        protocol::field("revision", &WorkObservationInput::revision),
        protocol::field("kind", &WorkObservationInput::kind),
        protocol::field("occurredAt", &WorkObservationInput::occurredAt, protocol::kOmitEmpty),
        protocol::field("title", &WorkObservationInput::title, protocol::kOmitEmpty),
        protocol::field("source", &WorkObservationInput::source),
        protocol::field("content", &WorkObservationInput::content),
        protocol::field("details", &WorkObservationInput::details),
        protocol::field("environment", &WorkObservationInput::environment),
    };
};

// Reads an observation strictly from JSON bytes, keeping the member order of
// details and environment; invalid_request (400) as protocol::Decode.
Result<WorkObservationInput> decodeWorkObservation(std::string_view bytes);

// Environment facts of a host session.
struct WorkEnvironmentInput {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::optional<protocol::Value> facts;
    std::string observedAt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkEnvironmentInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkEnvironmentInput::host),
        protocol::field("sessionId", &WorkEnvironmentInput::sessionId),
        protocol::field("facts", &WorkEnvironmentInput::facts),
        protocol::field("observedAt", &WorkEnvironmentInput::observedAt, protocol::kOmitEmpty),
    };
};

// The start of capture of a host session.
struct WorkCaptureInput {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string observedAt;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkCaptureInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkCaptureInput::host),
        protocol::field("sessionId", &WorkCaptureInput::sessionId),
        protocol::field("observedAt", &WorkCaptureInput::observedAt, protocol::kOmitEmpty),
    };
};

// A statement of the user or the host's model about a work session.
struct WorkNoteInput {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string sourceId;  // empty: a new source
    std::string title;
    std::string text;
    std::string sourceKind;  // user-statement or model-report (the default)

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkNoteInput::nimbraId),
        protocol::field("host", &WorkNoteInput::host),
        protocol::field("sessionId", &WorkNoteInput::sessionId),
        protocol::field("sourceId", &WorkNoteInput::sourceId),
        protocol::field("title", &WorkNoteInput::title),
        protocol::field("text", &WorkNoteInput::text),
        protocol::field("sourceKind", &WorkNoteInput::sourceKind),
    };
};

// A queued observation being replayed: its delivery id (its queue row must
// still exist) and the exclusions stored with it.
struct WorkIngressReplay {
    std::string deliveryId;
    std::vector<localdata::Exclusion> exclusions;
};

// Checks an observation in place: missing details become {}, an empty
// retained becomes none; any broken rule is local_work_input_invalid (400).
Result<void> normalizeWorkObservation(WorkObservationInput& input);

// Every check ObserveWork makes before it opens the database, the redacted
// details size included: local_work_input_invalid and
// local_work_observation_too_large (400).
Result<void> checkWorkObservation(const WorkObservationInput& input);

// The kept facts of a redacted environment value, in their fixed order.
protocol::Value normalizeEnvironment(const protocol::Value& redacted);

// Records that the owner captures a host session:
// {nimbraId, host, sessionId, startedAt, resumed}. A left-over running
// summary state of the session becomes pending (host_model_interrupted).
Result<protocol::Value> BeginWorkCapture(const Context& ctx, const Store& store, const WorkCaptureInput& input);

// Stores a new environment version when the normalised facts changed:
// {id, version, observedAt, facts, exclusions, changed, nimbraId}.
Result<protocol::Value> ObserveWorkEnvironment(const Context& ctx, const Store& store,
                                               const WorkEnvironmentInput& input);

// The environment step of a write, on its open transaction.
Result<protocol::Value> environmentWithin(const Context& ctx, const Database& db, const std::string& owner,
                                          const std::string& host, const std::string& sessionId,
                                          std::string_view facts, const std::string& observedAt);

// Records one observation: {workId, nimbraId, duplicate, observation} and
// late when a row was inserted. Fails with local_work_input_invalid,
// local_work_observation_too_large (400), local_work_source_revision_conflict,
// local_work_ingress_cancelled (409) and the write transaction's codes.
Result<protocol::Value> ObserveWork(const Context& ctx, const Store& store, const WorkObservationInput& input,
                                    const WorkIngressReplay* replay = nullptr);

// ObserveWork inside a write transaction the caller holds on db, for owner.
Result<protocol::Value> observeWorkWithin(const Context& ctx, const Database& db, const std::string& owner,
                                          const WorkObservationInput& input, const WorkIngressReplay* replay);

// Records a note as a claim observation; the result of ObserveWork.
Result<protocol::Value> RecordWorkNote(const Context& ctx, const Store& store, const WorkNoteInput& input);

}  // namespace nimbra::native
