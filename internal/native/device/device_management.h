// Device management: the devices that control the local identity on the
// configured service, the revocation of one of them (prepared, confirmed by
// the person, settled by its receipt) and the stop of its local retrying.
// Keeps the record "identity-device-management:<endpoint>:<owner>" and the
// identity-operation journal of each revocation.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The meaning the device list states for itself.
inline constexpr std::string_view kDeviceIdentityMeaning =
    "device-control-only; no-professional-qualification-or-data-recovery";
// At most this many previews and preparations are held at once.
inline constexpr std::size_t kDevicePreviewCapacity = 32;
// Closed operations kept in a record's history.
inline constexpr std::size_t kDeviceHistoryLimit = 50;

// The key of the device-management record of the lease's endpoint and owner.
std::string deviceManagementKey(const nativeIdentityLease& lease);

// The eleven-member status view of an operation object.
protocol::Value deviceOperationView(const protocol::Value& operation);

// Whether a receipt state closes an operation ("committed", "canceled", "expired").
bool deviceFinalState(std::string_view state);

// One per full tool server. Thread-safe: mu_ guards the previews, the
// reservations and each preview's state, and is never held across a request,
// a signature or a store access; records and journals change only through
// conditional updates inside the store's exclusive lock.
class NativeDeviceManagement {
public:
    explicit NativeDeviceManagement(Runtime* runtime) : runtime_(runtime) {}
    NativeDeviceManagement(const NativeDeviceManagement&) = delete;
    NativeDeviceManagement& operator=(const NativeDeviceManagement&) = delete;

    // The device list of the lease's identity, read and verified through the
    // lease; the lease's and the control read's failures unchanged.
    Result<protocol::Value> current(const Context& ctx, const nativeIdentityLease& lease);
    // The read actions "current", "list", "pending" and "reconcile" (which may
    // record a receipt locally and ask the service for it). Fails with
    // device_management_native_input_invalid for an unknown action or a
    // reconcile without a UUID, device_management_operation_unavailable for an
    // operation neither active nor in history.
    Result<protocol::Value> Read(const Context& ctx, std::string_view action, std::string_view operationId);
    // The receipt result of a recorded operation: asks the service only when a
    // commit was journalled.
    Result<protocol::Value> receipt(const Context& ctx, const nativeIdentityLease& lease,
                                    const protocol::Value& operation);
    // Checks a receipt and records it in the journal, then the record (closing
    // the operation on a final state); the receipt result.
    Result<protocol::Value> recordReceipt(const Context& ctx, const nativeIdentityLease& lease,
                                          const protocol::Value& operation, const protocol::Value& receipt);
    // Forgets the previews of a closed operation that are not running.
    void release(std::string_view operationId);

    // Prepares the revocation of a device: registers an unsigned challenge,
    // journals it and keeps a preview for at most 180 s. Signs nothing.
    Result<protocol::Value> PrepareRevoke(const Context& ctx, std::string_view deviceId);
    // A copy of a live preview's object for the person's review.
    Result<protocol::Value> Preview(const Context& ctx, std::string_view previewId);
    // After the person's choice under scope: signs the registered challenge
    // once and commits it (or re-sends a saved commit the service still holds
    // as requested), and records the receipt. Exactly one confirmation of a
    // preview proceeds; the others get the not-prepared answer.
    Result<protocol::Value> ConfirmReviewed(const Context& ctx, std::string_view previewId, const ChoiceScope* scope);
    // After the person's choice under scope: stops local retrying of the
    // active operation; closes it as "stopped-local" when nothing was
    // committed, else keeps it active and stopped for reconciliation.
    Result<protocol::Value> StopRetryReviewed(const Context& ctx, std::string_view operationId,
                                              const ChoiceScope* scope);

    // Reservations plus prepared (unlapsed) and running previews; 1 while mu_
    // is held elsewhere. Never blocks.
    int64_t pendingInteractions();

private:
    friend struct deviceManagementTestAccess;
    struct devicePreview {
        nativeIdentityLease lease;
        protocol::Value original;  // the preview object
        int64_t expiresAt = 0;     // Unix milliseconds
        std::string state;         // prepared, running, completed, original-operation-needs-reconciliation
    };

    Result<protocol::Value> prepare(const Context& ctx, const nativeIdentityLease& lease, std::string_view deviceId);
    Result<protocol::Value> confirmRunning(const Context& ctx, const nativeIdentityLease& lease,
                                           const protocol::Value& preview);
    int64_t nowMillis() const;
    void pruneLocked(const nativeIdentityLease& lease, int64_t nowMs);

    Runtime* const runtime_;
    std::mutex mu_;
    std::map<std::string, devicePreview> previews_;
    std::size_t reserved_ = 0;
};

}  // namespace nimbra::native
