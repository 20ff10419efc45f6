// The sixteen help tools: the dispatcher that routes a help tool to the
// operation performing it. Registration is registerNativeHelpTools
// (native/tool/tool_families.h).
#pragma once

#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

// Runs one help tool with its input (checked again by helpInput) under a
// new lease: a public read for a query without a session id, else a lease
// of the directory's identity. The value the operation answers; a tool
// without an operation fails with help_operation_failed (409). Used by the
// tool handlers and the object and help panel.
Result<protocol::Value> helpCall(NativeHelp& host, const Context& ctx, std::string_view tool,
                                 const protocol::Value& input);

}  // namespace nimbra::native
