// The long-lived components a runtime owns or has attached: the interface by
// which it holds the components of the families above it (private sync,
// personal summaries, the room watch), help, browser navigation, device
// handoff and the host reminders, and the plan of a reviewed connect. Each
// holds only the state the runtime and the tool server touch; the work behind
// it belongs to its own family.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "identityformat/sign.h"
#include "native/connection/connection_scope.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// A component a family keeps in a runtime. The runtime holds it by this
// interface and closes it when it closes; the family reaches its own typed
// component through the key (see Runtime::component and Runtime::attach).
class RuntimeComponent {
public:
    virtual ~RuntimeComponent() = default;
    // Stops the component. Called again by a second close of the runtime.
    virtual void Close() = 0;
};

// Names one kind of component; compared by address, so each family defines
// its key once, as an inline constant of its own header.
struct RuntimeComponentKey {
    std::string_view name;
};

// Makes a component a runtime creates with itself.
struct RuntimeComponentMaker {
    const RuntimeComponentKey* key = nullptr;
    std::function<std::unique_ptr<RuntimeComponent>(Runtime* runtime)> make;
};

// Turns host reminders off. Attached once to a runtime by the reminder
// component; Close of the runtime also closes it.
class RuntimeNotificationDisabler {
public:
    virtual ~RuntimeNotificationDisabler() = default;
    virtual Result<void> Disable(const Context& ctx) = 0;
    // Stops the component. Default: nothing to stop.
    virtual void Close() {}
};

// The help component of a runtime; the help tools replace a closed one.
class NativeHelp {
public:
    explicit NativeHelp(Runtime* runtime) : runtime_(runtime) {}
    // Later help leases fail with help_identity_changed.
    void Close();
    bool closed() const;
    Runtime& runtime() const { return *runtime_; }

private:
    Runtime* const runtime_;
    mutable std::mutex mu_;
    bool closed_ = false;
};

struct NavigationOptions {
    // Opens a URL in the person's browser: {"state", "launched"}, or the
    // context's failure. Empty means the platform's desktop opener.
    std::function<Result<protocol::Value>(const Context& ctx, const std::string& url)> OpenBrowser;
    // How long a launch is waited for.
    std::chrono::milliseconds Timeout{10'000};
};

// Browser navigation of a runtime: the website page of one stable object,
// recorded so that the host can come back to the same object. Holds no
// mutable state.
class NativeNavigation {
public:
    NativeNavigation(Runtime* runtime, NavigationOptions options);
    const NavigationOptions& options() const { return options_; }

    // Normalises the input, writes the navigation record and answers the
    // prepare result; opens nothing.
    Result<protocol::Value> Prepare(const Context& ctx, const protocol::Value& input);
    // Prepares, launches the opener (waiting at most the options' Timeout)
    // and answers the open result with the launch outcome.
    Result<protocol::Value> Open(const Context& ctx, const protocol::Value& input);
    // Reads the record of the id back, confirms its owner and refreshes its
    // object from the service; the return result.
    Result<protocol::Value> Resume(const Context& ctx, std::string_view navigationId);

private:
    struct authority;
    struct prepared;
    Result<authority> take(const Context& ctx);
    Result<prepared> prepare(const Context& ctx, const protocol::Value& input);
    // One read of the object from the service under the scope.
    Result<protocol::Value> refresh(const Context& ctx, const protocol::Value& object, const ChoiceScope& scope);

    Runtime* const runtime_;
    NavigationOptions options_;
};

struct nativeIdentityLease;
struct handoffOperation;

// Identity-control operations and device handoff; one runs at a time.
class NativeDeviceHandoff {
public:
    explicit NativeDeviceHandoff(Runtime* runtime) : runtime_(runtime) {}

    // A handoff lease plus the instance's one slot, waited for as long as the
    // context allows (its error when it ends first). The slot is freed, then
    // the operation ends, when the handle goes away.
    Result<handoffOperation> begin(const Context& ctx);
    // Asks the service for the challenge of the control request and journals
    // it; the journal record.
    Result<protocol::Object> prepareControl(const Context& ctx, const nativeIdentityLease& lease,
                                            const protocol::Value& request);
    // Signs the journalled challenge once (controller key, and the new
    // device's key when given), journals the commit, then sends it; a
    // journalled commit is only asked about. The checked receipt.
    Result<protocol::Value> executeControl(const Context& ctx, const nativeIdentityLease& lease,
                                           const protocol::Value& request, const identityformat::PrivateKey* controller,
                                           const identityformat::PrivateKey* newDevice);

