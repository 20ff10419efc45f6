// Release reuse: the expected tree of a release package, the comparison of a
// recorded release copy with it, and the search over installation records.
#include "native/installation/installation_release_reuse.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <tuple>
#include <vector>

#include <re2/re2.h>

#include "filepath/filepath.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_dependencies.h"
#include "native/store/store.h"
#include "protocol/json.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kMismatch = "release-tree-mismatch";

// The members of an installation record that name its release copy.
struct RecordedRelease {
    int64_t version = 0;
    std::string releaseDirectory;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &RecordedRelease::version),
        protocol::field("releaseDirectory", &RecordedRelease::releaseDirectory),
    };
};

// The members of package.json that decide whether two releases behave alike.
struct RuntimePackage {
    std::optional<std::string> version;
    std::optional<std::string> type;
    std::optional<std::string> license;
    std::optional<std::map<std::string, std::string>> dependencies;
    std::optional<std::map<std::string, std::string>> optionalDependencies;
    std::optional<std::map<std::string, std::string>> engines;
    std::optional<std::map<std::string, protocol::Value>> exports;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("version", &RuntimePackage::version),
        protocol::field("type", &RuntimePackage::type),
        protocol::field("license", &RuntimePackage::license),
        protocol::field("dependencies", &RuntimePackage::dependencies),
        protocol::field("optionalDependencies", &RuntimePackage::optionalDependencies),
        protocol::field("engines", &RuntimePackage::engines),
        protocol::field("exports", &RuntimePackage::exports),
    };
};

const re2::RE2& releaseDirectoryName() {
    static const re2::RE2 re(
        "release-[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    return re;
}

fault::Error failure(std::string code) { return hostConfigurationFailure(std::move(code)); }

Result<RuntimePackage> runtimePackage(const std::string& directory) {
    RuntimePackage package;
    if (!TRY(readJSON(filepath::Join(directory, "package.json"), package)))
        return std::unexpected(failure("setup_package_invalid"));
    if (package.exports) package.exports->erase("./package.json");
    return package;
}

bool sameExports(const std::optional<std::map<std::string, protocol::Value>>& a,
                 const std::optional<std::map<std::string, protocol::Value>>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    if (a->size() != b->size()) return false;
    for (const auto& [key, value] : *a) {
        auto other = b->find(key);
        if (other == b->end() || !protocol::JSONEqual(value, other->second)) return false;
    }
    return true;
}

struct ExpectedTree {
    const Context& ctx;
    releaseTree tree;
    std::set<std::string> visited;

    Result<void> addSubtree(const std::string& directory, const std::string& destination) {
        if (tree.contains(destination)) return std::unexpected(failure("setup_dependency_invalid"));
        for (std::string ancestor = destination; ancestor != ".";) {
            ancestor = filepath::Dir(ancestor);
            tree.try_emplace(ancestor, releaseTreeEntry{"", true, 0});
        }
        return hostWalkTree(ctx, directory, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
            std::string at = filepath::Join(destination, entry.rel);
            mode_t type = entry.info.st_mode & S_IFMT;
            if (releasePackagingMetadata(at)) return type == S_IFDIR ? HostWalk::SkipDirectory : HostWalk::Continue;
            if (type == S_IFDIR) {
                auto [it, added] = tree.try_emplace(at, releaseTreeEntry{"", true, 0});
                if (!added && !it->second.directory) return std::unexpected(failure("setup_package_invalid"));
                return HostWalk::Continue;
            }
            if (type == S_IFREG) {
                auto [it, added] =
                    tree.try_emplace(at, releaseTreeEntry{entry.path, false, entry.info.st_mode & S_IXUSR});
                if (!added) return std::unexpected(failure("setup_dependency_invalid"));
                return HostWalk::Continue;
            }
            return std::unexpected(failure("setup_package_invalid"));
        });
    }

    // Whether the tree already gives the package, as node would resolve it
    // from destination, at version.
    Result<bool> satisfied(const std::string& name, const std::string& destination, const std::string& version) {
        for (std::string directory = destination;;) {
            auto it = tree.find(filepath::Join(directory, "node_modules/" + name + "/package.json"));
            if (it != tree.end() && !it->second.directory) {
                installationDependency installed;
                if (!TRY(readJSON(it->second.source, installed)) || installed.name != name)
                    return std::unexpected(failure("setup_dependency_invalid"));
                return installed.version == version;
            }
            if (directory == ".") return false;
            std::string parent = filepath::Dir(directory);
            if (parent == directory) return std::unexpected(failure("setup_path_invalid"));
            directory = std::move(parent);
        }
    }

    Result<void> visit(const std::string& name, const std::string& start, const std::string& destination,
                       bool optional, const std::string& exact) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        auto found = TRY(installationFindDependency(name, start));
        if (!found) {
            if (optional) return {};
            return std::unexpected(failure("setup_dependency_missing"));
        }
        if (!exact.empty() && exact != found->version) return std::unexpected(failure("setup_dependency_version"));
        if (TRY(satisfied(name, destination, found->version))) return {};
        std::string key = filepath::Join(destination, "node_modules/" + name);
        if (!visited.insert(key).second) return {};
        TRY(addSubtree(found->directory, key));
        std::map<std::string, bool> children;
        for (const auto& [child, version] : found->dependencies) children[child] = false;
        for (const auto& [child, version] : found->optional) children[child] = true;
        for (const auto& [child, childOptional] : children)
            TRY(visit(child, found->directory, key, childOptional, ""));
        return {};
    }
};

