// Verified private release copies: installing a release package into the
// client root's `releases`, and the small path, executable and host checks of
// the installation fronts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_tree.h"
#include "protocol/json.h"

namespace nimbra::native {

// The platform a release was built for.
struct ReleaseTarget {
    std::string os;
    std::string arch;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("os", &ReleaseTarget::os),
        protocol::field("arch", &ReleaseTarget::arch),
    };
};

// The members of the release manifest that installation reads.
struct ReleasePackageManifest {
    std::string releaseId;
    std::optional<ReleaseTarget> target;
    std::map<std::string, std::string> artifacts;  // relative path -> lower-case hex SHA-256
    static constexpr auto jsonFields = std::tuple{
        protocol::field("releaseId", &ReleasePackageManifest::releaseId),
        protocol::field("target", &ReleasePackageManifest::target),
        protocol::field("artifacts", &ReleasePackageManifest::artifacts),
    };
};

// The only platform releases are installed for.
inline constexpr std::string_view kReleaseTargetOS = "linux";
inline constexpr std::string_view kReleaseTargetArch = "amd64";

// One installed or reused release copy.
struct NativeRelease {
    std::string directory;   // absolute
    std::string executable;  // absolute, inside directory
    std::string releaseId;
    std::string targetOS;
    std::string targetArch;
    bool reused = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("directory", &NativeRelease::directory),
        protocol::field("executable", &NativeRelease::executable),
        protocol::field("releaseId", &NativeRelease::releaseId),
        protocol::field("targetOS", &NativeRelease::targetOS),
        protocol::field("targetArch", &NativeRelease::targetArch),
        protocol::field("reused", &NativeRelease::reused),
    };
    bool operator==(const NativeRelease&) const = default;
};

// Makes a private verified copy "release-<uuid>" (mode 0700) of the release
// package source in releasesRoot, with the node dependencies it needs, or
// takes a recorded copy of the very same release (preferred first, see
// findReusableNativeRelease). Paths must be absolute and neither of
// releasesRoot and dataDirectory may lie inside the other, nor releasesRoot
// inside source (setup_path_invalid). The manifest must name a release id, the
// linux/amd64 target and at least one artifact
// (setup_package_platform_mismatch, checked before any file is hashed); every
// artifact is verified against the source and again against the copy. A
// failure after the copy began leaves the partial directory, which no record
// names.
Result<NativeRelease> installNativeRelease(const Context& ctx, const std::string& source,
                                           const std::string& releasesRoot, const std::string& dataDirectory,
                                           const std::string& preferred);

// Every artifact of a manifest, checked against directory: a path that is
// empty, absolute or leaves the directory, or that is not a regular file
// (links not followed), fails with setup_package_invalid; a content whose
// lower-case hex SHA-256 is not exactly the listed text with
// setup_package_integrity. A missing file gives the not-exist failure.
// digests, when given, supplies digests already taken of the directory's files
// and keeps the new ones.
Result<void> installationValidateReleaseArtifacts(const Context& ctx, const std::string& directory,
                                                  const std::map<std::string, std::string>& artifacts,
                                                  HostDigestCache* digests = nullptr);

// child is parent or lies below it, judged lexically after cleaning both.
bool installationPathInside(const std::string& parent, const std::string& child);

// path is absolute (setup_path_invalid), exists (the file system's failure)
// and is a regular file after following links (setup_host_executable_invalid).
Result<void> installationExecutable(const std::string& path);

// The hosts whose markers the environment carries, in the fixed host order.
std::vector<std::string> DetectCurrentNativeHost(const std::map<std::string, std::string>& environment);

}  // namespace nimbra::native
