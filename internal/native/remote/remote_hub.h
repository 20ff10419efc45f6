// The hub tools: hub charters, memberships, intake and receipts, and peering
// between two hubs (agreements, source grants, previews, remote queries).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The hub family's contract document, decoded once.
const remoteContract& remoteHubContract();

// Tool name to service path; every hub call is a POST of the normalised input.
const std::map<std::string, std::string, std::less<>>& remoteHubPaths();

// The input a hub tool sends: a copy read back with numbers as doubles, the
// schema's defaults filled in and checked, then the two rules the schemas
// cannot say (a peering source list names a parent exactly when its kind is not
// "ci-proof-v2"; a contribution-summary source's fields name "eventType" and
// "actorId" and none twice). Refusals are native_remote_input_invalid (400);
// a failure to write the input passes unchanged.
Result<protocol::Value> remoteHubNormalize(std::string_view tool, const protocol::Value& input);

// The hub family's component: the profile's runtime, nothing else.
struct NativeHubs {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input and posts it to the tool's path under the current
    // choice scope. Fails with native_runtime_unavailable (503) without a
    // runtime and with the normaliser's failures; scope, runtime and service
    // failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
