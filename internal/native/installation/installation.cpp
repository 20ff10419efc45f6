// The installation environment, the client root and the release package of
// the running executable.
#include "native/installation/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "filepath/filepath.h"
#include "native/host/host_files.h"
#include "native/store/store.h"
#include "privateplace/place.h"

extern char** environ;

namespace nimbra::native {

HostEnvironment installationEnvironment() {
    HostEnvironment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        environment[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
    }
    return environment;
}

std::string defaultClientRoot(const std::string& home) {
    const char* data = std::getenv("XDG_DATA_HOME");
    std::string base = data != nullptr && *data != '\0' ? std::string(data) : joinPath(joinPath(home, ".local"), "share");
    return filepath::Clean(joinPath(joinPath(base, "nimbra"), "client"));
}

Result<void> checkReleaseRoot(const std::string& root) {
    constexpr std::string_view kMend =
        "set XDG_DATA_HOME to a folder of your own (or give --destination one) and run setup again";
    constexpr privateplace::Place kReleaseRoot{"the release root", kMend, "native_release_root_not_private"};
    auto judge = privateplace::systemJudge();
    TRY(privateplace::checkFoldersAbove(root, kReleaseRoot, judge));
    return privateplace::checkOwn(root, kReleaseRoot.what, kMend, kReleaseRoot.code, judge.me);
}

Result<std::string> candidateDirectory() {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n < 0) return std::unexpected(hostOSError("readlink", "/proc/self/exe", errno));
    std::string executable(buffer, static_cast<std::size_t>(n));
    auto slash = executable.rfind('/');
    if (slash == std::string::npos) return std::string(".");
    return slash == 0 ? std::string("/") : executable.substr(0, slash);
}

std::string installationLookPath(std::string_view name, std::string_view searchPath) {
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = searchPath.find(':', start);
        std::string_view element =
            searchPath.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (!element.empty() && element.front() == '/') {
            std::string candidate = filepath::Clean(joinPath(element, name));
            struct stat st {};
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return "";
        start = colon + 1;
    }
}

Result<std::string> installationAbsolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return filepath::Clean(path);
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr) return std::unexpected(hostOSError("getcwd", ".", errno));
    return filepath::Clean(joinPath(buffer, path));
}

}  // namespace nimbra::native
