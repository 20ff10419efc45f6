// Node's package look-up and the capture of a release's node dependencies into
// its private copy.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// One node package as its package.json describes it.
struct installationDependency {
    std::string directory;  // where it was found; not part of the JSON
    std::string name;
    std::string version;
    std::map<std::string, std::string> dependencies;
    std::map<std::string, std::string> optional;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("name", &installationDependency::name),
        protocol::field("version", &installationDependency::version),
        protocol::field("dependencies", &installationDependency::dependencies),
        protocol::field("optionalDependencies", &installationDependency::optional),
    };
};

// Looks name up the way node does: in `node_modules` of the cleaned start
// directory, then of each parent up to the root, never following a link; the
// first entry that exists is taken, nothing up to the root is no failure. A
// name outside the package name rule, an entry that is not a real directory,
// a package.json that names another package, and a package in a
// `node_modules` that another local user could have filled (the directory,
// its scope directory or the directory holding it writable by group or
// others, or owned by a user other than the current one and root) fail with
// setup_dependency_invalid. Read failures pass through.
Result<std::optional<installationDependency>> installationFindDependency(const std::string& name,
                                                                         const std::string& start);

// Copies every package that the `dependencies` of source's package.json need
// into installed, as a nested `node_modules` tree, unless a copy of the same
// version is already reachable inside installed. Root dependencies must be
// found at exactly the version text declared (setup_dependency_version); a
// missing required package fails with setup_dependency_missing, a missing
// optional one is skipped. Without a package.json nothing is captured. The
// first failure ends the capture and leaves what was copied.
Result<void> installationCaptureDependencies(const Context& ctx, const std::string& source,
                                             const std::string& installed);

}  // namespace nimbra::native
