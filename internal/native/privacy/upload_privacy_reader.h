// The reader of one identity's saved upload privacy choice: the identity
// document, the local state document and the separate settings file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// The separate settings file of identities other than the directory's own.
inline constexpr std::string_view kUploadPrivacyFile = "nimbra-upload-privacy.json";

// What one read of the identity document, the local state document and the
// separate settings file yields for one identity.
struct UploadPrivacyMaterial {
    std::optional<protocol::Object> identity;
    std::optional<protocol::Object> state;
    protocol::Object separate;  // {version 1, identities {...}}
    UploadPrivacySettings settings;
};

// Reads the three documents and the settings of owner (empty: the
// directory's own identity). Runs inside Store::With. A damaged separate file
// fails with local_upload_privacy_file_invalid (409) whichever identity is
// asked for; oversized files and files with trailing data fail with
// native_record_invalid (409).
Result<UploadPrivacyMaterial> uploadPrivacyWithin(const std::string& directory, std::string_view owner);

// Whether owner is the directory's own identity (so too an empty owner), whose
// choice lives in the local state document.
bool uploadPrivacyOwnIdentity(const UploadPrivacyMaterial& material, std::string_view owner);

}  // namespace nimbra::native
