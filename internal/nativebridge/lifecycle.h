// The service's singleton lock, the advisory file locks of the service
// directory, and the pause marker that keeps a stopped service from starting.
#pragma once

#include <chrono>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

// An exclusive flock on a file, released when the object goes away. Locks on
// separately opened files conflict within one process too (not re-entrant).
class FileLock {
public:
    FileLock() = default;
    bool held() const { return fd_.valid(); }
    void release() { fd_.reset(); }

    // One attempt; held() is false when another holder has it.
    static Result<FileLock> tryLock(const std::string& path);
    // Waits as long as needed.
    static Result<FileLock> lock(const std::string& path);

private:
    explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Takes the singleton lock "service.lock" of the service directory. Foreground:
// one attempt, else "native service already running". Background: an attempt
// every interval until wait has passed ("native service lock: deadline
// exceeded") or ctx ends.
Result<FileLock> acquireServiceLock(const Context& ctx, const std::string& serviceDirectory, bool foreground,
                                    std::chrono::milliseconds wait = std::chrono::seconds(5),
                                    std::chrono::milliseconds interval = std::chrono::milliseconds(50));

// The pause marker: "stopped\n", mode 0600, replacing an existing one.
Result<void> writePauseMarker(const std::string& path);
// Removes the marker; a missing one is fine.
Result<void> removePauseMarker(const std::string& path);
// Whether the marker exists; inspection failures other than "does not exist" are returned.
Result<bool> pauseMarkerExists(const std::string& path);

}  // namespace nimbra::nativebridge
