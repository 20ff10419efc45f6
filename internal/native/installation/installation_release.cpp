// Release installation: manifest and artifact checks, reuse, copy and capture.
#include "native/installation/installation_release.h"

#include <sys/stat.h>

#include <cerrno>

#include "filepath/filepath.h"
#include "identityformat/sign.h"
#include "native/host/host_configuration.h"
#include "native/host/host_files.h"
#include "native/host/host_tree.h"
#include "native/installation/installation_dependencies.h"
#include "native/installation/installation_release_reuse.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

fault::Error pathInvalid() { return hostConfigurationFailure("setup_path_invalid"); }

// The release at directory passes the artifact check and the package test.
Result<std::string> verifiedRelease(const Context& ctx, const std::string& directory,
                                    const ReleasePackageManifest& manifest, HostDigestCache* digests) {
    TRY(installationValidateReleaseArtifacts(ctx, directory, manifest.artifacts, digests));
    return hostCandidate(directory);
}

NativeRelease describe(const std::string& directory, const std::string& executable,
                       const ReleasePackageManifest& manifest, bool reused) {
    return NativeRelease{directory, executable, manifest.releaseId, manifest.target->os, manifest.target->arch, reused};
}

}  // namespace

Result<NativeRelease> installNativeRelease(const Context& ctx, const std::string& sourcePath,
                                           const std::string& releasesRootPath, const std::string& dataDirectoryPath,
                                           const std::string& preferred) {
    if (!absolute(sourcePath) || !absolute(releasesRootPath) || !absolute(dataDirectoryPath))
        return std::unexpected(pathInvalid());
    const std::string source = filepath::Clean(sourcePath);
    const std::string releasesRoot = filepath::Clean(releasesRootPath);
    const std::string dataDirectory = filepath::Clean(dataDirectoryPath);
    if (installationPathInside(source, releasesRoot) || installationPathInside(dataDirectory, releasesRoot) ||
        installationPathInside(releasesRoot, dataDirectory))
        return std::unexpected(pathInvalid());

    TRY(hostCandidate(source));
    ReleasePackageManifest manifest;
    if (!TRY(readJSON(filepath::Join(source, kReleaseManifestFile), manifest)))
        return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    if (manifest.releaseId.empty() || !manifest.target || manifest.target->os != kReleaseTargetOS ||
        manifest.target->arch != kReleaseTargetArch || manifest.artifacts.empty())
        return std::unexpected(hostConfigurationFailure("setup_package_platform_mismatch"));
    // One set of digests for this call: the source is hashed once for its
    // artifacts and the reuse search, and a reused copy's files once for the
    // comparison and its artifacts.
    HostDigestCache digests;
    TRY(installationValidateReleaseArtifacts(ctx, source, manifest.artifacts, &digests));

    auto reusable = TRY(findReusableNativeRelease(ctx, source, releasesRoot, preferred, digests));
    if (reusable) {
        if (auto executable = verifiedRelease(ctx, *reusable, manifest, &digests))
            return describe(*reusable, *executable, manifest, true);
        if (ctx.cancelled()) return std::unexpected(contextError());
    }

    TRY(makeDirectories(releasesRoot));
    TRY(hostDirectory(releasesRoot));
    std::string directory = filepath::Join(releasesRoot, "release-" + TRY(identityformat::RandomUUID()));
    // A copy that fails part-way (a link or special file met in the package,
    // a dependency that cannot be captured, a check of the copy) is named by
    // no record: it is removed, and the first failure is returned.
    auto copied = [&]() -> Result<std::string> {
        TRY(hostCopyTree(ctx, source, directory));
        TRY(installationCaptureDependencies(ctx, source, directory));
        return verifiedRelease(ctx, directory, manifest, nullptr);
    }();
    if (!copied) {
        (void)hostRemoveTree(directory);
        return std::unexpected(std::move(copied).error());
    }
    return describe(directory, *copied, manifest, false);
}

Result<void> installationValidateReleaseArtifacts(const Context& ctx, const std::string& directory,
                                                  const std::map<std::string, std::string>& artifacts,
                                                  HostDigestCache* digests) {
    std::vector<std::string> files;
    files.reserve(artifacts.size());
    for (const auto& [path, digest] : artifacts) {
        if (ctx.cancelled()) return std::unexpected(contextError());
        if (path.empty() || path.front() == '/')
            return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
        std::string file = filepath::Join(directory, path);
        auto rel = filepath::Rel(directory, file);
        if (!rel || *rel == "." || !filepath::RelInside(*rel))
            return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
        files.push_back(std::move(file));
    }
    HostDigestCache own;
    HostDigestCache& cache = digests != nullptr ? *digests : own;
    // Each file is reached from the package without following a link: a
    // linked directory would have the digest read from outside the package.
    TRY(hostFileDigests(ctx, files, cache, filepath::Clean(directory)));
    auto file = files.begin();
    for (const auto& [path, digest] : artifacts)
        if (hostHex(cache.at(*file++)) != digest)
            return std::unexpected(hostConfigurationFailure("setup_package_integrity"));
    return {};
}

bool installationPathInside(const std::string& parent, const std::string& child) {
    auto rel = filepath::Rel(parent, child);
    return rel && filepath::RelInside(*rel);
}

Result<void> installationExecutable(const std::string& path) {
    if (!absolute(path)) return std::unexpected(pathInvalid());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(hostOSError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_host_executable_invalid"));
    return {};
}

std::vector<std::string> DetectCurrentNativeHost(const std::map<std::string, std::string>& environment) {
    auto value = [&](const char* name) -> std::string_view {
        auto it = environment.find(name);
        return it == environment.end() ? std::string_view() : std::string_view(it->second);
    };
    auto set = [&](const char* name) { return !value(name).empty(); };
    std::vector<std::string> hosts;
    if (set("OPENCODE")) hosts.emplace_back("opencode");
    if (set("CLAUDECODE") || set("CLAUDE_CODE_ENTRYPOINT")) hosts.emplace_back("claude-code");
    if (set("CODEX_THREAD_ID")) hosts.emplace_back("codex");
    if (!protocol::TrimSpace(value("CURSOR_AGENT")).empty() || value("CURSOR_EXTENSION_HOST_ROLE") == "agent-exec")
        hosts.emplace_back("cursor");
    if (value("DSH_SHELL") == "1" && set("DSH_SESSION_ID")) hosts.emplace_back("deepseek-harness");
    if (set("HERMES_SESSION_ID")) hosts.emplace_back("hermes");
    return hosts;
}

}  // namespace nimbra::native
