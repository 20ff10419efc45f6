// Node package look-up and dependency capture into a release copy.
#include "native/installation/installation_dependencies.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <re2/re2.h>

#include "filepath/filepath.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

const re2::RE2& dependencyName() {
    static const re2::RE2 re(R"((?i)^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*$)");
    return re;
}

fault::Error dependencyInvalid() { return hostConfigurationFailure("setup_dependency_invalid"); }

// A directory another local user could write to, or that such a user owns.
Result<bool> foreignWritable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(hostOSError("lstat", path, errno));
    bool owner = st.st_uid == ::geteuid() || st.st_uid == 0;
    return !owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// A package found in `node_modules` of directory: everything from the
// directory holding `node_modules` down to the package's parent must be
// writable only by the current user or root.
Result<void> checkTrustedModules(const std::string& directory, const std::string& name) {
    std::string modules = filepath::Join(directory, "node_modules");
    std::vector<std::string> chain{directory, modules};
    if (name.front() == '@') chain.push_back(filepath::Join(modules, name.substr(0, name.find('/'))));
    for (const auto& path : chain)
        if (TRY(foreignWritable(path))) return std::unexpected(dependencyInvalid());
    return {};
}

struct Capture {
    const Context& ctx;
    std::string installed;
    std::set<std::string> captured;

    Result<void> visit(const std::string& name, const std::string& from, const std::string& to, bool optional,
                       const std::string& exact) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        auto found = TRY(installationFindDependency(name, from));
        if (!found) {
            if (optional) return {};
            return std::unexpected(hostConfigurationFailure("setup_dependency_missing"));
        }
        if (!exact.empty() && exact != found->version)
            return std::unexpected(hostConfigurationFailure("setup_dependency_version"));
        auto present = TRY(installationFindDependency(name, to));
        if (present && present->version == found->version) {
            auto rel = filepath::Rel(installed, present->directory);
            if (rel && filepath::RelInside(*rel)) return {};
        }
        std::string target = filepath::Join(filepath::Join(to, "node_modules"), name);
        if (!captured.insert(target).second) return {};
        TRY(makeDirectories(filepath::Dir(target)));
        TRY(hostCopyTree(ctx, found->directory, target));
        std::map<std::string, bool> children;
        for (const auto& [child, version] : found->dependencies) children[child] = false;
        for (const auto& [child, version] : found->optional) children[child] = true;
        for (const auto& [child, childOptional] : children)
            TRY(visit(child, found->directory, target, childOptional, ""));
        return {};
    }
};

}  // namespace

Result<std::optional<installationDependency>> installationFindDependency(const std::string& name,
                                                                         const std::string& start) {
    if (!re2::RE2::FullMatch(name, dependencyName())) return std::unexpected(dependencyInvalid());
    std::string directory = filepath::Clean(start);
    for (;;) {
        std::string path = filepath::Join(filepath::Join(directory, "node_modules"), name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return std::unexpected(dependencyInvalid());
            TRY(checkTrustedModules(directory, name));
            installationDependency found;
            TRY(readJSON(filepath::Join(path, "package.json"), found));
            if (found.name != name) return std::unexpected(dependencyInvalid());
            found.directory = path;
            return found;
        }
        if (errno != ENOENT) return std::unexpected(hostOSError("lstat", path, errno));
        std::string parent = filepath::Dir(directory);
        if (parent == directory) return std::nullopt;
        directory = std::move(parent);
    }
}

Result<void> installationCaptureDependencies(const Context& ctx, const std::string& source,
                                             const std::string& installed) {
    installationDependency root;
    if (!TRY(readJSON(filepath::Join(source, "package.json"), root))) return {};
    Capture capture{ctx, filepath::Clean(installed), {}};
    for (const auto& [name, version] : root.dependencies)
        TRY(capture.visit(name, source, installed, false, version));
    return {};
}

}  // namespace nimbra::native
