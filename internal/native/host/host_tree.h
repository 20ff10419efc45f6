// Walking, copying and hashing trees of plain directories and regular files:
// the strict tree copy and the streaming file digest the installation steps share.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"

namespace nimbra::native {

// One entry met by hostWalkTree.
struct HostTreeEntry {
    std::string path;  // the root joined with rel
    std::string rel;   // relative to the root, "/" separated; "." for the root
    std::string name;  // last element of path
    struct stat info {};  // lstat of path: links are never followed
};

enum class HostWalk { Continue, SkipDirectory };
using HostTreeVisitor = std::function<Result<HostWalk>(const HostTreeEntry&)>;

// Visits root and everything below it depth first, each directory before its
// entries, entries in byte order of their names, without following links.
// The context is checked before every entry; a failure to examine an entry or
// to list a directory, the context's error and a failure of visit end the walk.
// SkipDirectory on a directory leaves its entries out.
Result<void> hostWalkTree(const Context& ctx, const std::string& root, const HostTreeVisitor& visit);

// Copies the tree under source into the new directory target, in lexical
// order, parents first, as streams. The target itself is created with mode
// 0700 (it must not exist, its parent must); inner directories with mode
// 0700; files exclusively with the source file's permission bits (never its
// set-id bits; the umask applies). An entry whose path relative to source is
// in excluded is not copied (an excluded directory is still entered). A
// symbolic link or special file fails with setup_package_invalid; what was
// copied before a failure stays. The context is checked before every entry.
Result<void> hostCopyTree(const Context& ctx, const std::string& source, const std::string& target,
                          const std::vector<std::string>& excluded = {});

// The 32-byte SHA-256 of a file's content, read as a stream; open and read
// failures are returned.
Result<std::string> hostFileDigest(const std::string& path);

// The 32-byte SHA-256 of one walk of path (hostWalkTree order): for each
// entry "D:" or "F:", its path relative to path ("." for path itself) and a
// line feed, and after a file's line its bytes, streamed. A symbolic link or
// special file anywhere fails with setup_host_config_conflict; a missing
// path and read failures are returned as they are.
Result<std::string> hostTreeFingerprint(const Context& ctx, const std::string& path);

// File path -> 32-byte SHA-256 of its content, filled by hostFileDigests.
using HostDigestCache = std::unordered_map<std::string, std::string>;

// The SHA-256 of each regular file in paths that cache does not hold yet,
// stored in cache; files are hashed on a few threads at once. A path that is
// a link or not a regular file fails with setup_package_invalid (links are
// not followed); open and read failures and the context's end are returned,
// the failure of the earliest path in the list winning. With beneath, every
// path must lie below that directory and is opened from it one name at a
// time: a link anywhere on the way fails with setup_package_invalid too.
Result<void> hostFileDigests(const Context& ctx, const std::vector<std::string>& paths, HostDigestCache& cache,
                             const std::string& beneath = "");

// Lower-case hex of bytes.
std::string hostHex(std::string_view bytes);

// Removes path and everything below it; a link is removed, never followed.
// An absent path is no failure.
Result<void> hostRemoveTree(const std::string& path);

}  // namespace nimbra::native
