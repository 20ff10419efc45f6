// The watch host driver: how a host-mode watch reaches the local agent host
// that works its rooms' messages, and the reading of the watchHost section
// that makes one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

struct WatchHostRunInput {
    std::string WatchID;
    std::string Model;
    std::string CWD;
    std::string Purpose;
    std::string ScopeKey;
    protocol::Value Work;
    // Whether the run still belongs to the current watch scope; takes the
    // watch runtime's lock, so never call it holding a lock Status takes.
    std::function<bool()> IsCurrent;
    // Journals one state of the run in the watch record.
    std::function<Result<void>(const protocol::Value&)> OnState;
};

class NativeWatchDriver {
public:
    virtual ~NativeWatchDriver() = default;
    // Asks the host to stop the watch's run; reference names the run.
    virtual Result<protocol::Value> Cancel(const Context& ctx, const std::string& watchId,
                                           const protocol::Value& reference) = 0;
    virtual Result<protocol::Value> Capabilities(const Context& ctx) = 0;
    virtual Result<void> Close(const Context& ctx) = 0;
    // Settles one turn {threadId, turnId}; isCurrent may be empty.
    virtual Result<protocol::Value> Reconcile(const Context& ctx, const protocol::Value& reference,
                                              const std::function<bool()>& isCurrent) = 0;
    virtual Result<protocol::Value> Run(const Context& ctx, const WatchHostRunInput& input) = 0;
    // From memory, without waiting.
    virtual protocol::Value Status(const std::string& watchId, const std::string& scope) = 0;
};

// False when ctx ended; else the test's answer (true without a test).
bool wdCurrent(const Context& ctx, const std::function<bool()>& isCurrent);

struct configuredWatchDriver {
    std::shared_ptr<NativeWatchDriver> driver;  // none without a section
    std::optional<protocol::Value> configuration;
};

// What the drivers get from the service for their children.
struct WatchDriverOptions {
    // The environment of the app-server child; absent: childEnvironment().
    std::optional<std::vector<std::string>> env;
};

// Reads the watchHost section (absent or null: no driver). Any fault:
// native_configuration_invalid (409).
Result<configuredWatchDriver> NewConfiguredNativeWatchDriver(const std::optional<protocol::Value>& section,
                                                            const WatchDriverOptions& options = {});

}  // namespace nimbra::native