// Release directories named by installation records, each once.
Result<std::vector<std::string>> recordedReleases(const Context& ctx, const std::string& releasesRoot) {
    std::vector<std::string> candidates;
    std::string hosts = filepath::Join(filepath::Dir(releasesRoot), "hosts");
    std::vector<std::string> names;
    auto listed = hostWalkTree(ctx, hosts, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
        if (entry.rel == ".") {
            if (!S_ISDIR(entry.info.st_mode)) return std::unexpected(hostOSError("open", hosts, ENOTDIR));
            return HostWalk::Continue;
        }
        names.push_back(entry.name);
        return S_ISDIR(entry.info.st_mode) ? HostWalk::SkipDirectory : HostWalk::Continue;
    });
    if (!listed) {
        if (hostErrno(listed.error(), ENOENT) && names.empty()) return candidates;
        return std::unexpected(listed.error());
    }
    for (const auto& name : names) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        std::string path = filepath::Join(hosts, name);
        struct stat st {};
        if (!name.ends_with(".json") || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        RecordedRelease record;
        auto read = readJSON(path, record);
        if (!read || !*read || record.version != 1 || record.releaseDirectory.empty()) continue;
        std::string directory = filepath::Clean(record.releaseDirectory);
        if (filepath::Dir(directory) != releasesRoot ||
            !re2::RE2::FullMatch(filepath::Base(directory), releaseDirectoryName()))
            continue;
        if (std::find(candidates.begin(), candidates.end(), directory) == candidates.end())
            candidates.push_back(std::move(directory));
    }
    return candidates;
}

// The candidate passes every reuse test; failures of a test only disqualify it.
Result<bool> reusable(const Context& ctx, const std::string& source, const std::string& candidate,
                      const releaseTree& expected, releaseDigestCache& cache) {
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // The small package.json first: it tells most other releases apart
    // before their manifests are read.
    auto runtime = releaseRuntimePackageMatches(source, candidate);
    if (!runtime || !*runtime) return false;
    if (!hostCandidate(candidate)) return false;
    auto matches = releaseTreeMatches(ctx, candidate, expected, cache);
    if (!matches) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        return false;
    }
    return *matches;
}

}  // namespace

Result<std::optional<std::string>> findReusableNativeRelease(const Context& ctx, const std::string& source,
                                                             const std::string& releasesRoot,
                                                             const std::string& preferred) {
    releaseDigestCache cache;
    return findReusableNativeRelease(ctx, source, releasesRoot, preferred, cache);
}

