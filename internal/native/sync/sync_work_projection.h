// What of one locally recorded work session may leave the machine under an
// upload privacy setting, and in which form. Pure: no store, clock or network.
#pragma once

#include <string_view>

#include "fault/fault.h"
#include "native/upload/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// The work upload document {data, omittedDataTypes, uploadStarted false} of a
// work record {work, environments, observations} as the work reader returns
// it: data null at "local-only", the overview members at
// "history-overview", with summary and observations at the detailed levels.
// Fails with local_work_upload_source_required (409) without a work object and
// local_work_credentials_excluded (409) when the data carries a credential.
Result<protocol::Value> ProjectWorkForUpload(const UploadPrivacySettings& settings, const protocol::Value& record);

// One environment record reduced to its technical version facts, with its id,
// version and observedAt.
protocol::Value uploadEnvironmentVersions(const protocol::Value& record);

// Whether text is a technical identifier: 1 to 128 UTF-16 code units of
// letters, digits and "_.:+-", at most one "/", no drive-letter path.
bool uploadTechnicalID(std::string_view text);

}  // namespace nimbra::native
