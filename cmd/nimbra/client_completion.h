// The installing commands' release preference and completion: the newer
// release the native service already selected or runs, and after the apply
// the release pointer, the service's adoption, the connection and the receipt.
#pragma once

#include <optional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/privacy/upload_privacy.h"
#include "protocol/json.h"

namespace nimbra::cli {

// The package directory to install from: packageDirectory, or the directory
// of a newer release that the pointer names or the running service runs.
// Failures: native_update_version_invalid, native_release_pointer_unavailable
// (409) and those of reading the pointer, the status and the release files.
Result<std::string> preferSelectedRelease(const Context& ctx, const std::string& packageDirectory);

// The first upload privacy level of an identity the installation creates,
// checked against the default settings: an empty level fails with
// upload_privacy_level_invalid (400), an unknown one with the 409 of
// SelectUploadPrivacy. Returns the selection itself (level only).
Result<native::UploadPrivacySelection> installationUploadPrivacy(const std::string& level);

// Completes an apply: selects the installed release, lets a running service
// adopt it and, with connect, starts and connects the service for
// configurationPath; then prints the receipt (command is the first word). A
// later failure never hides an earlier one; the apply's failure comes first.
Result<void> completeManagedInstallation(const Context& ctx, const std::string& command,
                                         std::optional<protocol::OrderedObject> result,
                                         std::optional<fault::Error> failure, bool connect,
                                         const std::string& configurationPath);

}  // namespace nimbra::cli
