// SIGINT and SIGTERM cancel the command's context instead of ending the process.
#pragma once

#include <signal.h>

#include <thread>

#include "fault/cancel.h"
#include "nativebridge/conn.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

// While it lives, SIGINT and SIGTERM are blocked in every thread started
// afterwards and received by a watcher thread that cancels context().
class SignalCancel {
public:
    SignalCancel();
    ~SignalCancel();
    SignalCancel(const SignalCancel&) = delete;
    SignalCancel& operator=(const SignalCancel&) = delete;

    const Context& context() const { return ctx_; }

private:
    Context ctx_ = Context::background();
    sigset_t previous_{};
    nativebridge::UniqueFd signals_;
    nativebridge::Waker stop_;
    std::thread watcher_;
};

}  // namespace nimbra::cli
