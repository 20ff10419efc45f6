// The frame every remote tool family is built on: its contract document,
// the registration of its tools, the handler around its call operation, the
// generic input check and the one service call a family makes.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "jsonschema/schema.h"
#include "mcp/server.h"
#include "native/choice/choice_scope.h"
#include "native/contract/contract_document.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// A family's call operation: the service's answer to one checked call.
using remoteCallOperation =
    std::function<Result<protocol::Value>(const Context& ctx, std::string_view tool, const protocol::Value& input)>;
// A family's decoding of a call's arguments (never empty: "{}" at the least).
using remoteArgumentDecoder = std::function<Result<protocol::Value>(std::string_view arguments)>;

// Script-value decoding: texts plain or, holding an unpaired surrogate, as
// units; numbers as doubles. Its failure is the decoder's own.
Result<protocol::Value> remoteScriptArguments(std::string_view arguments);

// Plain JSON decoding: a text that does not decode, or with objectOnly a
// value that is no object, fails with code (400).
remoteArgumentDecoder remoteJSONArguments(std::string code, bool objectOnly = false);

// The answer of a failed remote call: {"error": runtimeErrorCode,
// "mayNeedReceiptReconciliation": write and the outcome unknown}, with the
// error flag. Never fails.
mcp::CallToolResult remoteFailureResult(const fault::Error& error, bool write);

// What a family does beyond the common handler. Every member may be empty.
struct remoteFamilyHooks {
    // The tools of the contract that are registered; all when empty.
    std::function<bool(std::string_view tool)> selected;
    // Checks the decoded input before the call and returns what the call gets;
    // its failure is answered as a tool error (no reconciliation flag).
    std::function<Result<protocol::Value>(std::string_view tool, const protocol::Value& input)> prepare;
    // The tools that run only after the person's choice, and their handler
    // (given the prepared input): it asks and answers on its own.
    std::function<bool(std::string_view tool)> reviewed;
    std::function<Result<mcp::CallToolResult>(mcp::CallContext& context, const mcp::CallToolRequest& request,
                                              std::string_view tool, const protocol::Value& input)>
        review;
    // Failed calls answer {"error"} alone, as every other tool failure does,
    // in place of the remote failure result.
    bool plainFailures = false;
};

// Registers every tool of the contract in ascending byte order of the names:
// the entry's description and schema, the read-only hint (not write) as the
// only annotation, argument checks against the schema failing with
// invalidCode (400). The handler decodes the arguments (a decoder failure is
// a tool error), runs the call and answers its value, or its failure as the
// remote failure result; a read that is a list (remotePagingOf) is read
// within the client's result budget (remoteReadWithinBudget), which asks the
// service again at a smaller limit while the page is too long (as a rule once).
// No failed call is ever retried.
void registerRemoteFamily(mcp::Server& server, const remoteContract& contract, std::string_view invalidCode,
                          remoteArgumentDecoder decode, remoteCallOperation call, remoteFamilyHooks hooks = {});

// The generic input check: a deep copy of the input (written and read back as
// script values) with the schema's defaults filled in and checked against the
// tool's schema, then the service's own check of the four reputation tools
// that have one (remoteReputationPackageCheck). Fails with
// native_remote_input_invalid (400) for a tool without entry, a copy that is
// not an object or fails a check; a failure to write the input passes
// unchanged.
Result<protocol::Value> remoteReputationInput(const remoteContract& contract, std::string_view tool,
                                              const protocol::Value& input);

// One service call of a family: method (empty: POST) on path with body (none
// for a GET), refused by the runtime unless the connection's selection still
// matches scope. The answer or failure passes unchanged.
Result<protocol::Value> remoteSend(const Context& ctx, Runtime& runtime, std::string_view path,
                                   const std::optional<protocol::Value>& body, std::string method,
                                   const ChoiceScope& scope);

}  // namespace nimbra::native
