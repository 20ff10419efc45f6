// The service's memory: few allocator arenas for its many threads, and the
// free memory the allocator holds handed back to the system while it runs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace nimbra::nativebridge {

// Caps the allocator's arenas of this process, so that memory one
// connection's threads freed is reused by the next connection's rather than
// kept in an arena of its own. Called once, before the service's threads start.
void limitAllocatorArenas();

// While it lives, a thread of its own looks every two seconds at the free
// memory the allocator holds and hands it back to the system when more than
// a few MiB are free and that changed since the last time, so the service
// shrinks again after a burst of calls and does not keep growing under a
// steady one. The destructor stops and joins the thread.
class FreeMemoryReturn {
public:
    FreeMemoryReturn();
    ~FreeMemoryReturn();
    FreeMemoryReturn(const FreeMemoryReturn&) = delete;
    FreeMemoryReturn& operator=(const FreeMemoryReturn&) = delete;

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace nimbra::nativebridge
