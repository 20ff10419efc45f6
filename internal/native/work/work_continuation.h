// The work continuation reader: a website link's sources read again under
// the current identity, connection and permission, each turned into a source
// item, with a task's recorded work results. Nothing is stored.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

struct WorkContinuationReader {
    std::shared_ptr<Runtime> runtime;

    // The continuation result of a link: checks that the link's website and
    // endpoint are this runtime's, that the status (with the saved connection
    // restored) names the link's identity and is connected, then reads the
    // sources one after another under one identity lease, checked before each
    // source, after every failed read and after the last. A source that cannot
    // be read becomes an unavailable item; the whole read fails with the
    // link's, the status's or the lease's failure, or with
    // work_continuation_service_mismatch, _identity_mismatch,
    // _connection_required, _source_mismatch or _connection_changed (409).
    Result<protocol::Value> Read(const Context& ctx, std::string_view link) const;
};

// How a failed read is reported: "connection-changed" for the codes that mean
// the connection or its permission changed, else by status: 403
// "not-permitted", 404 "source-unavailable", 410 "source-expired", anything
// else (503 without a status) "temporarily-unavailable".
std::string continuationReason(const fault::Error& error);

// The task answer's recorded results as text blocks: each current result
// under its outcome label, each delivery's summary, then the sentence for
// unavailable or missing results.
std::string continuationTaskResultsText(const protocol::Value& task, const protocol::Value& work);

// The Chinese text of a continuation result written for the agent.
std::string WorkContinuationResultText(const protocol::Value& result);

}  // namespace nimbra::native
