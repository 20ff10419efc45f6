// The material tools: context grants and their events and receipts,
// configurations, and capsules with their uses and source permissions.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The material family's contract document, decoded once.
const remoteContract& remoteMaterialContract();

// Tool name to service path for the 19 tools whose path is fixed.
const std::map<std::string, std::string, std::less<>>& remoteMaterialPaths();
// Tool name to the capsule query kind its input is checked as.
const std::map<std::string, std::string, std::less<>>& remoteCapsuleInputKinds();

// The input a material tool sends: the generic check (a copy with the
// schema's defaults, native_remote_input_invalid (400) when refused), and for
// the capsule reads the capsule query check's members in its place, its own
// codes (invalid_capsule_query, invalid_capsule_receipt,
// invalid_capsule_v2_payload, 400) passing unchanged.
Result<protocol::Value> remoteMaterialNormalize(std::string_view tool, const protocol::Value& input);

// The material family's component: the profile's runtime, nothing else.
struct NativeMaterials {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input and sends it under the current choice scope: a POST
    // of the normalised input to the tool's path, except nimbra_context_v2_get
    // (a GET without body, "/metadata" when metadataOnly is true) and
    // nimbra_context_v2_event (the grant id moved from the body into the path).
    // Fails with native_runtime_unavailable (503) without a runtime and with
    // the normaliser's failures; scope, runtime and service failures pass
    // unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
