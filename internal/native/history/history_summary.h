// Summaries of work sessions written by the host's own model, and the summary
// processing state, on work-history/history.sqlite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// Where the summarizing model ran.
struct WorkExecution {
    std::string host;
    std::string sessionId;
    std::string messageId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("host", &WorkExecution::host),
        protocol::field("sessionId", &WorkExecution::sessionId),
        protocol::field("messageId", &WorkExecution::messageId, protocol::kOmitEmpty),
    };
};

// The next summary of a work session.
struct WorkSummaryInput {
    std::string nimbraId;
    std::string workId;
    int64_t expectedRevision = 0;
    int64_t throughSequence = 0;
    std::vector<std::string> sourceObservationIds;
    std::string title;
    std::string summary;
    std::string outcome;  // empty means unknown
    std::string model;
    std::optional<WorkExecution> execution;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkSummaryInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("workId", &WorkSummaryInput::workId),
        protocol::field("expectedRevision", &WorkSummaryInput::expectedRevision),
        protocol::field("throughSequence", &WorkSummaryInput::throughSequence),
        protocol::field("sourceObservationIds", &WorkSummaryInput::sourceObservationIds),
        protocol::field("title", &WorkSummaryInput::title),
        protocol::field("summary", &WorkSummaryInput::summary),
        protocol::field("outcome", &WorkSummaryInput::outcome, protocol::kOmitEmpty),
        protocol::field("model", &WorkSummaryInput::model, protocol::kOmitEmpty),
        protocol::field("execution", &WorkSummaryInput::execution),
    };
};

// A summary state a host reports.
struct WorkSummaryStateInput {
    std::string nimbraId;
    std::string workId;
    std::string state;  // running, pending, failed or model-unavailable
    std::optional<std::string> code;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkSummaryStateInput::nimbraId, protocol::kOmitEmpty),
        protocol::field("workId", &WorkSummaryStateInput::workId),
        protocol::field("state", &WorkSummaryStateInput::state),
        protocol::field("code", &WorkSummaryStateInput::code),
    };
};

// Stores the next summary revision: {workId, nimbraId, revision,
// throughSequence, createdAt, sourceKind, outcome, exclusions, localOnly}, and
// sets the summary state to idle, or pending while observations remain. Fails
// with local_work_input_invalid, local_work_summary_coverage_invalid,
// local_work_summary_sources_invalid (400), local_work_unavailable (404),
// local_work_summary_revision_conflict (409) and the write transaction's codes.
Result<protocol::Value> SubmitWorkSummary(const Context& ctx, const Store& store, const WorkSummaryInput& input);

// Replaces the summary state of a work session. Fails with
// local_work_summary_state_invalid (400) and local_work_unavailable (404).
Result<void> SetWorkSummaryState(const Context& ctx, const Store& store, const WorkSummaryStateInput& input);

}  // namespace nimbra::native
