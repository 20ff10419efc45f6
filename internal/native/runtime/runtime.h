// The connected side of one profile: the connection to the service and the
// long-lived components acting for the person, and the gate every remote call
// passes through (the person's connection choice, a reviewed connect in
// progress, and the generation of the connection choice).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/config/config.h"
#include "native/connection/connection.h"
#include "native/runtime/runtime_components.h"
#include "native/runtime/runtime_identity_lease.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

struct RuntimeStatusOptions {
    bool RestoreSelected = false;  // first re-establish a saved, enabled connection
    bool SkipAccount = false;      // do not ask for the official account link
};

// One unit of remote or state-changing work: its context ends when the
// caller's does, when the runtime's lifecycle rotates or closes, and when the
// operation is released (at the latest when it goes away).
class runtimeOperation {
public:
    runtimeOperation(runtimeOperation&& other) noexcept;
    runtimeOperation& operator=(runtimeOperation&&) = delete;
    runtimeOperation(const runtimeOperation&) = delete;
    ~runtimeOperation() { release(); }

    const Context& context() const { return *ctx_; }
    // The runtime's generation when the operation opened.
    uint64_t generation() const { return generation_; }
    // Unties the operation from the lifecycle, then cancels its context. Once.
    void release();

private:
    friend class Runtime;
    runtimeOperation(Context ctx, Context lifecycle, uint64_t callback, uint64_t generation)
        : ctx_(std::move(ctx)), lifecycle_(std::move(lifecycle)), callback_(callback), generation_(generation) {}

    std::optional<Context> ctx_;
    std::optional<Context> lifecycle_;
    uint64_t callback_ = 0;
    uint64_t generation_ = 0;
};

// An open identity lease and the operation it belongs to; the operation ends
// (its context cancelled) when the handle goes away or is released.
struct identityLeaseHandle {
    runtimeOperation operation;
    nativeIdentityLease lease;
};

// A handoff lease holding the slot of a NativeDeviceHandoff: the slot is
// freed first, then the operation ends.
struct handoffOperation {
    runtimeOperation operation;
    nativeIdentityLease lease;
    std::unique_lock<std::timed_mutex> slot;
};

class Runtime {
public:
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const Store& store() const { return store_; }
    // The configuration the runtime was built from (a copy).
    const Configuration& config() const { return config_; }
    Connection& connection() const { return *connection_; }
    NativeNavigation& navigation() const { return *navigation_; }
    NativeDeviceHandoff& deviceHandoff() const { return *deviceHandoff_; }

    // Opens an operation. Fails with native_runtime_closed (409) when closed;
    // an ordinary operation (one that needs the person's connection in force,
    // such as every authenticated call) also with
    // native_connection_choice_required (409) while the person has stopped the
    // connection and with native_connection_in_progress (409) while a reviewed
    // connect runs.
    Result<runtimeOperation> operation(const Context& ctx, bool ordinary);
    // Fails with native_runtime_closed (409) when closed and with
    // native_connection_selection_changed (409) when the generation moved.
    Result<void> checkOperation(uint64_t generation);
    // Ends the current lifecycle and starts the next one, raising the
    // generation; the caller holds mu. Returns the ended lifecycle, which the
    // caller cancels once it has released mu: cancelling runs the callbacks of
    // every running operation, and those must be free to take mu.
    [[nodiscard]] Context rotateLocked();
    // Lifts a stop whose selection record has since been replaced (its
    // fingerprint differs from the one the stop wrote).
    void syncStopped(const connectionSelection& selection);
    // Whether a stop waits for the selection to move, so that a call must read
    // the selection before it asks for its operation.
    bool stopAwaitsSelection();

    // Re-establishes the saved connection: the connection's snapshot, or the
    // connection's failure, or the gate's refusal.
    Result<ConnectionSnapshot> Restore(const Context& ctx);
    // One request to the service: its answer object, or a failure. An
    // authenticated call is refused while stopped or connecting; an answer
    // that arrives after the runtime closed or the generation moved is dropped
    // (droppedAnswer: the outcome stays unknown when the request was sent).
    Result<protocol::Value> Call(const Context& ctx, std::string_view path, const std::optional<protocol::Value>& input,
                                 ConnectionCallOptions options = {});
    // The receipt status of an earlier operation; runs while stopped or
    // connecting, and fails with receipt_status_authority_changed (409) when
    // the runtime closed or rotated meanwhile.
    Result<protocol::Value> QueryReceipt(const Context& ctx, const ReceiptOperation& operation);
    // The current self-declared display names of up to 20 identity numbers:
    // {"items": one row per number, repeats dropped, in the order asked}.
    // Reads under an identity lease with a live session (for an empty list a
    // lease without one, taken all the same), at most four at a time; a row's
    // failure is in its "error". Fails with profile_names_input_invalid (400)
    // and the lease's failures.
    Result<protocol::Value> ReadProfileNames(const Context& ctx, const std::vector<std::string>& subjects);

