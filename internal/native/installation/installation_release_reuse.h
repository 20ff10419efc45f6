// Release reuse: finding a recorded release copy that holds exactly what a
// fresh copy of a release package would hold.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/host/host_tree.h"

namespace nimbra::native {

// One path of the tree a fresh release copy would hold.
struct releaseTreeEntry {
    std::string source;     // the file it is copied from; empty for directories
    bool directory = false;
    mode_t executable = 0;  // a file's owner-execute bit (0100), nothing else
};

// Cleaned relative path ("." for the release directory) -> entry.
using releaseTree = std::map<std::string, releaseTreeEntry>;
// File path -> 32-byte SHA-256; one per search.
using releaseDigestCache = HostDigestCache;

// The release directory named by an installation record in `hosts` beside
// releasesRoot that holds exactly what a fresh copy of source would hold, or
// nothing. Only records of version 1 whose release directory lies directly in
// releasesRoot under the name "release-<uuid>" count; preferred is tried
// first, then source itself when it lies directly in releasesRoot, then the
// others in byte order. A candidate whose test fails is skipped; failures of
// the expected tree and a cancelled context are returned. Reads only.
Result<std::optional<std::string>> findReusableNativeRelease(const Context& ctx, const std::string& source,
                                                             const std::string& releasesRoot,
                                                             const std::string& preferred);
// The same search with digests taken earlier in the same installation; the
// digests of the files it hashes are added.
Result<std::optional<std::string>> findReusableNativeRelease(const Context& ctx, const std::string& source,
                                                             const std::string& releasesRoot,
                                                             const std::string& preferred, releaseDigestCache& cache);

// What a fresh copy of source with its captured node dependencies would hold,
// packaging metadata left out.
Result<releaseTree> releaseExpectedTree(const Context& ctx, const std::string& source);

// Whether candidate holds exactly the expected paths with the same kinds,
// owner-execute bits and contents (packaging metadata aside). Walk and read
// failures are returned. cache holds the digests of source and candidate
// files alike.
Result<bool> releaseTreeMatches(const Context& ctx, const std::string& candidate, const releaseTree& expected,
                                releaseDigestCache& cache);

// The 32-byte SHA-256 of a file's content.
Result<std::string> releaseDigest(const std::string& path);

// Whether the runtime members of the two directories' package.json
// (version, type, license, dependencies, optionalDependencies, engines and
// exports without "./package.json") are equal. A missing package.json fails
// with setup_package_invalid.
Result<bool> releaseRuntimePackageMatches(const std::string& left, const std::string& right);

// "package.json", "package-lock.json", "node_modules/.package-lock.json" and
// "node_modules/.bin" (with everything below it), compared after cleaning.
bool releasePackagingMetadata(const std::string& rel);

}  // namespace nimbra::native
