// The Chinese texts a person reads before one of the six writing operations
// of private sync and cloud copies runs.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// Whether tool is one of the six reviewed writes: the upload level, the
// combined settings, the work and archive sync choices and the two cloud
// deletes.
bool uploadReviewHandled(std::string_view tool);

// The review text of tool for input (any JSON value; only its members as JSON
// count). cloudStatus is the status answer of the copy a cloud delete names.
// Only reads: the scope at the start (it must equal expected, when given) and
// at the end, the level the privacy change would give (its failure returned
// before anything is shown), titles from the local work history and archive,
// and at most one service call for the account label (whose failure only
// keeps the fallback label). Fails with native_connection_selection_changed
// or local_identity_changed (409) and the readers' failures. Empty for any
// other tool, with nothing read.
Result<std::string> uploadReviewMessage(const Context& ctx, Runtime& runtime, std::string_view tool,
                                        const protocol::Value& input, const std::optional<protocol::Value>& cloudStatus,
                                        const std::optional<ChoiceScope>& expected);

}  // namespace nimbra::native
