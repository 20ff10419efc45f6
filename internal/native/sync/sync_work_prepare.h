// The pieces of the preparation of a work upload job (WorkUpload::Prepare):
// the source token, the time comparisons and the by-reference form of
// material the service already holds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::native {

// "window-v1:<lastSequence>:<summaryRevision>:<environment version>:<privacy
// revision>" of a work view under the settings; missing numbers are 0.
std::string workUploadToken(const protocol::Value& work, const UploadPrivacySettings& settings);

// The instant of an RFC 3339 time text (fractional seconds optional, "Z" or a
// numeric offset); nothing for any other value.
std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> uploadTime(const protocol::Value* value);
// True when both parse and value is not earlier than cutoff.
bool uploadAfter(const protocol::Value* value, const protocol::Value* cutoff);

// The observation as it is uploaded: material the service already holds
// (a truthy details.managedSourceRef, a "nimbra:" locator, or external
// material under endpoint) goes with content null and details
// {managedSourceRef, bodyExcluded true}; anything else unchanged.
protocol::Value uploadManagedObservation(protocol::Value observation, std::string_view endpoint);

}  // namespace nimbra::native
