// Guarded file operations of the host writers: the two lstat tests, exclusive
// creation, replacement only while a file still holds what was read, the
// strict tree copy and the selection of a host's configuration files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"

namespace nimbra::native {

// A coded failure of host set-up: code with status 409.
fault::Error hostConfigurationFailure(std::string code);

// A failure of the operating system: the plain text "<op> <path>: <reason>",
// tagged "errno" with the number so that callers can recognise it.
fault::Error hostOSError(std::string_view op, std::string_view path, int err);
// Fails with setup_path_invalid when path holds NUL: the system would take
// the path cut short there, naming another file. Every function here that
// takes a path runs it first.
Result<void> hostWholePath(std::string_view path);

// True when the chain holds an operating-system failure with this errno.
bool hostErrno(const fault::Error& error, int err);

// lstat of path: a regular file passes; the lstat failure (a missing file
// included) is returned as it is; anything else, a symbolic link included,
// fails with setup_package_invalid.
Result<void> hostFile(const std::string& path);
// lstat of path: a real directory passes; the lstat failure is returned as it
// is; anything else, a symbolic link to a directory included, fails with
// setup_opencode_config_conflict.
Result<void> hostDirectory(const std::string& path);

// Creates the missing parents of path (mode 0700) and then path itself
// exclusively (refused when anything exists under the name: the file
// system's already-exists failure) with mode 0600 holding bytes, through
// hostWriteNewDurable: a crash never leaves a part of the file under its name.
Result<void> hostWriteNew(const std::string& path, std::string_view bytes);

// The bytes go to the flushed sibling "<path>.nimbra-<uuid>.tmp", which is
// then linked to path (refused when anything exists there: the file system's
// already-exists failure) and removed, and the directory is flushed. A crash
// leaves either no file at path or the whole one, at worst with a stray
// temporary beside it (hostRemoveTemporaries).
Result<void> hostWriteNewDurable(const std::string& path, std::string_view bytes);

// Replaces the file at path by text. With previous: the file is read first (a
// read failure is returned), content that differs in any byte from previous
// fails with setup_opencode_config_changed and writes nothing, and content
// already equal to text ends with success, writing nothing at all. Otherwise
// text goes to the sibling "<path>.nimbra-<uuid>.tmp" (hostWriteNew), is
// flushed, renamed over path, and the directory is flushed; the temporary name
// is gone on every way out. The new file keeps the permission bits of the
// regular file it replaces (a file made read-only stays so), else has mode
// 0600. A symbolic link at path is replaced by the file, never written
// through.
Result<void> hostReplaceSelected(const std::string& path, std::string_view text,
                                 const std::optional<std::string>& previous);

// Whether name is a temporary that hostWriteNewDurable or hostReplaceSelected
// makes beside a file named base: base + ".nimbra-" + a RandomUUID text +
// ".tmp", exactly.
bool hostTemporaryName(std::string_view name, std::string_view base);

// Removes the regular files beside path that hostTemporaryName calls path's
// own temporaries, left by a process that died while writing path; anything
// else, a person's file of a similar name included, stays. A missing
// directory holds none. Only for callers that hold the update lock, so that
// no live writer's temporary goes. Listing and removal failures are returned.
Result<void> hostRemoveTemporaries(const std::string& path);

// hostCopyTree (host_tree.h) under a context that never ends.
Result<void> hostCopyTree(const std::string& source, const std::string& target,
                          const std::vector<std::string>& excluded);

// The whole content of a file (links followed); the open or read failure is
// returned as it is.
Result<std::string> hostReadFile(const std::string& path);

// One configuration file of a directory as the writers plan it.
struct HostSelectedFile {
    std::string path;
    std::string previous;  // the content read, or "{}\n" for a missing file
    std::string text;      // the planned content, at first equal to previous
    bool missing = false;
};

// The files base + ".json" and base + ".jsonc" of directory that exist, in
// that order, each accepted by hostFile and read whole. When neither exists,
// one missing entry for base + ".json" holding "{}\n".
Result<std::vector<HostSelectedFile>> hostSelectedConfigurations(const std::string& directory,
                                                                 std::string_view base);

namespace testhooks {
// Called by hostReplaceSelected between the flush of the temporary file and
// the rename; lets a test stop a process where a crash would leave only the
// temporary.
inline void (*beforeHostRename)() = nullptr;
// Called by hostWriteNewDurable between the flush of the temporary file and
// the link.
inline void (*beforeHostLink)() = nullptr;
}  // namespace testhooks

}  // namespace nimbra::native
