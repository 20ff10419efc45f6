// The nineteen personal summary tools: eight that pass one request to the
// service's personal summary interface, eleven local operations on the
// personal summary record; five of them act only after the person's choice.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "native/choice/choice_scope.h"
#include "native/personal/personal_summary_store.h"
#include "protocol/json.h"

namespace nimbra::native {

// The tool's input as it is used: a script-value copy with the defaults of
// the tool's schema filled in (a null default as null), checked against the
// schema, and its content, when not null, in the form psContent gives back.
// Fails with invalid_personal_summary_request (400) for a tool without an
// entry, a copy that is not an object or a schema violation; content failures
// are psContent's.
Result<protocol::Value> psNormalize(std::string_view tool, const protocol::Value& input);

// One request of a service tool to /v2/personal-summaries/<action> with the
// normalised input, under expected (the directory's current choice scope when
// none). Opens no lease and never touches the personal summary record. Fails
// with native_runtime_closed (409) after Close, with
// invalid_personal_summary_request (400) for a tool without a service action,
// and with the call's failures.
Result<protocol::Value> psRemoteCall(const Context& ctx, Runtime& runtime, std::string_view tool,
                                     const protocol::Value& input, const std::optional<ChoiceScope>& expected);

// One local tool under its own lease: normalises the input, begins the lease,
// runs psLocalCall and ends the lease's operation.
Result<protocol::Value> psLocalCallTool(const Context& ctx, Runtime& runtime, std::string_view tool,
                                        const protocol::Value& input, const std::optional<ChoiceScope>& confirmed);

// The dispatcher of the local tools under an open lease (input normalised).
// The service-facing ones (sync, pull, cloud delete, resolve, reconcile,
// binding refresh) hold syncMu until they return. A name without a local
// operation fails with invalid_personal_summary_request (400).
Result<protocol::Value> psLocalCall(const Context& ctx, personalSummaryLease& lease, std::string_view tool,
                                    const protocol::Value& input, const std::optional<ChoiceScope>& confirmed);

// What the person is shown: {"input", "authorizationContext": {"subjectId",
// "endpoint", "bindingId", "generation"}}, the binding members null when the
// lease holds none.
protocol::Value psReviewObject(const personalSummaryLease& lease, const protocol::Value& input);

// The first line of the person's choice for each reviewed tool; empty for a
// tool that is not reviewed.
std::string_view psReviewMessage(std::string_view tool);

// The check after the person's choice and before the chosen operation: the
// lease without network, then its binding with network; a lease begun without
// a binding fails with summary_binding_changed (409) when one appeared since.
Result<void> reviewCheck(const Context& ctx, personalSummaryLease& lease);

}  // namespace nimbra::native
