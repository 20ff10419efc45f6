// Allocator arenas and free memory of the service process (glibc malloc).
#include "nativebridge/service_memory.h"

#include <malloc.h>

#include <chrono>

namespace nimbra::nativebridge {

namespace {

// Each connection of the service runs on threads of its own; with an arena
// per thread, as many arenas each keep what their threads last freed.
constexpr int kArenas = 4;
constexpr auto kLookEvery = std::chrono::seconds(2);
// Free memory below this stays with the allocator for the next calls.
constexpr std::size_t kKeptFree = 4u << 20;
// A change of the free memory smaller than this since the last return means
// nothing was freed or taken again worth another pass.
constexpr std::size_t kChanged = 1u << 20;

}  // namespace

void limitAllocatorArenas() {
    ::mallopt(M_ARENA_MAX, kArenas);
}

FreeMemoryReturn::FreeMemoryReturn() : thread_([this] { run(); }) {}

FreeMemoryReturn::~FreeMemoryReturn() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void FreeMemoryReturn::run() {
    std::size_t returned = 0;  // the free memory right after the last return
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, kLookEvery, [this] { return stop_; })) {
        const std::size_t free = ::mallinfo2().fordblks;
        const std::size_t change = free > returned ? free - returned : returned - free;
        if (free < kKeptFree || change < kChanged) continue;
        ::malloc_trim(0);
        returned = ::mallinfo2().fordblks;
    }
}

}  // namespace nimbra::nativebridge
