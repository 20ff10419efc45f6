// The private experience library of the work history: reusable experience the
// host's model distils from work, kept with every revision, searched through
// the trigram index of work-history/history.sqlite and never sent anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/store/sqlite.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// One experience to create (no id) or revise (id and expectedRevision).
struct WorkExperienceInput {
    std::string id;
    std::optional<int64_t> expectedRevision;  // absent is not 0
    std::string title;
    std::string conditions;
    std::string method;
    std::string limitations;
    std::string outcome;
    std::optional<std::string> basis;  // absent keeps the stored basis when nothing else changed
    std::string workId;
    std::string nimbraId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("id", &WorkExperienceInput::id, protocol::kOmitEmpty),
        protocol::field("expectedRevision", &WorkExperienceInput::expectedRevision),
        protocol::field("title", &WorkExperienceInput::title),
        protocol::field("conditions", &WorkExperienceInput::conditions),
        protocol::field("method", &WorkExperienceInput::method),
        protocol::field("limitations", &WorkExperienceInput::limitations, protocol::kOmitEmpty),
        protocol::field("outcome", &WorkExperienceInput::outcome, protocol::kOmitEmpty),
        protocol::field("basis", &WorkExperienceInput::basis),
        protocol::field("workId", &WorkExperienceInput::workId, protocol::kOmitEmpty),
        protocol::field("nimbraId", &WorkExperienceInput::nimbraId, protocol::kOmitEmpty),
    };
};

// A search (query, conditions, limit) or a read (id) of the library.
struct WorkExperienceQuery {
    std::string nimbraId;
    std::string query;
    std::string conditions;
    std::string id;
    int64_t limit = 0;  // 0: 10
    // Where a search goes on: the nextAfter of its last page.
    std::string after;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkExperienceQuery::nimbraId, protocol::kOmitEmpty),
        protocol::field("query", &WorkExperienceQuery::query, protocol::kOmitEmpty),
        protocol::field("conditions", &WorkExperienceQuery::conditions, protocol::kOmitEmpty),
        protocol::field("id", &WorkExperienceQuery::id, protocol::kOmitEmpty),
        protocol::field("limit", &WorkExperienceQuery::limit, protocol::kOmitEmpty),
        protocol::field("after", &WorkExperienceQuery::after, protocol::kOmitEmpty),
    };
};

// The search terms of a text: lower-cased, runs of letters and digits split
// where Han and other scripts meet, Han runs of three or more as windows of
// three; each term once, at most 32. Terms of three or more code points go
// through the full-text index, the others through LIKE.
struct ExperienceTerms {
    std::vector<std::string> indexed;
    std::vector<std::string> shortTerms;
};
ExperienceTerms experienceTerms(std::string_view text);

// The view of a work_experience row; full adds method.
protocol::Value experienceView(const Row& row, bool full);
// The view with sourceWorkIds: the works of the row's current revision, ascending.
Result<protocol::Value> experienceViewWithin(const Context& ctx, const Database& db, const Row& row, bool full);

// Creates or revises one experience of owner drawn from sourceWorkId, inside
// the caller's write transaction; the learning tables must exist. Answers the
// revision value with sourceWorkIds. Fails with local_work_input_invalid (400)
// and local_experience_revision_conflict (409).
Result<protocol::Value> upsertExperienceWithin(const Context& ctx, const Database& db, const std::string& owner,
                                               const std::string& sourceWorkId, int64_t throughSequence,
                                               const WorkExperienceInput& input);

// The owner's experiences matching query, best first, at most limit; views
// without method unless full. A query without terms finds nothing.
Result<protocol::Array> searchExperienceWithin(const Context& ctx, const Database& db, const std::string& owner,
                                               std::string_view query, std::string_view conditions, int64_t limit,
                                               bool full);

// The tool road: redacts the input, then stores it from workId's observations.
// Fails with local_work_input_invalid (400), local_work_unavailable (404),
// local_experience_revision_conflict (409) and the write transaction's codes.
Result<protocol::Value> UpsertWorkExperience(const Context& ctx, const Store& store, WorkExperienceInput input);

// {items, nimbraId}, or only an empty items without a library. Fails with
// local_work_input_invalid (400) and the owner lookup's codes.
Result<protocol::Value> SearchWorkExperience(const Context& ctx, const Store& store, const WorkExperienceQuery& query);

// The full view with sourceWorkIds, or {id, state "retired", versions} for a
// retired experience. Fails with local_work_input_invalid (400),
// local_experience_unavailable (404) and the owner lookup's codes.
Result<protocol::Value> GetWorkExperience(const Context& ctx, const Store& store, const WorkExperienceQuery& query);

}  // namespace nimbra::native
