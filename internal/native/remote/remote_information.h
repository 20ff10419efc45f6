// The information tools: one query of up to eight selected sources, and the
// information watches (change, check, list, events, receipt). Every body is
// the information check's canonical form. No local state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The information contract document, decoded once.
const remoteContract& remoteInformationContract();

// Tool name to service path; every information call is a POST.
const std::map<std::string, std::string, std::less<>>& remoteInformationPaths();

// The family's component: the profile's runtime, nothing else.
struct NativeInformation {
    std::shared_ptr<Runtime> runtime;

    // Checks the input (selected input check), runs the tool's package check
    // once more on the checked input and posts its result (the watch events
    // post the checked input) under the current choice scope. Fails with
    // native_runtime_unavailable (503) without a runtime and
    // native_remote_input_invalid (400) for a refused input or an unknown
    // tool; scope, runtime and service failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
