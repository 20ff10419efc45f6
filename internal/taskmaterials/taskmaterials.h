// The checks the service applies to the payloads of task publication, task
// events and participation: each payload text is accepted only when every
// member has exactly its shape, and comes back with its texts trimmed and
// its defaults inserted. Pure and stateless; any thread may call it.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::taskmaterials {

// The one failure of the package (status 400); it never names the member
// that failed.
inline constexpr std::string_view kInvalidPayload = "invalid_task_payload";
// The largest payload text, in bytes, checked before decoding.
inline constexpr std::size_t kMaxPayloadBytes = 100000;

// The payload object of a "publish-task", "task-event",
// "participation-propose" or "participation-event" payload text; any other
// kind fails.
Result<protocol::Value> ParseHelpPayload(std::string_view kind, std::string_view payload);

}  // namespace nimbra::taskmaterials
