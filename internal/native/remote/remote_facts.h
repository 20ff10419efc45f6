// The business family: tasks and participations, cases and facts, evidence
// and verification records, a subject's history, and projects with their
// discovery preferences. One contract document, registered in three groups
// (tasks, facts, projects) that differ only in their selector and request
// builder; the projects' preferences save runs after the person's choice.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>

#include "native/tool/tool_families.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// The business contract document, decoded once.
const remoteContract& remoteFactsContract();

// The schema a tool advertises: a copy of the entry's schema with the type
// "object" where it has none, and without the length bounds of every
// `query`, `environment` and `reason` property and of the items of every
// `functions` property, at any depth (the normalisation checks them after
// trimming).
protocol::Value remoteFactsInputSchema(std::string_view tool, const protocol::Value& schema);

// The input as it is sent: a script-value copy (12.0 becomes 12) with the
// schema's defaults, the tool's trims and cross-member rules applied, checked
// against the entry's own schema. Every failure but the input's encoding is
// native_remote_input_invalid (400).
Result<protocol::Value> remoteFactsNormalize(std::string_view tool, const protocol::Value& input);

// Whether a preferences object (absent, null or not an object: true) names
// no purpose twice; trims its function texts in place.
bool remotePreferences(protocol::Value* preferences);

// One business call: the normalised input, the current choice scope (which
// must equal chosen when given, else native_choice_binding_changed (409) and
// nothing is sent), the builder's request, sent under that scope. Without a
// runtime: native_runtime_unavailable (503).
Result<protocol::Value> remoteBusinessCall(const Context& ctx, const std::shared_ptr<Runtime>& runtime,
                                           std::string_view tool, const protocol::Value& input,
                                           const std::optional<ChoiceScope>& chosen,
                                           const remoteRequestBuilder& request);

// One row of a group's request table: the method, the path as prefix, the
// text of member (removed from the body; none: a fixed path) and suffix. A
// GET has no body; emptyBody sends {} in place of the input.
struct remoteRoute {
    std::string_view tool;
    std::string_view method;
    std::string_view prefix;
    std::string_view member;
    std::string_view suffix;
    bool emptyBody = false;
};

// The request of the tool's row; native_remote_input_invalid (400) for a tool
// without one or a path member that is not text.
Result<remoteRequest> remoteRouteRequest(std::initializer_list<remoteRoute> routes, std::string_view tool,
                                         const protocol::Value& input);

}  // namespace nimbra::native
