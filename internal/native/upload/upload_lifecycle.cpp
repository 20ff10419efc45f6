// The upload scope and the private sync lane.
#include "native/upload/upload_lifecycle.h"

#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

Result<ChoiceScope> uploadChoiceScope(const Context& ctx, const Store& store, const UploadMarkers& markers) {
    if (ctx.cancelled()) return std::unexpected(contextError());
    auto current = TRY(choiceScope(ctx, store));
    if (markers.scope && *markers.scope != current) return fail("native_connection_selection_changed", 409);
    return current;
}

void PrivateSyncLane::release() {
    if (sync_ == nullptr) return;
    std::exchange(sync_, nullptr)->releaseLane();
}

Result<PrivateSyncLane> acquirePrivateSync(const Context& ctx, PrivateSync* sync) {
    if (sync == nullptr) return PrivateSyncLane();
    TRY(sync->takeLane(ctx));
    return PrivateSyncLane(sync);
}

void wakePrivateSync(const UploadMarkers& markers, PrivateSync& sync) {
    if (markers.wake || !sync.armed()) return;
    sync.Resume(std::chrono::milliseconds(0));
}

Result<UploadPrivacyView> SetUploadPrivacyReviewed(const Context& ctx, Runtime& runtime,
                                                   const UploadPrivacySelection& selection,
                                                   const std::optional<ChoiceScope>& scope,
                                                   const UploadMarkers& markers) {
    auto view = TRY(SetUploadPrivacyReviewed(ctx, runtime.store(), selection, scope));
    wakePrivateSync(markers, PrivateSync::of(runtime));
    return view;
}

}  // namespace nimbra::native