    // Obtains the service's consent for the exact payload of one reviewed
    // request: {"consentId", "payloadJson", "requestId", "state":"active"}.
    // With the scope of the person's choice it may sign, journal and submit a
    // new intent; without one it only settles a request whose record holds
    // this very input (native_authorization_choice_required, 403, otherwise).
    Result<protocol::Value> AuthorizeReviewed(const Context& ctx, const protocol::Value& input,
                                              const std::optional<ChoiceScope>& expected);
    // Whether the input normalises and the record of its request holds it.
    Result<bool> AuthorizationExists(const Context& ctx, const protocol::Value& input);
    // The record AuthorizeReviewed keeps of the input's request ({input,
    // prepared, state}), or nothing when there is none or it holds another
    // input; native_authorization_input_invalid for an input that does not
    // normalise.
    Result<std::optional<protocol::Value>> SavedAuthorization(const Context& ctx, const protocol::Value& input);

    // Opens an identity lease. With session, the operation is an ordinary one
    // and needs a live session (made by the handshake when there is none);
    // without it the lease stands on the selection alone. Fails with the
    // operation's refusals, the restore's and the connection lease's
    // failures, and device_management_identity_required (409) when the
    // selection's active binding is not the choice scope's identity and device.
    Result<identityLeaseHandle> identityLease(const Context& ctx, bool session);

    // The status object of the runtime (see the runtime tools). Fails with
    // native_connection_selection_changed (409) when the connection choice
    // changed while it was read and with native_runtime_closed (409).
    Result<protocol::Value> Status(const Context& ctx, RuntimeStatusOptions options);

    // Keeps a live connection, restores an enabled saved one, or prepares and
    // carries out a reviewed connect.
    Result<ConnectionSnapshot> ConnectService(const Context& ctx);
    // The plan of a reviewed connect.
    Result<ConnectionSettingsPlan> PrepareConnect(const Context& ctx);
    // Carries out exactly the plan the person approved under scope.
    Result<ConnectionSnapshot> ConnectReviewed(const Context& ctx, const ChoiceScope& scope,
                                               const ConnectionSettingsPlan& plan);
    // Stops the connection and its automatic reconnection (writing the
    // selection record with the permission disabled); does not revoke the
    // device on the service. Answers {"connected":false,"remoteBindingRevoked":false}.
    Result<protocol::Value> Disconnect(const Context& ctx);
    // An identity lease that needs neither a session nor an active identity;
    // opened while stopped or connecting, refused only when closed.
    Result<identityLeaseHandle> handoffLease(const Context& ctx);
    // Switches the selection to a newly authorised identity and device under
    // connectMu: verify runs inside the same write, then the record is
    // written with the permission disabled and the runtime stops (rotated,
    // private sync paused, session dropped). The new scope.
    Result<ChoiceScope> activateHandoff(const Context& ctx, const nativeIdentityLease& lease,
                                        const protocol::Value& active,
                                        const std::function<Result<void>(const std::string& directory)>& verify);
    // The plan of a first use: the selection has no active identity.
    Result<ConnectionSettingsPlan> prepareFirstConnect(const Context& ctx, const connectionLease& lease);
    // Registers the identity's first device and activates it; the new scope.
    Result<ChoiceScope> firstConnectReviewed(const Context& ctx, const ChoiceScope& scope,
                                             const ConnectionSettingsPlan& plan);
    // Network discovery of the configured service: discoverWith reading each
    // document with the public fetch (64 KiB, 5 s).
    Result<protocol::Value> Discover(const Context& ctx);
    // Network discovery with the given reader of absolute URLs: with root pins
    // the signed keyring is verified, recorded and installed (the runtime
    // rotates, the connection drops its session), then the signed manifest is
    // checked against the keys trusted now. Never connects.
    Result<protocol::Value> discoverWith(const Context& ctx,
                                         const std::function<Result<std::string>(const Context&, const std::string&)>& fetch);
    // {"state": "linked" | "unlinked" | "unavailable"} of the official account; never fails.
    protocol::Value officialAccountStatus(const Context& ctx);

