// Owned-tree comparison by content digests and the swap with rollback.
#include "native/installation/installation_owned.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "filepath/filepath.h"
#include "identityformat/sign.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

using TreeDigest = std::map<std::string, std::string>;

const re2::RE2& hermesBytecode() {
    static const re2::RE2 re(R"(^([A-Za-z_][A-Za-z0-9_]*)\.cpython-[0-9]+(\.opt-[0-9]+)?\.pyc$)");
    return re;
}

// A compiled module of the plugin: its source sits at the top of the same tree.
bool compiledModule(const std::string& root, const std::string& name) {
    std::string module;
    if (!re2::RE2::FullMatch(name, hermesBytecode(), &module)) return false;
    struct stat info {};
    return ::lstat(filepath::Join(root, module + ".py").c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

Result<TreeDigest> ownedTreeDigest(const Context& ctx, const std::string& root, bool allowBytecode) {
    TreeDigest digest;
    TRY(hostWalkTree(ctx, root, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
        mode_t type = entry.info.st_mode & S_IFMT;
        if (entry.rel == ".") {
            if (type != S_IFDIR) return std::unexpected(hostConfigurationFailure("setup_skill_conflict"));
            return HostWalk::Continue;
        }
        if (allowBytecode) {
            if (entry.rel == "__pycache__" && type == S_IFDIR) return HostWalk::Continue;
            if (type == S_IFREG && filepath::Dir(entry.rel) == "__pycache__" && compiledModule(root, entry.name))
                return HostWalk::Continue;
        }
        if (type == S_IFDIR) {
            digest[entry.rel + "/"] = std::string(32, '\0');
            return HostWalk::Continue;
        }
        if (type == S_IFREG) {
            digest[entry.rel] = TRY(hostFileDigest(entry.path));
            return HostWalk::Continue;
        }
        return std::unexpected(hostConfigurationFailure("setup_skill_conflict"));
    }));
    return digest;
}

bool blank(const std::string& path) { return protocol::TrimSpace(path).empty(); }
bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

Result<void> renamePath(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(hostOSError("rename", from, errno));
    return {};
}

}  // namespace

Result<bool> installationOwnedEqual(const Context& ctx, const std::string& a, const std::string& b,
                                    bool allowBytecode) {
    if (blank(a) || blank(b)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    auto left = TRY(ownedTreeDigest(ctx, a, allowBytecode));
    auto right = TRY(ownedTreeDigest(ctx, b, allowBytecode));
    return left == right;
}

Result<void> installationRemoveStaged(const std::string& targetPath) {
    if (!absolute(targetPath)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    const std::string target = filepath::Clean(targetPath);
    const std::string directory = filepath::Dir(target);
    const std::string base = filepath::Base(target);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(hostOSError("opendir", directory, errno));
    }
    std::vector<std::string> stale;
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        std::string_view name(entry->d_name);
        if (!name.starts_with(base)) continue;
        name.remove_prefix(base.size());
        for (std::string_view infix : {".nimbra-new-", ".nimbra-old-"})
            if (name.starts_with(infix) && identityformat::IsRandomUUID(name.substr(infix.size())))
                stale.emplace_back(entry->d_name);
    }
    if (errno != 0) return std::unexpected(hostOSError("readdir", directory, errno));
    for (const auto& name : stale) {
        const std::string path = joinPath(directory, name);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        TRY(hostRemoveTree(path));
    }
    return {};
}

namespace {

// Whether target, as lstat described it, is a real directory of this user
// without any entry.
Result<bool> emptyDirectory(const std::string& target, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(target.c_str()), ::closedir);
    if (!dir) return std::unexpected(hostOSError("opendir", target, errno));
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") return false;
    }
    if (errno != 0) return std::unexpected(hostOSError("readdir", target, errno));
    return true;
}

}  // namespace

namespace {

enum class Replaceable { absent, equal, replaced };

Result<Replaceable> replaceable(const Context& ctx, const std::string& target, const std::string& source,
                                const std::string& prior, bool allowBytecode) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(hostOSError("lstat", target, errno));
        return Replaceable::absent;
    }
    if (TRY(installationOwnedEqual(ctx, target, source, allowBytecode))) return Replaceable::equal;
    // An empty folder of the person's (made for the skill, as a person
    // naming a skill directory often does) holds nothing to keep.
    const bool owned = TRY(emptyDirectory(target, st)) ||
                       (absolute(prior) && TRY(installationOwnedEqual(ctx, target, prior, allowBytecode)));
    if (!owned) return std::unexpected(hostConfigurationFailure("setup_skill_conflict"));
    return Replaceable::replaced;
}

}  // namespace

Result<void> installationOwnedReplaceable(const Context& ctx, const std::string& target, const std::string& source,
                                          const std::string& prior, bool allowBytecode) {
    if (!absolute(target) || !absolute(source)) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    TRY(replaceable(ctx, filepath::Clean(target), source, prior, allowBytecode));
    return {};
}

Result<void> installationReplaceOwned(const Context& ctx, const std::string& targetPath, const std::string& source,
                                      const std::string& prior, const std::function<Result<void>()>& publish,
                                      bool allowBytecode) {
    if (!absolute(targetPath) || !absolute(source))
        return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    const std::string target = filepath::Clean(targetPath);
    const Replaceable found = TRY(replaceable(ctx, target, source, prior, allowBytecode));
    if (found == Replaceable::equal) return publish();
    const bool existed = found == Replaceable::replaced;

    TRY(makeDirectories(filepath::Dir(target)));
    std::string staged = target + ".nimbra-new-" + TRY(identityformat::RandomUUID());
    // The staged name goes on every way out; after the swap it no longer exists.
    struct Staged {
        const std::string& path;
        ~Staged() { (void)hostRemoveTree(path); }
    } cleanup{staged};
    TRY(hostCopyTree(ctx, source, staged));

    std::string backup;
    if (existed) {
        backup = target + ".nimbra-old-" + TRY(identityformat::RandomUUID());
        TRY(renamePath(target, backup));
    }
    if (auto moved = renamePath(staged, target); !moved) {
        if (existed) (void)renamePath(backup, target);
        return moved;
    }
    if (auto published = publish(); !published) {
        (void)hostRemoveTree(target);
        if (existed) (void)renamePath(backup, target);
        return published;
    }
    if (!existed) return {};
    return hostRemoveTree(backup);
}

}  // namespace nimbra::native
