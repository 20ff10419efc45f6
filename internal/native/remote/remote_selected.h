// The selected-family frame: registration of the families whose requests the
// service's own validators check first (contacts and recruitment, information,
// watch control), the input check they share, and the optional review of a
// tool whose entry asks for the person's choice.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "native/choice/tool_runtime.h"
#include "native/remote/remote_family.h"

namespace nimbra::native {

// A selected family's run operation: the service's answer to one checked
// input; chosen is the scope under which the person chose, none when no
// choice was asked.
using remoteSelectedRun = std::function<Result<protocol::Value>(
    const Context& ctx, std::string_view tool, const protocol::Value& input, const std::optional<ChoiceScope>& chosen)>;

// The package check of a selected tool on the JSON text of its input: the
// information query and watch checks, the recruitment query check and the
// watch-control check by route. Nothing for a tool without one; a refusal is
// native_remote_input_invalid (400), never the package's own code.
std::optional<Result<protocol::Value>> remoteSelectedPackageCheck(std::string_view tool, std::string_view text);

// The selected input check: the input written as script JSON (whose failure
// passes unchanged), the tool's package check on that text (its result takes
// the input's place), then the generic input check. Fails with
// native_remote_input_invalid (400).
Result<protocol::Value> remoteSelectedInput(const remoteContract& contract, std::string_view tool,
                                            const protocol::Value& input);

// Registers every tool of the contract, which must outlive the server, in
// ascending byte order. The handler
// decodes the arguments as script values and runs remoteSelectedInput (either
// failure a tool error). An entry with needsChoice shows the checked input
// under the tool's title and runs only after the person's choice, with the
// chosen scope (a failure then a tool error); any other runs at once without
// a scope and answers a failure with the remote failure result.
void registerSelectedRemoteTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                 const remoteContract& contract, remoteSelectedRun run);

}  // namespace nimbra::native
