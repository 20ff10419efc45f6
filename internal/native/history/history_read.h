// Reading the local work history: the work list, one work session's page and
// the views of sessions, summaries and environment versions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fault/cancel.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The local work query; every member optional in JSON.
struct WorkQuery {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string workId;
    int64_t limit = 0;  // 0: the reader's default
    std::string after;
    int64_t afterSequence = 0;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkQuery::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkQuery::host, protocol::kOmitEmpty),
        protocol::field("sessionId", &WorkQuery::sessionId, protocol::kOmitEmpty),
        protocol::field("workId", &WorkQuery::workId, protocol::kOmitEmpty),
        protocol::field("limit", &WorkQuery::limit, protocol::kOmitEmpty),
        protocol::field("after", &WorkQuery::after, protocol::kOmitEmpty),
        protocol::field("afterSequence", &WorkQuery::afterSequence, protocol::kOmitEmpty),
    };
};

enum class WorkPurpose { List, Get };

// Applies the default limit and checks the query; local_work_input_invalid (400).
Result<void> workLimit(WorkQuery& query, WorkPurpose purpose);

// The work view of a work_sessions row: the newest summary, environment
// version, summary state and review cursor of the session.
Result<protocol::Value> workView(const Context& ctx, const Database& db, const Row& work);
// The view of a work_summaries row; a missing column reads as null.
protocol::Value summaryView(const Row& row);
// The view of a work_environments row; a missing column reads as null.
protocol::Value environmentView(const Row& row);

// The owner's work sessions, newest first: {nimbraId, items, nextAfter}.
Result<protocol::Value> WorkList(const Context& ctx, const Store& store, WorkQuery query);

// One work session with a page of its observations, or null when the session
// is unknown. Needs workId, or host and sessionId.
Result<protocol::Value> WorkGet(const Context& ctx, const Store& store, WorkQuery query);

}  // namespace nimbra::native
