// SIGINT and SIGTERM cancel the command's context instead of ending the process.
#pragma once

#include <signal.h>

#include <mutex>
#include <thread>

#include "fault/cancel.h"
#include "nativebridge/conn.h"
#include "nativebridge/sysutil.h"

namespace nimbra::cli {

// While it lives, SIGINT and SIGTERM are blocked in every thread started
// afterwards and received by a watcher thread that cancels context(). With
// watchNow false the watcher starts only at watch(): a signal that comes
// before waits, pending, and cancels the context then; a host's relay starts
// it while its connect is answered, so that the thread's start does not delay
// the connect, or waits on descriptor() itself where it can.
class SignalCancel {
public:
    explicit SignalCancel(bool watchNow = true);
    ~SignalCancel();
    // Starts the watcher, once; later calls do nothing.
    void watch();
    // The signals as a descriptor, readable while one waits, for a caller
    // that waits on descriptors itself instead of starting the watcher; and
    // what takes them (cancelling context()). Only before watch().
    int descriptor() const { return signals_.get(); }
    void take();
    SignalCancel(const SignalCancel&) = delete;
    SignalCancel& operator=(const SignalCancel&) = delete;

    const Context& context() const { return ctx_; }

private:
    void start();

    Context ctx_ = Context::background();
    sigset_t previous_{};
    nativebridge::UniqueFd signals_;
    nativebridge::Waker stop_;
    std::once_flag started_;
    std::thread watcher_;
};

}  // namespace nimbra::cli
