// One private sync pass over both engines, as the scheduler and the session
// passes run it, and its installation into a runtime's private sync.
#pragma once

#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// One pass under an ordinary runtime operation and the private sync lane:
// {state:"paused", networkStarted:false} while the connection's permission is
// off; {state:"not-selected", networkStarted:false} when neither sync is
// chosen; else {state:"processed", results:[...]} with the engines' pass
// results (work first). With a host and session id only that host session's
// work and archived conversations are covered. Fails with the runtime's
// operation codes, native_connection_selection_changed (409) when the scope
// moved away from pinned or during the pass, and the engines' failures (the
// results gathered so far are dropped).
Result<protocol::Value> privateSyncPass(Runtime& runtime, const Context& ctx, const std::optional<ChoiceScope>& pinned,
                                        std::string_view host, std::string_view sessionId);

// Makes privateSyncPass the pass of the runtime's private sync.
void installPrivateSyncPass(Runtime& runtime);

}  // namespace nimbra::native
