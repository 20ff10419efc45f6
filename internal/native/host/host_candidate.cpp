// The release package test and the lstat checks of the host writers.
#include "native/host/host_candidate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "filepath/filepath.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

constexpr std::string_view kErrnoKind = "errno";

struct CandidateLaunch {
    std::string command;
    std::vector<std::string> args;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("command", &CandidateLaunch::command),
        protocol::field("args", &CandidateLaunch::args),
    };
};

struct CandidateManifest {
    std::string kind;
    std::string backend;
    CandidateLaunch mcp;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("kind", &CandidateManifest::kind),
        protocol::field("backend", &CandidateManifest::backend),
        protocol::field("mcp", &CandidateManifest::mcp),
    };
};

Result<struct stat> lstatPath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(hostOSError("lstat", path, errno));
    return st;
}

}  // namespace

fault::Error hostConfigurationFailure(std::string code) { return fault::Error(std::move(code), 409); }

fault::Error hostOSError(std::string_view op, std::string_view path, int err) {
    std::string text(op);
    text += ' ';
    text += path;
    text += ": ";
    text += std::strerror(err);
    return fault::Error::plain(std::move(text)).tagged(std::string(kErrnoKind), std::to_string(err));
}

int hostErrno(const fault::Error& e) {
    const fault::Error* found = e.find(kErrnoKind);
    return found != nullptr ? std::atoi(found->detail().c_str()) : 0;
}

Result<void> hostFile(const std::string& path) {
    auto st = TRY(lstatPath(path));
    if (!S_ISREG(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    return {};
}

Result<void> hostDirectory(const std::string& path) {
    auto st = TRY(lstatPath(path));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(hostConfigurationFailure("setup_opencode_config_conflict"));
    return {};
}

Result<std::string> hostCandidate(const std::string& directory) {
    CandidateManifest manifest;
    TRY(readJSON(filepath::Join(directory, kReleaseManifestFile), manifest));
    const std::string& command = manifest.mcp.command;
    if (manifest.kind != kCandidateKind || manifest.backend != kBackendWord ||
        (command != "nimbra" && command != "nimbra.exe") || manifest.mcp.args != std::vector<std::string>{"native"})
        return std::unexpected(hostConfigurationFailure("setup_package_invalid"));
    std::string executable = filepath::Join(directory, command);
    TRY(hostFile(executable));
    return executable;
}

}  // namespace nimbra::native
