// The handover on the command process's side.
#include "nativebridge/handover.h"

#include <sys/stat.h>

#include <cerrno>

#include "nativebridge/client.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/release.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

namespace {

HandoverResult failed(fault::Error e, Info info = {}) {
    return HandoverResult{std::move(info), std::move(e)};
}

HandoverResult fromEnsure(Result<Info> started) {
    if (!started) return failed(started.error());
    return HandoverResult{std::move(*started), std::nullopt};
}

// The instance running at the end must be the selected release.
HandoverResult checkTarget(HandoverResult running, const std::optional<DesiredRelease>& desired) {
    if (running.error || !desired) return running;
    if (running.info.releaseId != desired->releaseId ||
        !sameReleaseExecutable(running.info.executable, desired->executable))
        return failed(fault::Error("native_handover_target_changed", 409), std::move(running.info));
    return running;
}

}  // namespace

HandoverResult Handover(const Context& ctx) {
    auto lock = WaitUpdate(ctx);
    if (!lock) return failed(lock.error());
    return HandoverLocked(ctx);
}

HandoverResult HandoverLocked(const Context& ctx, const HandoverTimings& timings) {
    std::optional<DesiredRelease> desired;
    if (auto pointer = GetDesiredRelease()) {
        desired = *pointer;
    } else if (!hasErrno(pointer.error(), ENOENT)) {
        return failed(pointer.error());
    }

    auto status = Status(ctx);
    if (!status) {
        if (isPaused(status.error()) || isUnavailableService(status.error()))
            return checkTarget(fromEnsure(ensureRaw(ctx, Options{"", true})), desired);
        return failed(status.error());
    }
    const Info old = *status;
    const std::string fallback = old.executable;
    if (!desired) {
        struct stat st {};
        if (::stat(fallback.c_str(), &st) != 0) return failed(sysError("stat " + fallback, errno));
        if (!S_ISREG(st.st_mode)) return failed(fault::Error("native_restart_executable_unavailable", 409));
    }

    std::optional<Info> drainedBy;
    {
        DeadlineContext drainCtx(ctx, Clock::now() + timings.drainDeadline);
        Request request;
        request.action = std::string(action::kHandoverDrain);
        auto answer = exchange(drainCtx.context(), request, drainCtx.deadline());
        if (!answer) {
            if (drainCtx.expired() && !ctx.cancelled())
                return failed(fault::Error("native_handover_waiting_requests", 409), old);
            if (isUnavailable(answer.error()))
                return checkTarget(fromEnsure(ensureRaw(ctx, Options{fallback, false})), desired);
            if (answer.error().is("native_service_action_invalid"))
                return failed(fault::Error("native_handover_legacy_unsupported", 409), old);
            return failed(answer.error(), old);
        }
        drainedBy = answer->response.info;
    }

    auto deadline = Clock::now() + timings.stopWait;
    for (;;) {
        auto now = Status(ctx);
        if (now) {
            if (drainedBy && now->instanceId != drainedBy->instanceId)
                return checkTarget(HandoverResult{*now, std::nullopt}, desired);
        } else if (isUnavailableService(now.error())) {
            return checkTarget(fromEnsure(ensureRaw(ctx, Options{fallback, false})), desired);
        } else if (isPaused(now.error()) || !goingAway(now.error())) {
            return failed(now.error());
        }
        if (Clock::now() >= deadline) return failed(fault::Error("native_service_still_stopping", 409));
        if (ctx.waitFor(timings.poll)) return failed(canceledError());
    }
}

}  // namespace nimbra::nativebridge