    // Moving an identity to a new device (device/device_handoff*.cpp). The
    // methods taking a choice scope run only with the person's choice, made
    // on that scope; every method holds the slot for its whole run.
    //
    // The value when it is a device offer packet for this endpoint.
    Result<protocol::Value> offer(const protocol::Value& packet) const;
    // The value when it is a device approval packet for this endpoint.
    Result<protocol::Value> approval(const protocol::Value& packet) const;
    // On the new device: a fresh device key and the offer asking for it (the
    // open offer again for the same subject and scopes).
    Result<protocol::Value> OfferReviewed(const Context& ctx, std::string_view subject,
                                          const std::optional<ChoiceScope>& scope);
    // On a controlling device: the offer preview and the lease's scope.
    Result<std::pair<protocol::Value, ChoiceScope>> PreviewOffer(const Context& ctx, std::string_view text);
    // On a controlling device: the approval packet, signed once.
    Result<protocol::Value> ApproveReviewed(const Context& ctx, std::string_view text,
                                            const std::optional<ChoiceScope>& scope);
    // On the new device: the approval preview and the lease's scope.
    Result<std::pair<protocol::Value, ChoiceScope>> PreviewApproval(const Context& ctx, std::string_view text);
    // On the new device: proves possession, commits, and activates locally.
    Result<protocol::Value> AcceptReviewed(const Context& ctx, std::string_view text,
                                           const std::optional<ChoiceScope>& scope);
    // Settles a handoff by its status; never sends a commit.
    Result<protocol::Value> Reconcile(const Context& ctx, std::string_view operationId);
    // Withdraws the handoff: the journalled commit to the service, or locally.
    Result<protocol::Value> Cancel(const Context& ctx, std::string_view operationId);
    // The latest offer of this device and its state; null without one.
    Result<protocol::Value> Pending(const Context& ctx);

private:
    struct handoffLocal;
    Result<handoffLocal> local(const Context& ctx, const nativeIdentityLease& lease, const protocol::Value& approval);
    Result<protocol::Value> inspect(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& approval);
    Result<protocol::Value> finish(const Context& caller, const Context& ctx, const nativeIdentityLease& lease,
                                   const protocol::Value& receipt, const protocol::Object& record);
    Result<protocol::Value> reconcile(const Context& caller, const Context& ctx, const nativeIdentityLease& lease,
                                      std::string_view operationId, bool retry);

    friend struct handoffOperation;
    Runtime* const runtime_;
    std::timed_mutex serial_;
};

// What a reviewed connect carries out: the exact connection to approve.
struct ConnectionSettingsPlan {
    std::string NimbraID;
    std::string Endpoint;
    std::string DeviceID;
    int64_t Revision = 0;
    std::string SelectionDigest;
    std::string DeviceKeyID;
    std::optional<int64_t> ControlEpoch;
    std::string ControlVerification;
    std::vector<std::string> Scopes;
    bool FirstUse = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &ConnectionSettingsPlan::NimbraID),
        protocol::field("endpoint", &ConnectionSettingsPlan::Endpoint),
        protocol::field("deviceId", &ConnectionSettingsPlan::DeviceID),
        protocol::field("revision", &ConnectionSettingsPlan::Revision),
        protocol::field("selectionDigest", &ConnectionSettingsPlan::SelectionDigest),
        protocol::field("deviceKeyId", &ConnectionSettingsPlan::DeviceKeyID),
        protocol::field("controlEpoch", &ConnectionSettingsPlan::ControlEpoch, protocol::kNullable),
        protocol::field("controlVerification", &ConnectionSettingsPlan::ControlVerification),
        protocol::field("scopes", &ConnectionSettingsPlan::Scopes),
        protocol::field("firstUse", &ConnectionSettingsPlan::FirstUse, protocol::kOmitEmpty),
    };
};

}  // namespace nimbra::native
