// The extended family: discovery willingness and discovery, search v2, choice
// snapshots, the builder registry, worker-pack manifests and uses, temporary
// chat attachments, target governance, moderation reports and the reading
// bookmarks kept at the service. One component serves all 47 tools; twelve
// are checked by the service's own request validators before their schema,
// and three run only after the person's choice.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/choice/choice_scope.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// The family's component; holds only the profile's runtime.
struct NativeExtendedServices {
    std::shared_ptr<Runtime> runtime;

    // Reads the current choice scope, then call under it.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
    // Normalises the input, builds the tool's request and sends it through the
    // runtime, refused unless the connection still matches expected.
    Result<protocol::Value> call(const Context& ctx, std::string_view tool, const protocol::Value& input,
                                 const ChoiceScope& expected) const;
};

// The contract document with its two entries built in code, as a new object
// on every call (the account bookmark tools change their copy).
protocol::Value remoteExtendedContracts();
// The same document loaded once, schemas compiled, for registration and checks.
const remoteContract& remoteExtendedContract();

// Tool name to fixed service path (43 rows), and choice tool to the action the
// choice snapshot check applies (7 rows).
const std::map<std::string, std::string, std::less<>>& remoteExtendedPaths();
const std::map<std::string, std::string, std::less<>>& remoteChoiceActions();

// The request body of one tool: a script-value copy replaced by the result of
// the tool's request validator (whose failure passes with its own code), or
// completed with the schema's defaults; then checked against the schema.
// native_remote_input_invalid (400) for an unknown tool, a copy that is not an
// object, both ids of a moderation query, or a schema violation.
Result<protocol::Value> remoteExtendedNormalize(std::string_view tool, const protocol::Value& input);

// The review text of a discovery willingness save, line by line.
std::string discoveryPreferencesMessage(const protocol::Value& input, const ChoiceScope& scope);

}  // namespace nimbra::native
