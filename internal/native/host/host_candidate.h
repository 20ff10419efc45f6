// The release package test (hostCandidate), the two lstat checks every host
// writer uses, and the failures those steps raise.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "fault/fault.h"

namespace nimbra::native {

// The release manifest at the top of every release package.
inline constexpr std::string_view kReleaseManifestFile = "native-v2.json";
// The build backend's word, the same in the manifest's `backend`, in the
// candidate kind and in the update file names.
inline constexpr std::string_view kBackendWord = "cpp";
// "nimbra-native-" + backend word + "-local-candidate".
inline constexpr std::string_view kCandidateKind = "nimbra-native-cpp-local-candidate";

// An Error with the code and status 409.
fault::Error hostConfigurationFailure(std::string code);

// A failure of the operating system: "<op> <path>: <reason>", recognisable by
// hostErrno anywhere in a chain.
fault::Error hostOSError(std::string_view op, std::string_view path, int err);
// The errno carried by a failure of hostOSError in the chain, else 0.
int hostErrno(const fault::Error& e);
inline bool hostNotExist(const fault::Error& e) { return hostErrno(e) == ENOENT; }

// The path, not followed when it is a link, is a regular file; anything else
// fails with setup_package_invalid, an absent path with the not-exist failure.
Result<void> hostFile(const std::string& path);
// The path, not followed when it is a link, is a directory; anything else
// fails with setup_opencode_config_conflict, an absent path with the
// not-exist failure.
Result<void> hostDirectory(const std::string& path);

// The executable of a release package: the manifest's kind, backend, mcp
// command ("nimbra" or "nimbra.exe") and arguments (exactly ["native"]) must
// be ours and the executable a regular file; otherwise setup_package_invalid
// (a missing manifest included). Read failures are returned as they are.
Result<std::string> hostCandidate(const std::string& directory);

}  // namespace nimbra::native
