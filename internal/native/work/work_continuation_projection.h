// Readings of continuation sources: what the agent is told about one source
// the service returned (title, content, notes and the deadline after which
// it counts as unavailable), the subset of the answer kept beside it, and the
// text functions the continuation tools share. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/json.h"

namespace nimbra::native {

struct continuationReading {
    std::string title;
    std::string content;
    std::vector<std::string> notes;
    std::optional<protocol::Value> until;  // as the service gave it; absent when none
    std::string deadline = "source-expired";
};

// The reading of the service's answer for one source reference: a reading,
// nothing (the answer is the requested object but has nothing readable now),
// or work_continuation_source_mismatch (409) when the answer belongs to
// another object.
Result<std::optional<continuationReading>> sourceContinuationReading(const protocol::Value& object,
                                                                     const protocol::Value& data);

// The members of the answer kept for the reference's kind (present members
// only, a present null kept); nothing for a kind without a list.
std::optional<protocol::Value> continuationSourceData(const protocol::Value& object, const protocol::Value& data);

// The filtered origin of a capsule version ({case, result}); nothing for none.
std::optional<protocol::Value> capsuleSourceReading(const protocol::Value* value);

// A text trimmed of ECMAScript white space (U+0085 stays); a text holding a
// lone surrogate is trimmed and written with U+FFFD for it; any other value
// (or none) gives "".
std::string continuationText(const protocol::Value* value);
// The heading, a line feed and the values that are not blank, one per line;
// "" when every value is blank.
std::string continuationLines(std::string_view heading, const std::vector<std::string>& values);
// The non-empty values joined with a blank line.
std::string continuationJoin(const std::vector<std::string>& values);
// The value as a finite double: numbers, and with coerce also texts (blank
// gives 0) and booleans; {0, false} for anything else or a value out of range.
std::pair<double, bool> continuationNumber(const protocol::Value* value, bool coerce);
// The smallest availableUntil number among the fields of the answer's
// textView; texts are ignored.
std::optional<double> continuationTaskDeadline(const protocol::Value& data);
// The Chinese label of a reported outcome code; "" for an unknown code.
std::string_view continuationOutcomeLabel(std::string_view code);

}  // namespace nimbra::native
