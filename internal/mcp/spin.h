// Brief busy-waiting before a thread goes to sleep: a hand-over that comes
// within microseconds is then taken without the cost of a wake-up.
#pragma once

#include <chrono>
#include <thread>

namespace nimbra::mcp {

inline constexpr std::chrono::microseconds kSpinBeforeSleep{50};

// Polls ready() until it is true or the limit has passed; returns its last answer.
template <class Ready>
bool spinUntil(Ready ready, std::chrono::microseconds limit = kSpinBeforeSleep) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (int i = 0;; ++i) {
        if (ready()) return true;
        if ((i & 63) == 63 && std::chrono::steady_clock::now() >= until) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
}

}  // namespace nimbra::mcp
