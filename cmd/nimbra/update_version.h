// Release versions of the installing commands and the self-update: the
// version rule, the comparison and the version of a release package.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "nativebridge/release.h"

namespace nimbra::cli {

// The three numbers of an update version, or native_update_version_invalid (409).
Result<nativebridge::ReleaseVersion> updateVersion(std::string_view text);

// -1, 0 or 1 (left older than, equal to, newer than right), or
// native_update_version_invalid (409) for either text.
Result<int> compareUpdateVersions(std::string_view left, std::string_view right);

// The release id of a release package, with the text that was read even when
// it breaks the version rule.
struct UpdatePackageVersion {
    std::string version;   // the manifest's releaseId as read; empty when nothing was read
    Result<void> status;   // the failure, if any
};

// Reads releaseId from the release manifest in directory (at most 1 MiB is
// read). A read failure, a missing manifest included, comes back as it is
// with an empty text; a larger or undecodable manifest fails with
// native_update_version_invalid; so does an id that breaks the version rule,
// returned together with the id.
UpdatePackageVersion updatePackageVersion(const std::string& directory);

}  // namespace nimbra::cli
