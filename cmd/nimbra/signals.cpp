// Signal handling of command processes.
#include "cmd/nimbra/signals.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

namespace nimbra::cli {

SignalCancel::SignalCancel(bool watchNow) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (watchNow) watch();
}

void SignalCancel::watch() {
    std::call_once(started_, [this] { start(); });
}

void SignalCancel::start() {
    watcher_ = std::thread([this] {
        for (;;) {
            pollfd p[2] = {{signals_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents & POLLIN) return;
            take();
        }
    });
}

void SignalCancel::take() {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ctx_.cancel();
}

SignalCancel::~SignalCancel() {
    stop_.notify();
    // Started by watch() on this thread or another; joined here either way.
    if (watcher_.joinable()) watcher_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace nimbra::cli