    // Closes the runtime, then (outside mu) the components made with it in the
    // order they were made, the attached notification component, the attached
    // components in the order they were attached, help and the connection. A
    // second call changes no state but closes the components again.
    void Close();
    bool closed() const;

    // Attaches the host reminder component once. Fails with
    // native_runtime_closed, notification_runtime_configuration_invalid (no
    // adapter) and notification_runtime_already_attached (all 409).
    Result<void> AttachNotifications(std::shared_ptr<RuntimeNotificationDisabler> adapter);
    // Detaches adapter when it is still the attached one.
    void detachNotifications(const RuntimeNotificationDisabler* adapter);
    // Asks the attached reminder component, if any, to turn reminders off.
    Result<void> disableNotifications(const Context& ctx);

    // The component made with the runtime under key; null when it was made
    // without one. The family that owns key knows its type.
    RuntimeComponent* component(const RuntimeComponentKey& key) const;
    // The component attached under key: the existing one, or the one make
    // returns (make runs under mu, so it must not call back into the runtime).
    std::shared_ptr<RuntimeComponent> attach(const RuntimeComponentKey& key,
                                             const std::function<std::shared_ptr<RuntimeComponent>(Runtime*)>& make);
    // Forgets component when it is still the one attached under key.
    void detach(const RuntimeComponentKey& key, const RuntimeComponent* component);
    // The runtime's help component, replacing a closed one by a new one.
    std::shared_ptr<NativeHelp> help();

    // Host session notices in flight (kept by the host session transport).
    std::atomic<int64_t>& hostNotices() { return hostNotices_; }

private:
    friend Result<std::shared_ptr<Runtime>> newRuntimeWith(Store store, Configuration configuration,
                                                           std::shared_ptr<Connection> connection,
                                                           const std::vector<RuntimeComponentMaker>& makers);
    friend struct runtimeTestAccess;
    Runtime(Store store, Configuration configuration, std::shared_ptr<Connection> connection,
            const std::vector<RuntimeComponentMaker>& makers);

    const Store store_;
    const Configuration config_;
    const std::shared_ptr<Connection> connection_;

    // Taken before mu, never while mu is held: connectMu_ for the whole of a
    // reviewed connect or a device-handoff activation, discoveryMu_ for the
    // whole of a network discovery.
    std::mutex connectMu_;
    std::mutex discoveryMu_;

    mutable std::mutex mu_;  // guards the members up to nativeHelp_
    bool connecting_ = false;
    bool closed_ = false;
    bool stopped_ = false;
    std::string stopFingerprint_;
    uint64_t generation_ = 0;
    Context lifecycle_;
    std::shared_ptr<RuntimeNotificationDisabler> notifications_;
    std::vector<std::pair<const RuntimeComponentKey*, std::shared_ptr<RuntimeComponent>>> attached_;
    std::shared_ptr<NativeHelp> nativeHelp_;

    // Set at creation, never replaced.
    std::vector<std::pair<const RuntimeComponentKey*, std::unique_ptr<RuntimeComponent>>> made_;
    std::unique_ptr<NativeNavigation> navigation_;
    std::unique_ptr<NativeDeviceHandoff> deviceHandoff_;

    std::atomic<int64_t> hostNotices_{0};
};

// A new runtime on a given connection, with the components makers make, in
// their order (each key once). Starts nothing. The server assembly
// (native/server/runtime_assembly.h) passes the families' makers.
Result<std::shared_ptr<Runtime>> newRuntimeWith(Store store, Configuration configuration,
                                                std::shared_ptr<Connection> connection,
                                                const std::vector<RuntimeComponentMaker>& makers);

// The code under which tool families report a remote failure: the chain's
// first code, native_connection_unavailable in place of internal_error.
std::string runtimeErrorCode(const fault::Error& error);

// The host notices in flight of a runtime; 0 without one. Takes no lock.
int64_t PendingHostNotifications(Runtime* runtime);

// Whether a stored value counts as set: nothing and false are not; a number
// is set when it parses and is not zero; a text when not empty; objects and
// lists always.
bool runtimeTruthy(const protocol::Value* value);

// The host name of the official service, fixed when the program is built
// (NIMBRA_OFFICIAL_SERVICE_HOST); its endpoint is "https://" and the host.
extern const std::string_view kOfficialServiceHost;

// Whether endpoint is the official service: https, the official service host
// (letter case aside), no port but 443, nothing after the host.
bool isOfficialNativeAuthority(std::string_view endpoint);

// Adds access, and for the official service officialAccount and
// accountAccess, to a status object; account may be absent.
void projectNativeAccess(protocol::Value& status, const protocol::Value* account);

}  // namespace nimbra::native
