// Release selection: the release pointer "desired-release.json" of the service
// directory, release ids, the executable to start, the switch state reported
// with the status, and the update lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/bridge.h"
#include "nativebridge/ipc_unix.h"
#include "nativebridge/lifecycle.h"

namespace nimbra::nativebridge {

inline constexpr std::string_view kReleaseVersionFile = "native-v2.json";

// The release pointer.
struct DesiredRelease {
    std::string executable;  // absolute, cleaned
    std::string releaseId;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("executable", &DesiredRelease::executable),
        protocol::field("releaseId", &DesiredRelease::releaseId),
    };
    bool operator==(const DesiredRelease&) const = default;
};

struct ReleaseSelection {
    DesiredRelease pointer;  // the pointer now in force
    bool changed = false;    // this call wrote it
};

// The releaseId member of the release version file in a directory. A read
// failure (a missing file included) is returned unchanged; a file over 1 MiB or
// one that does not decode as an object fails with native_update_version_invalid.
// The id's form is not checked here.
Result<std::string> readReleaseVersionFile(const std::string& directory);
// The release id of an executable's release version file, or empty.
std::string releaseID(const std::string& executable);

// The code of a release id that breaks the version rule, as the service reports it.
inline constexpr std::string_view kReleaseVersionInvalid = "native_release_version_invalid";

// Major, minor and patch of a release id.
using ReleaseVersion = std::array<std::uint32_t, 3>;

// The numbers of an id of exactly three parts separated by ".", each a
// decimal number from 0 to 4294967295 in canonical form (digits only, no
// leading zero but in "0"); anything else fails with invalidCode (409).
Result<ReleaseVersion> parseReleaseID(std::string_view id, std::string_view invalidCode = kReleaseVersionInvalid);

// -1, 0 or 1, comparing major, minor, then patch; invalidCode (409) for an id
// that breaks the rule of parseReleaseID (the left side is checked first).
Result<int> compareReleaseID(std::string_view left, std::string_view right,
                             std::string_view invalidCode = kReleaseVersionInvalid);
// Both paths name the same executable after lexical cleaning.
bool sameReleaseExecutable(const std::string& left, const std::string& right);

// The pointer's executable and release id. A missing file is returned as the
// read failure (recognisable with hasErrno ENOENT); an invalid pointer fails
// with native_release_pointer_invalid.
Result<DesiredRelease> GetDesiredRelease();
// The same, in the service directory already made and checked.
Result<DesiredRelease> GetDesiredRelease(const ServicePaths& dirs);
// Selects a release under "desired-release.lock". replace false: only a
// strictly newer release replaces the pointer; replace true: anything but the
// same release at the same path replaces it. Written atomically, mode 0600.
Result<ReleaseSelection> SelectDesiredRelease(const std::string& executable, bool replace);
// The executable to start: the fallback without a pointer, the pointer's
// executable when it is usable, else native_release_pointer_unavailable.
Result<std::string> selectedExecutable(const std::string& fallback);
// The Info with the release members filled from the pointer; never fails.
Info decorateRelease(const Info& info);

// One attempt at "update.lock"; native_update_in_progress when another holds it.
Result<FileLock> LockUpdate();
// Retries LockUpdate every 50 ms until it succeeds or ctx ends.
Result<FileLock> WaitUpdate(const Context& ctx);
// The same two in the service directory already made and checked.
Result<FileLock> LockUpdate(const ServicePaths& dirs);
Result<FileLock> WaitUpdate(const Context& ctx, const ServicePaths& dirs);

}  // namespace nimbra::nativebridge
