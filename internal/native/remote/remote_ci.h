// The CI request and proof tools: observation requests of public CI runs and
// the signed proofs the service issues from them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The CI family's contract document, decoded once.
const remoteContract& remoteCIContract();

// Tool name to service path; every CI call is a POST of the checked input.
const std::map<std::string, std::string, std::less<>>& remoteCIPaths();

// The CI family's component: the profile's runtime, nothing else.
struct NativeCI {
    std::shared_ptr<Runtime> runtime;

    // Checks the input against the tool's contract entry and posts it to the
    // tool's path under the current choice scope. Fails with
    // native_runtime_unavailable (503) without a runtime,
    // native_remote_input_invalid (400) for an input the contract refuses or
    // a tool without path; scope, runtime and service failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
