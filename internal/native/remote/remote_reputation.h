// The reputation tools: qualification permissions and evaluations, experience
// statements, contribution projections, honor and requester history.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The reputation family's contract document, decoded once.
const remoteContract& remoteReputationContract();

// Tool name to service path; every reputation call is a POST of the checked input.
const std::map<std::string, std::string, std::less<>>& remoteReputationPaths();

// The service's own checks of four reputation tools, run on the defaulted
// input by the generic input check: the experience reference, the contribution
// preview, the qualification query (on the input's JSON text) and the
// permission plan. Any refusal is native_remote_input_invalid (400); a
// failure to write the input passes unchanged; other tools pass untouched.
Result<void> remoteReputationPackageCheck(std::string_view tool, const protocol::Value& input);

// The reputation family's component: the profile's runtime, nothing else.
struct NativeReputation {
    std::shared_ptr<Runtime> runtime;

    // Checks the input (generic check with the package checks), looks up the
    // path, reads the current choice scope and posts the defaulted input.
    // Fails with native_runtime_unavailable (503) without a runtime and
    // native_remote_input_invalid (400) for a refused input or a tool without
    // path; scope, runtime and service failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
