// Where the service directory and its socket live, how both are checked before
// use, and listening on and dialling the socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "nativebridge/conn.h"
#include "nativebridge/sysutil.h"

namespace nimbra::nativebridge {

// The short socket directory under the temporary root is not the user's own.
inline constexpr std::string_view kSocketDirectoryNotPrivate = "native_service_socket_directory_not_private";

// A service directory that fails the rule of a private place.
inline constexpr std::string_view kServiceDirectoryNotPrivate = "native_service_directory_not_private";

// The home's locator cannot be read as one this system wrote (409).
inline constexpr std::string_view kServiceDirectoryLocatorInvalid = "native_service_directory_locator_invalid";

// The socket is served by a process of another user (dial refused it).
inline constexpr std::string_view kServicePeerRefused = "native_service_peer_refused";

// Unix socket paths must stay below this many bytes.
inline constexpr std::size_t kSocketPathLimit = 108;

struct ServicePaths {
    std::string directory;    // the private service directory (0700, ours)
    std::string socket;       // the socket path
    std::string pauseMarker;  // "paused" in the directory
    // A file of the service directory.
    std::string file(std::string_view name) const { return joinPath(directory, name); }
};

// The user's home directory: HOME when set, else the password database.
Result<std::string> userHomeDirectory();

// The user's cache directory: XDG_CACHE_HOME when set (it must be absolute),
// else ".cache" in the home directory.
Result<std::string> userCacheDirectory();

// The service directory is one per home, whatever environment a process was
// given: the one named by the locator, "service-directory" in the home's own
// ~/.cache/nimbra/native-service. The first process that needs it records there
// the directory its environment names (XDG_CACHE_HOME, else the home's cache,
// then "nimbra/native-service"); every later one takes the recorded one. A
// locator is read only from a real directory of this user (paths makes it
// 0700 first), and only as a regular file of this user naming one clean
// absolute path; another one is refused with
// kServiceDirectoryLocatorInvalid, whose reason names the file and the fix. A home whose cache cannot hold the locator (or is
// another user's) leaves the directory to the environment.

// The rule of a private place (privateplace::checkFoldersAbove) for a
// service directory, and the directory itself, when it exists, a directory of
// this user: fails with kServiceDirectoryNotPrivate (403), whose reason names
// the directory and ends with mend. A recorded directory that fails it is not
// used: the home's own one is (paths records it in the locator in its place),
// so another user who takes a recorded folder never blocks the person; a
// home's own one that fails it is refused, with the mend.
Result<void> checkServicePlace(const std::string& directory, std::string_view mend);

// The service directory's path, nothing created.
Result<std::string> serviceDirectory();

// Finds the service directory (recording it in the locator when none is),
// creates it (all parents, 0700), checks it with secureDirectory and computes
// the socket path with endpoint.
Result<ServicePaths> paths();

// The socket path of a service directory: "service.sock" in it when that is
// shorter than 108 bytes, else "service.sock" in a private short directory
// under the resolved temporary root, named from the user id and a digest of the
// resolved service directory. Fails when that path is too long as well, and
// with kSocketDirectoryNotPrivate (403), whose reason names the directory, when
// the short directory is a link or another user's.
Result<std::string> endpoint(const std::string& serviceDirectory);
// Same, with the temporary root given (tests).
Result<std::string> endpointUnder(const std::string& serviceDirectory, const std::string& temporaryRoot);

// Refuses anything but a real directory owned by the calling user; sets its
// mode to 0700 when it is another.
Result<void> secureDirectory(const std::string& directory);

// Passes a socket owned by the calling user; an inspection error (such as a
// missing file) is returned unchanged; anything else is refused.
Result<void> validateSocket(const std::string& path);

// Listens at path with mode 0600: a stale socket of ours is removed first; a
// missing one is fine; anything else at the path refuses the listen.
Result<UniqueFd> listen(const std::string& path);

// Passes a connected peer running as the same user as this process.
Result<void> checkPeer(int fd);

// Removes the socket only when validateSocket passes; errors are ignored.
void cleanupEndpoint(const std::string& path);

// Connects to the socket at path within timeout (and while ctx lasts), and
// passes the connection only when checkPeer does, before anything is written:
// else kServicePeerRefused (503), logged. A missing or unserved socket, or
// one another user serves, gives an error for which isUnavailable holds.
Result<std::unique_ptr<Connection>> dial(const Context& ctx, const std::string& path,
                                         std::chrono::milliseconds timeout);

// Nobody of this user serves the socket: the chain holds ENOENT, ECONNREFUSED
// or kServicePeerRefused.
bool isUnavailable(const fault::Error& e);
// The peer went away in the middle of an exchange: ECONNRESET or EPIPE.
bool handoverExitPlatformError(const fault::Error& e);

}  // namespace nimbra::nativebridge
