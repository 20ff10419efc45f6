// The handover from the command process's side: ask the running service to
// drain, wait until it has gone, start the selected release, and check that
// the instance now running is the one selected.
#pragma once

#include <chrono>
#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"

namespace nimbra::nativebridge {

struct HandoverTimings {
    // The drain request's deadline; the old service gives up its drain when it passes.
    std::chrono::milliseconds drainDeadline{5000};
    // How long the old instance may go on answering after the drain.
    std::chrono::milliseconds stopWait{12000};
    std::chrono::milliseconds poll{50};
};

// The instance running at the end, or the old one on the failures that leave
// it running, or empty; and the failure, if any.
struct HandoverResult {
    Info info;
    std::optional<fault::Error> error;
};

// Takes the update lock, then HandoverLocked.
HandoverResult Handover(const Context& ctx);
// For callers that hold the update lock. Without a running service, starts the
// selected release. Failures (with the old Info where it keeps running):
//   native_handover_waiting_requests   the drain did not finish within its deadline (old Info)
//   native_handover_legacy_unsupported the old service does not know the drain (old Info)
//   drain refusals (native_handover_*) answered by the old service (old Info)
//   native_restart_executable_unavailable no selected release and the old executable is gone
//   native_service_still_stopping      the old instance still answered 12 seconds after the drain
//   native_handover_target_changed     the running instance is not the selected release (its Info)
//   native_service_paused              the pause marker appeared meanwhile
HandoverResult HandoverLocked(const Context& ctx, const HandoverTimings& timings = {});

}  // namespace nimbra::nativebridge
