// The work selection tools: the person's recent v2 cases by title with the
// attempts this identity made, and one case read again, each a fresh read
// under one identity lease. No local state.
#pragma once

#include <memory>
#include <string_view>

#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

struct NativeWorkSelection {
    std::shared_ptr<Runtime> runtime;

    // Normalises the input, opens an identity lease with a live session and
    // reads the service once: nimbra_work_sources lists the cases that hold a
    // selectable attempt ({items, nextCursor}), nimbra_work_read answers the
    // case with its title, summary, subjectId and selectableAttempts. The
    // lease is checked again after the read. Fails with
    // native_remote_input_invalid (400) for a refused input or another tool,
    // and with the lease's and the service's failures.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input) const;
};

// The view's latest attempts of its scope version that this owner made
// through this client (provenance "native-v2"), as whole attempt objects.
protocol::Array workSelectableAttempts(const protocol::Value& view, std::string_view owner);

// A case answer (an object) as the work tools show it: title and summary of
// its first "case-created" event (each "当前工作" and "" when that event or
// member is missing) and subjectId the owner.
void workCaseNamed(protocol::Value& answer, std::string_view owner);

}  // namespace nimbra::native
