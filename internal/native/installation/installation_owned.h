// Owned directory trees: whether an installed skill or plugin directory is the
// system's own copy, and its replacement with rollback.
#pragma once

#include <functional>
#include <string>

#include "fault/cancel.h"
#include "fault/fault.h"

namespace nimbra::native {

// Whether trees a and b hold the same relative paths of directories and
// regular files with the same contents (modes and times aside). With
// allowBytecode a top-level `__pycache__` and the compiled files directly in
// it of the modules whose source is at the top of the tree count for nothing. A blank path fails with
// setup_path_invalid; a root that is not a directory, a link or a special
// file with setup_skill_conflict; walk failures (a missing root) pass through.
Result<bool> installationOwnedEqual(const Context& ctx, const std::string& a, const std::string& b,
                                    bool allowBytecode);

// Removes what a process that died inside installationReplaceOwned left beside
// target: the directories named exactly target's name + ".nimbra-new-" or
// ".nimbra-old-" + a RandomUUID text (a staged copy, or the previous tree,
// itself the system's own copy, that a finished swap would have removed).
// Anything else stays; a missing parent holds none. Only for callers that
// hold the update lock. Listing and removal failures are returned.
Result<void> installationRemoveStaged(const std::string& target);

// Passes when target may become a copy of source: it is absent, an empty
// directory of this user, equal to source or equal to prior (the previous
// release's copy; empty: none); anything else fails with setup_skill_conflict.
// Reads only. target and source must be absolute (setup_path_invalid).
Result<void> installationOwnedReplaceable(const Context& ctx, const std::string& target, const std::string& source,
                                          const std::string& prior, bool allowBytecode);

// Makes target a copy of source when installationOwnedReplaceable passes (a
// target already equal to source is left as it is), and calls publish exactly
// once with the tree in place; any other target fails with
// setup_skill_conflict and publish is not called. The copy is staged in
// target + ".nimbra-new-<uuid>", an existing target waits in
// target + ".nimbra-old-<uuid>" during the swap; a failed copy, rename or
// publish puts the old tree back and returns the first failure. Neither
// sibling outlives the call. target and source must be absolute
// (setup_path_invalid).
Result<void> installationReplaceOwned(const Context& ctx, const std::string& target, const std::string& source,
                                      const std::string& prior, const std::function<Result<void>()>& publish,
                                      bool allowBytecode);

}  // namespace nimbra::native
