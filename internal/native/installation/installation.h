// What every installing command looks at first: the process environment as a
// map, the default client root and the directory of the running executable.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"
#include "native/host/host_configuration_user.h"

namespace nimbra::native {

// Every entry of the process environment split at its first "="; an entry
// without "=" is skipped, a later entry of the same name wins.
HostEnvironment installationEnvironment();

// XDG_DATA_HOME (or ".local/share" in home) joined with "nimbra/client",
// cleaned lexically; looks at no file.
std::string defaultClientRoot(const std::string& home);

// Refuses, with native_release_root_not_private (403), a release root (where
// the copies hosts run are kept) that fails the rule of a private place
// (privateplace::checkFoldersAbove), or that exists and is another user's or
// writable by group or others: whoever could change it could run code as the
// person. The reason names the root and the fix.
Result<void> checkReleaseRoot(const std::string& root);

// The directory holding the running executable: the default release package.
Result<std::string> candidateDirectory();

// The first executable regular file (links followed) called name in the
// absolute elements of searchPath, or empty. Empty and relative elements are
// skipped: they name the working directory, which must never supply the
// program that hosts run. Failures to look at a candidate skip it.
std::string installationLookPath(std::string_view name, std::string_view searchPath);

// path made absolute against the working directory and cleaned lexically.
Result<std::string> installationAbsolutePath(const std::string& path);

}  // namespace nimbra::native
