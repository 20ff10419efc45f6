// The shared summary and inbox tools: a member publishes, reads, lists and
// retracts summaries of a room's conversation; the person reads the inbox and
// saves its mute and block settings after allowing it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "native/tool/tool_families.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// The family's contract document, decoded once.
const remoteContract& remoteSummaryContract();

// The input as it is sent: a plain-reader copy (numbers as doubles) with the
// schema's defaults, checked against the schema, then the inbox cursor's UUID
// and a publication's sequences, fragments and encoded size;
// native_remote_input_invalid (400) otherwise.
Result<protocol::Value> remoteSummaryNormalize(std::string_view tool, const protocol::Value& input);

// Normalises the input and sends it to the tool's path under the current
// choice scope; with expected, native_choice_binding_changed (409) when that
// scope is no longer the current one.
Result<protocol::Value> remoteSummaryCall(const Context& ctx, Runtime& runtime, std::string_view tool,
                                          const protocol::Value& input, const std::optional<ChoiceScope>& expected);

}  // namespace nimbra::native
