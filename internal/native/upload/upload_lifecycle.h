// What every step of private sync stands on: the upload scope (the data
// directory's identity scope, refused when a pass pinned another one) and the
// private sync lane of a runtime.
#pragma once

#include <optional>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime_components.h"
#include "native/store/store.h"
#include "native/upload/upload_settings.h"

namespace nimbra::native {

class Runtime;

// What an operation of private sync carries besides its context: the scope a
// pass pinned after reading it, and whether a wake-up of the scheduler is to
// be left out (the combined settings save wakes it once itself).
struct UploadMarkers {
    std::optional<ChoiceScope> scope;
    bool wake = false;
};

// The current ChoiceScope of the store's data directory, read under the read
// lock. A cancelled ctx fails with the cancellation error before the store is
// read; a pinned scope that differs from the current one in owner, endpoint,
// device or revision fails with native_connection_selection_changed (409).
Result<ChoiceScope> uploadChoiceScope(const Context& ctx, const Store& store, const UploadMarkers& markers = {});

// The held private sync lane; released when it goes away or by release().
class PrivateSyncLane {
public:
    PrivateSyncLane() = default;
    explicit PrivateSyncLane(PrivateSync* sync) : sync_(sync) {}
    PrivateSyncLane(PrivateSyncLane&& o) noexcept : sync_(o.sync_) { o.sync_ = nullptr; }
    PrivateSyncLane& operator=(PrivateSyncLane&&) = delete;
    PrivateSyncLane(const PrivateSyncLane&) = delete;
    ~PrivateSyncLane() { release(); }
    // Frees the lane once; later calls do nothing.
    void release();

private:
    PrivateSync* sync_ = nullptr;
};

// Takes the runtime's private sync lane: waits until it is free, or fails
// with the cancellation error when ctx is cancelled while waiting (holding
// nothing). Without a PrivateSync (null) nothing is waited for and the lane
// frees nothing. Not re-entrant.
Result<PrivateSyncLane> acquirePrivateSync(const Context& ctx, PrivateSync* sync);

// Asks the scheduler for a pass at once after a reviewed write: nothing when
// markers.wake (the caller wakes it once itself) or while the scheduler is not
// armed.
void wakePrivateSync(const UploadMarkers& markers, PrivateSync& sync);

// The reviewed upload privacy change of the runtime's data directory (see the
// store-level SetUploadPrivacyReviewed), then a wake-up of private sync after
// a success unless markers.wake.
Result<UploadPrivacyView> SetUploadPrivacyReviewed(const Context& ctx, Runtime& runtime,
                                                   const UploadPrivacySelection& selection,
                                                   const std::optional<ChoiceScope>& scope,
                                                   const UploadMarkers& markers = {});

}  // namespace nimbra::native
