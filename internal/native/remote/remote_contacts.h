// The contact and recruitment tools: the person's real contacts, locally
// signed contact and recruitment writes, recruitment statements and the
// receipt of a recruitment write. No local state.
#pragma once

#include <memory>
#include <string_view>

#include "native/remote/remote_family.h"

namespace nimbra::native {

// The contact and recruitment contract document, decoded once.
const remoteContract& remoteContactsContract();

// The family's component: the profile's runtime, nothing else.
struct NativeContacts {
    std::shared_ptr<Runtime> runtime;

    // Checks the input (selected input check), chooses the request by the
    // tool (reads by GET with the identifiers in the path, the receipt's two
    // values escaped into its query; writes and queries POST the checked
    // input), then reads the current choice scope and sends it under that
    // scope. Fails with native_runtime_unavailable (503) without a runtime and
    // native_remote_input_invalid (400) for a refused input or an unknown
    // tool; scope, runtime and service failures pass unchanged.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

}  // namespace nimbra::native
