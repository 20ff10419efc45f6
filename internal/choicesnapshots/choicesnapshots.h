// The check the service applies to choice snapshot requests: the owner's
// private record of one choice made among search candidates, and the owner's
// choice snapshot preferences. Stateless; any thread may call it, and it
// never changes its argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "jstext/jstext.h"
#include "protocol/json.h"

namespace nimbra::choicesnapshots {

// The one failure of the package: invalid_choice_snapshot_request (400).
inline constexpr std::string_view kInvalidRequest = "invalid_choice_snapshot_request";

// The canonical request of an action ("get", "put", "receipt", "list",
// "delete", "preferences/read", "preferences/save"): a new object of the
// request's members with the put's content and witnesses canonical,
// resolveVersionIds [] and the list's limit 8 when absent.
Result<protocol::Value> Parse(std::string_view action, const protocol::Value& request);

// The canonical content, members ordered localVersion, localTaskRef,
// visibleRationale, rationaleAuthor, candidateRefs, selectedRefs, resultRefs;
// at most 32,768 bytes as EncodeJSON writes it.
Result<protocol::Value> parseContent(const protocol::Value& content);

// The canonical candidate reference {type, id, version}, or nothing.
std::optional<protocol::Value> reference(const protocol::Value& value);

// The candidate key of a canonical reference: type, ":", the JSON text of the
// id (unpaired surrogates as \u escapes), ":", version.
std::string key(const protocol::Value& reference);

// A text (either kind) of 1 to max code points, trimmed of JavaScript white
// space first when trim is set; an unpaired surrogate counts once. Answered
// as plain text, or as UTF-16 units when it holds an unpaired surrogate.
std::optional<protocol::Value> boundedText(const protocol::Value& value, std::size_t max, bool trim);

// The UTF-16 text of a text of either kind, or nothing.
std::optional<jstext::String> text(const protocol::Value& value);

// Whether the value is a JSON number that is finite, whole and within
// [min, 2^53 - 1]; a number written as a text is not.
bool integer(const protocol::Value& value, double min);

}  // namespace nimbra::choicesnapshots
