// What of one recorded work session may leave the machine under an upload
// privacy level (the work upload document), and its bounding to the size of
// one work copy. Pure: no store, no clock, no network.
#pragma once

#include <cstddef>
#include <string_view>

#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// Largest encoded work data that bounding aims for, in bytes.
inline constexpr std::size_t kWorkProjectionLimit = 524'288;

// The work upload document {data, omittedDataTypes, uploadStarted false} of a
// work record {work, environments, observations}. Fails with
// local_work_upload_source_required (409) when work is no object (at every
// level) and with local_work_credentials_excluded (409) when the data holds a
// credential: such data is refused, never redacted.
Result<protocol::Value> ProjectWorkForUpload(const UploadPrivacySettings& settings, const protocol::Value& record);

// Shrinks projected data in place towards kWorkProjectionLimit bytes of
// localdata::Encode text: more than 1000 environments are emptied, detailed
// data keeps its newest 2000 observations, then while over the limit the
// summary goes, the environments go, and the newest observations that fit are
// kept. Detailed data gets a coverage member describing the result. Fails only
// when the data cannot be encoded; the result may still be over the limit.
// encodes, when given, counts the measurements.
Result<void> boundWorkProjection(protocol::Value& data, int* encodes = nullptr);

// The stored form of a work document: the data bounded, then its
// localdata::Encode text; a text over kWorkProjectionLimit bytes fails with
// local_work_projection_too_large (409).
Result<std::string> boundWorkDocument(protocol::Value data, int* encodes = nullptr);

// The environment record reduced to {facts, id, version, observedAt}.
protocol::Value uploadEnvironmentVersions(const protocol::Value& record);
// A non-empty identifier of at most 128 UTF-16 code units: letters, digits
// and "_.:+-", at most one "/", no drive-letter path.
bool uploadTechnicalID(std::string_view text);
// The value when it is a list, else an empty list.
protocol::Value uploadRows(const protocol::Value* value);

}  // namespace nimbra::native
