// The native service: one long-lived process per user that holds the singleton
// lock, listens on the service socket and serves every profile's sessions and
// requests, one task per connection.
#pragma once

#include <chrono>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/session.h"
#include "protocol/json.h"

namespace nimbra::nativebridge {

struct ServiceOptions {
    ServiceHooks hooks;
    // Foreground ("service run"): one lock attempt, and the pause marker is
    // removed first. Background ("native-service"): the lock is tried every
    // 50 ms for up to lockWait.
    bool foreground = false;
    std::chrono::milliseconds lockWait{5000};
    // A connection that has not sent its request line by then is closed.
    std::chrono::milliseconds requestTimeout{10000};
};

// The "native-service" command: installs the bootstrap environment when one is
// announced, then runs the service in the background mode.
Result<void> Run(const Context& ctx, ServiceHooks hooks);
// The "service run" command: the service in the foreground mode.
Result<void> RunForeground(const Context& ctx, ServiceHooks hooks);
// The whole life of the service; returns after an orderly stop (a "stop"
// request or the end of ctx) with success. While the pause marker exists the
// service refuses to start with ErrPaused.
Result<void> runService(const Context& ctx, ServiceOptions options);

// The absolute, cleaned path with every symbolic link of its longest existing
// prefix resolved and the missing rest appended unchanged. An empty or
// relative path fails with native_data_directory_must_be_absolute (400).
Result<std::string> canonical(const std::string& path);

// 64 lower-case hex digits of SHA-256 over the configuration with its
// dataDirectory replaced by the canonical directory, re-encoded with sorted keys
// and exact numbers: equal for configurations that differ only in layout or
// member order.
Result<std::string> configurationDigest(const protocol::Value& document, const std::string& canonicalDirectory);

}  // namespace nimbra::nativebridge