Result<std::optional<std::string>> findReusableNativeRelease(const Context& ctx, const std::string& sourcePath,
                                                             const std::string& releasesRootPath,
                                                             const std::string& preferred, releaseDigestCache& cache) {
    const std::string source = filepath::Clean(sourcePath);
    const std::string releasesRoot = filepath::Clean(releasesRootPath);
    if (auto root = hostDirectory(releasesRoot); !root) {
        if (hostErrno(root.error(), ENOENT)) return std::nullopt;
        return std::unexpected(root.error());
    }
    auto candidates = TRY(recordedReleases(ctx, releasesRoot));
    const std::string first = preferred.empty() ? std::string() : filepath::Clean(preferred);
    const bool sourceIsRelease = filepath::Dir(source) == releasesRoot;
    auto rank = [&](const std::string& candidate) {
        if (!first.empty() && candidate == first) return 0;
        if (sourceIsRelease && candidate == source) return 1;
        return 2;
    };
    std::sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
        return std::make_tuple(rank(a), std::string_view(a)) < std::make_tuple(rank(b), std::string_view(b));
    });

    auto expected = TRY(releaseExpectedTree(ctx, source));
    for (const auto& candidate : candidates)
        if (TRY(reusable(ctx, source, candidate, expected, cache))) return candidate;
    return std::nullopt;
}

Result<releaseTree> releaseExpectedTree(const Context& ctx, const std::string& source) {
    ExpectedTree expected{ctx, {}, {}};
    TRY(expected.addSubtree(source, "."));
    installationDependency root;
    if (!TRY(readJSON(filepath::Join(source, "package.json"), root))) return std::move(expected.tree);
    for (const auto& [name, version] : root.dependencies) TRY(expected.visit(name, source, ".", false, version));
    return std::move(expected.tree);
}

Result<bool> releaseTreeMatches(const Context& ctx, const std::string& candidate, const releaseTree& expected,
                                releaseDigestCache& cache) {
    std::size_t seen = 0;
    std::vector<std::pair<std::string, std::string>> files;  // candidate file, source file
    auto mismatch = [] {
        return std::unexpected(fault::Error::plain(std::string(kMismatch)).tagged(std::string(kMismatch)));
    };
    auto walked = hostWalkTree(ctx, candidate, [&](const HostTreeEntry& entry) -> Result<HostWalk> {
        mode_t type = entry.info.st_mode & S_IFMT;
        if (releasePackagingMetadata(entry.rel)) return type == S_IFDIR ? HostWalk::SkipDirectory : HostWalk::Continue;
        auto it = expected.find(entry.rel);
        if (it == expected.end() || type == S_IFLNK || (type == S_IFDIR) != it->second.directory) return mismatch();
        ++seen;
        if (type == S_IFDIR) return HostWalk::Continue;
        if (type != S_IFREG || (entry.info.st_mode & S_IXUSR) != it->second.executable) return mismatch();
        files.emplace_back(entry.path, it->second.source);
        return HostWalk::Continue;
    });
    if (!walked) {
        if (walked.error().find(kMismatch) != nullptr) return false;
        return std::unexpected(walked.error());
    }
    // Contents are compared only once the paths, kinds and modes agree.
    if (seen != expected.size()) return false;
    std::vector<std::string> paths;
    paths.reserve(files.size() * 2);
    for (const auto& [file, source] : files) {
        paths.push_back(source);
        paths.push_back(file);
    }
    TRY(hostFileDigests(ctx, paths, cache));
    for (const auto& [file, source] : files)
        if (cache.at(file) != cache.at(source)) return false;
    return true;
}

Result<std::string> releaseDigest(const std::string& path) { return hostFileDigest(path); }

Result<bool> releaseRuntimePackageMatches(const std::string& left, const std::string& right) {
    auto a = TRY(runtimePackage(left));
    auto b = TRY(runtimePackage(right));
    return a.version == b.version && a.type == b.type && a.license == b.license && a.dependencies == b.dependencies &&
           a.optionalDependencies == b.optionalDependencies && a.engines == b.engines &&
           sameExports(a.exports, b.exports);
}

bool releasePackagingMetadata(const std::string& relPath) {
    std::string rel = filepath::Clean(relPath);
    return rel == "package.json" || rel == "package-lock.json" || rel == "node_modules/.package-lock.json" ||
           rel == "node_modules/.bin" || rel.starts_with("node_modules/.bin/");
}

}  // namespace nimbra::native
