// Where each identity's upload privacy choice is kept (the local state
// document for the directory's own identity, nimbra-upload-privacy.json for
// others), and its reading and reviewed change under the store's lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/choice/choice_scope.h"
#include "native/store/store.h"
#include "native/privacy/upload_privacy.h"
#include "native/privacy/upload_privacy_reader.h"
#include "protocol/json.h"

namespace nimbra::native {

// The upload privacy view. The reviewed change answers it without
// initialized and recoveryRequired.
struct UploadPrivacyView {
    std::optional<std::string> nimbraId;  // null without an owner
    std::optional<bool> initialized;
    std::optional<bool> recoveryRequired;
    UploadPrivacySettings settings;
    std::vector<UploadPrivacyLevel> levels;
    std::vector<std::string> allowedDataTypes;
    bool uploadStarted = false;
    bool changesOnlineVisibility = false;
    bool localOnly = true;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &UploadPrivacyView::nimbraId, protocol::kNullable),
        protocol::field("initialized", &UploadPrivacyView::initialized),
        protocol::field("recoveryRequired", &UploadPrivacyView::recoveryRequired),
        protocol::field("settings", &UploadPrivacyView::settings),
        protocol::field("levels", &UploadPrivacyView::levels),
        protocol::field("allowedDataTypes", &UploadPrivacyView::allowedDataTypes),
        protocol::field("uploadStarted", &UploadPrivacyView::uploadStarted),
        protocol::field("changesOnlineVisibility", &UploadPrivacyView::changesOnlineVisibility),
        protocol::field("localOnly", &UploadPrivacyView::localOnly),
    };
};

struct UploadPrivacyReading {
    std::string owner;  // empty when the directory has no identity
    UploadPrivacySettings settings;
};

// The owner and the owner's settings, under the read lock; expected, when
// given, is checked first. An initialization or reset journal fails with
// local_work_identity_recovery_required (409).
Result<UploadPrivacyReading> ReadUploadPrivacy(const Context& ctx, const Store& store,
                                               const std::optional<ChoiceScope>& expected);

// The upload privacy view of the directory's owner.
Result<UploadPrivacyView> GetUploadPrivacy(const Context& ctx, const Store& store);

// Applies the selection for the scope's owner after the person accepted it,
// under the write lock, and returns the view (without initialized and
// recoveryRequired). The directory's own identity keeps its choice in the
// local state document, where a real change also appends an
// "upload_privacy.changed" audit event; other identities keep theirs in
// nimbra-upload-privacy.json. A selection that changes nothing writes only
// what needed normalising and records no event. Fails with
// native_connection_choice_required (409) without a scope owner, and with the
// scope and owner checks' and SelectUploadPrivacy's codes; nothing is written
// on failure. The caller wakes the private sync after a success.
Result<UploadPrivacyView> SetUploadPrivacyReviewed(const Context& ctx, const Store& store,
                                                   const UploadPrivacySelection& selection,
                                                   const std::optional<ChoiceScope>& scope);

}  // namespace nimbra::native
