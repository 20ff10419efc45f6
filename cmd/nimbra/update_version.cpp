// Release versions: one rule, shared with the service's release ids.
#include "cmd/nimbra/update_version.h"

namespace nimbra::cli {

namespace {
constexpr std::string_view kVersionInvalid = "native_update_version_invalid";
}  // namespace

Result<nativebridge::ReleaseVersion> updateVersion(std::string_view text) {
    return nativebridge::parseReleaseID(text, kVersionInvalid);
}

Result<int> compareUpdateVersions(std::string_view left, std::string_view right) {
    return nativebridge::compareReleaseID(left, right, kVersionInvalid);
}

UpdatePackageVersion updatePackageVersion(const std::string& directory) {
    auto id = nativebridge::readReleaseVersionFile(directory);
    if (!id) return {"", std::unexpected(id.error())};
    if (auto valid = updateVersion(*id); !valid) return {*id, std::unexpected(valid.error())};
    return {*id, {}};
}

}  // namespace nimbra::cli
