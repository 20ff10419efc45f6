// Reviews of work sessions by the host's model: a 300-second lease on the next
// unreviewed batch, the apply that stores summary and experiences and moves
// the review cursor in one transaction, and the release with a failure code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/history/history_experience.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The params of history.review.prepare and history.review.release.
struct WorkReviewRequest {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string reviewId;
    std::string reason;  // release: empty or a local_work_model_* code

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkReviewRequest::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkReviewRequest::host),
        protocol::field("sessionId", &WorkReviewRequest::sessionId),
        protocol::field("reviewId", &WorkReviewRequest::reviewId, protocol::kOmitEmpty),
        protocol::field("reason", &WorkReviewRequest::reason, protocol::kOmitEmpty),
    };
};

// The summary a review stores.
struct WorkReviewSummary {
    std::string title;
    std::string summary;
    std::string outcome;  // empty means unknown

    static constexpr auto jsonFields = std::tuple{
        protocol::field("title", &WorkReviewSummary::title),
        protocol::field("summary", &WorkReviewSummary::summary),
        protocol::field("outcome", &WorkReviewSummary::outcome, protocol::kOmitEmpty),
    };
};

// The params of history.review.apply.
struct WorkReviewApply {
    std::string nimbraId;
    std::string host;
    std::string sessionId;
    std::string reviewId;
    std::string reason;  // not used
    std::string model;
    std::optional<WorkReviewSummary> summary;
    std::vector<WorkExperienceInput> experiences;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkReviewApply::nimbraId, protocol::kOmitEmpty),
        protocol::field("host", &WorkReviewApply::host),
        protocol::field("sessionId", &WorkReviewApply::sessionId),
        protocol::field("reviewId", &WorkReviewApply::reviewId, protocol::kOmitEmpty),
        protocol::field("reason", &WorkReviewApply::reason, protocol::kOmitEmpty),
        protocol::field("model", &WorkReviewApply::model, protocol::kOmitEmpty),
        protocol::field("summary", &WorkReviewApply::summary),
        protocol::field("experiences", &WorkReviewApply::experiences, protocol::kOmitEmpty),
    };
};

// The wall clock of leases, in Unix seconds.
using ReviewClock = std::function<int64_t()>;
int64_t reviewUnixNow();

// The next batch of at most 100 unreviewed observations under a new lease
// ({status "ready", reviewId, ...}), or {status "busy"} while an unexpired
// lease exists, or {status "empty"} writing nothing. Fails with
// local_work_input_invalid (400) and the write transaction's codes.
Result<protocol::Value> PrepareWorkReview(const Context& ctx, const Store& store, const WorkReviewRequest& request,
                                          const ReviewClock& now = reviewUnixNow);

// Gives a lease up, expired or not: {released}. A model failure code as reason
// marks the work's summary state pending with that code. Fails with
// local_work_input_invalid (400) and local_work_review_conflict (409).
Result<protocol::Value> ReleaseWorkReview(const Context& ctx, const Store& store, const WorkReviewRequest& request);

// Stores a review under its unexpired lease: the summary, the experiences and
// the cursor, all or nothing: {state "applied", workId, throughSequence,
// experienceCount, summarySaved}. Fails with local_work_input_invalid (400),
// local_work_review_conflict and local_experience_revision_conflict (409).
Result<protocol::Value> ApplyWorkReview(const Context& ctx, const Store& store, const WorkReviewApply& request,
                                        const ReviewClock& now = reviewUnixNow);

}  // namespace nimbra::native
