// The trusted host protocol: JSON lines {id, method, params} answered in order
// by {id, result} or {id, error: {code}}.
#pragma once

#include "fault/cancel.h"
#include "mcp/stream.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The largest request line, its line feed included.
inline constexpr std::size_t kMaxHostLineBytes = 9 * 1024 * 1024;

// Serves one host connection until its input ends (success), ctx ends (the
// context's error), a reply cannot be written (that error) or reading fails
// (native_host_input_failed, 400; also for a line over 9 MiB).
Result<void> ServeHost(const Context& ctx, const Store& store, mcp::Stream& stream);

// One method call: the result, or a failure whose code is answered.
Result<protocol::Value> hostCall(const Context& ctx, const Store& store, std::string_view method,
                                 std::string_view params);

}  // namespace nimbra::native
